// The performance gate of an engine: while the host has set the
// low-performance model, scheduled runs are held back, until a refusal
// comes at least two days after the previous one; from then on they pass
// until the host returns to the normal model. The times and the standing
// permission live in the current user's registry hive
// ("LastPerformanceDenyTimeStamp", "TempAllowScheduledBackups"), shared by
// every engine and process; the last writer wins.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/Event.h"
#include "records/QuotaCache.h"

enum eRunKind : int32_t { eRunScheduled = 0, eRunContinuous = 1, eRunManual = 2 };

class CPerformanceModel {
public:
    // now: the present time; waitMs: how long ShouldStopBackup waits for a
    // change of model before it asks again.
    explicit CPerformanceModel(OleClock now = SystemOleDate, uint32_t waitMs = 10000);
    CPerformanceModel(const CPerformanceModel&) = delete;
    CPerformanceModel& operator=(const CPerformanceModel&) = delete;

    // Only scheduled runs are gated. temporarilyAllowed is set when a run
    // passes through the standing permission.
    bool IsScheduledBackupAllowed(bool& temporarilyAllowed);
    // Asked while a backup runs: true when the run must stop now. A gated
    // run that is refused waits for a change of model (or the time limit)
    // and asks once more; once it answered true it stays true.
    bool ShouldStopBackup();

    // Written by the host's thread (SetPerformanceModel): the model, and a
    // wake-up of a waiting ShouldStopBackup.
    void SetLowPerformance(bool low);
    void Wake();

    std::atomic<int32_t> m_eRunKind{eRunManual};
    std::atomic<bool> m_bDenied{false};
    std::atomic<bool> m_bLowPerformance{false};

private:
    platform::CEvent* WakeEvent(bool create);

    OleClock m_now;
    uint32_t m_waitMs;
    // Only around the making and finding of m_hWakeEvent; a leaf, taken under
    // the server's lock of its running engines (Wake).
    std::mutex m_eventLock;
    std::unique_ptr<platform::CEvent> m_hWakeEvent;
};
