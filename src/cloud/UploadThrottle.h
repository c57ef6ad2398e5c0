// The library's upload throttle: paces the uploads of linked HTTP requests,
// shares the allowed speed among the uploads running at once, measures the
// network latency with ICMP echo probes and searches for the highest upload
// speed that does not raise it. It may keep a hidden statistics log.
//
// Locks: the state lock guards everything; the log lock guards the
// statistics log and is only ever taken inside the state lock or alone. No
// lock is held while a probe resolves its host or is being sent, nor while
// a paced upload sleeps.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/LatencyProbe.h"
#include "platform/CritSec.h"
#include "platform/Event.h"
#include "platform/Time.h"

// The throttle's clock and sleeps, replaced in tests.
class IThrottleClock {
public:
    virtual ~IThrottleClock() = default;
    virtual int64_t TickMs() = 0;
    virtual platform::LocalTime NowLocal() = 0;
    virtual void SleepMs(int64_t ms) = 0;
    // Waits up to ms for the event; true when it was signalled.
    virtual bool WaitForEvent(platform::CEvent& event, uint32_t ms) = 0;
};

class SystemThrottleClock : public IThrottleClock {
public:
    int64_t TickMs() override;
    platform::LocalTime NowLocal() override;
    void SleepMs(int64_t ms) override;
    bool WaitForEvent(platform::CEvent& event, uint32_t ms) override;
};

enum eUploadThrottleType : int {
    eUploadThrottleOff = 0,
    eUploadThrottleAuto = 1,
    eUploadThrottleFixed = 2,
    eUploadThrottleForced = 3,
};

struct UploadThrottleParams {
    std::string strLogFilePath;         // the statistics log
    std::string strBackendSubCategory;  // carried for the receiver of the statistics
    int32_t nMinUploadSpeed = 20480;               // bytes per second
    int32_t dwComputeLatencyFreq = 30000;          // ms between measurements while searching
    int32_t dwAdjustLatencyFreq = 300000;          // ms between measurements once settled
    int32_t nEnablePercent = 0;                    // chance that automatic mode switches on
    int32_t nEnableStatisticsPerthousand = 0;      // chance that automatic mode keeps statistics
    int32_t nPrevOptimalSpeed = -1;                // found by an earlier run
    int32_t nLatencyPercentAnomaly = 25;           // relative rise that counts as affected
    int32_t nMinLatencyDif = 75;                   // absolute rise (ms) that counts as affected
    int32_t nBWExtremityDif = 10240;               // search width at which the search stops
    int32_t nIncreasePercent = 10;                 // fine step, share of the optimal speed
    int32_t nDesiredSpeed = 0;                     // target of forced mode
    int32_t nSpecifiedSpeed = 0;                   // speed of fixed mode
    int32_t nThrottlingType = eUploadThrottleAuto; // eUploadThrottleType
};

// "%.2lf %s": bytes up to 1024, KB up to 1048576, MB above.
std::string FormatBytes(int64_t bytes);

// "<common application data>/Quillmere/BackupThrottling.log"; empty when
// the folder is unknown.
std::string GetThrottlingLogPath();

// Reads the tunables behind the parameter record, converted to its units
// (KiB to bytes, seconds to milliseconds), and the throttle target. False,
// with nothing changed, when a tunable is missing.
bool ReadUploadThrottleTunables(UploadThrottleParams& params, int32_t& throttleTarget);

class UploadThrottleMgr {
public:
    static constexpr int kProbeCount = 30;           // probes per measurement
    static constexpr int64_t kProbeSpacingMs = 1000; // at most one probe per second
    static constexpr uint32_t kProbeTimeoutMs = 3000;
    // A probe its prober never reports on counts as timed out this long
    // after its time limit, so a measurement always ends.
    static constexpr int64_t kProbeGraceMs = 2000;
    static constexpr int64_t kIntervalMs = 1000;     // pacing interval
    static constexpr int64_t kStepMs = 100;          // one tenth of it
    static constexpr int32_t kFirstSearchSpeed = 104857600;

    // The real ICMP prober and the system clock.
    UploadThrottleMgr();
    UploadThrottleMgr(std::unique_ptr<ILatencyProber> prober, std::shared_ptr<IThrottleClock> clock);
    ~UploadThrottleMgr();
    UploadThrottleMgr(const UploadThrottleMgr&) = delete;
    UploadThrottleMgr& operator=(const UploadThrottleMgr&) = delete;

    // Applies a parameter record (the server's hourly refresh).
    void SetParameters(const UploadThrottleParams& params);

    // A linked request's upload: a transfer number (1, 2, ...) when the
    // throttle is enabled, else -1 and nothing is registered.
    int RegisterTransfer(int64_t chunkSize);
    // Forgets the transfer (whether or not the throttle is still enabled).
    void UnregisterTransfer(int transfer);

    // Bytes the transfer may send now, at most wanted; may sleep, 100 ms at
    // most at a time, without the lock (other transfers go on meanwhile),
    // and checks its share again after waking. A transfer unregistered
    // meanwhile gets wanted.
    int GetAllowedBytes(int transfer, int wanted);

    // Advances the latency measurement: idle mode measures the latency
    // with no upload running, throttled mode while uploading (called by the
    // progress of linked requests). True while a measurement goes on or
    // has just ended.
    bool ComputeLatency(bool idleMode, platform::CEvent* stopEvent);
    // Measures the idle latency before a backup uploads; true when one was
    // obtained. Waits a second between probes (on the stop event when given).
    bool ComputeDefaultLatency(platform::CEvent* stopEvent);

    // Ends a statistics period: the text becomes the log's last line and
    // the log starts again empty.
    void SendStatistics(const std::string& text);

    // One line "YYYY/MM/DD hh:mm:ss.mmm | message\r\n" (UTF-16LE) in the
    // statistics log when it is open.
    void WriteLog(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    bool IsEnabled() const { return m_bEnabled; }
    // The speed the search found, -1 while none is known.
    int32_t GetOptimalSpeed() const;

    struct State {
        bool enabled, initialised, settledSearch, increasing, limiting, sampling;
        int32_t roundsAtMinimum, currentMaximum, lowBound, highBound, stage, optimalSpeed;
        int64_t bytesPassed;
        size_t transfers, probes;
        float throttledLatency, idleLatency;
    };
    State GetState() const;

private:
    struct TRANSFER {
        bool bShareAssigned = false;
        int64_t nBytesGranted = 0;  // in the current interval
        int64_t nShare = 0;         // bytes per interval
        int64_t i64LastGrant = 0;
    };
    struct PROBE {
        std::unique_ptr<ILatencyProbe> probe;  // null once done
        bool bDone = false;
        ProbeReply reply;
        int64_t i64Sent = 0;
    };

    // Engine log lines (level, text) made under the lock, written after it.
    using EngineLines = std::vector<std::pair<int, std::string>>;

    // Each requires m_cs held.
    bool FinishMeasurement(bool idleMode, int64_t now, EngineLines& lines);
    void EndSampling(int64_t now);
    void AdjustUploadSpeed(bool first, EngineLines& lines);
    bool LatencyIsFine() const;
    float AffectedLatency() const;
    void ClearLatencyProbes();
    void TakePreviousOptimalSpeed();
    void AssignShares(int64_t now, bool newInterval);
    void CreateStatisticsLog(EngineLines& lines);

    bool StartMeasurementIfDue();
    bool ProbeStep(bool idleMode, EngineLines& lines);
    void WriteLogText(const std::string& message);
    static void FlushEngineLines(const EngineLines& lines);

    std::unique_ptr<ILatencyProber> m_pProber;
    std::shared_ptr<IThrottleClock> m_pClock;

    // Read without the lock on the fast paths; written under it.
    std::atomic<bool> m_bEnabled{false};
    std::atomic<bool> m_bLimiting{false};
    std::atomic<bool> m_bSampling{false};
    std::atomic<int32_t> m_nType{eUploadThrottleAuto};
    std::atomic<int32_t> m_nStage{0};
    std::atomic<int64_t> m_i64LastMeasurement{0};
    std::atomic<int32_t> m_nComputeLatencyFreq{30000};
    std::atomic<int32_t> m_nAdjustLatencyFreq{300000};
    std::atomic<float> m_fIdleLatency{-1.0f};

    bool m_bInitialised = false;
    bool m_bSettledSearch = false;
    bool m_bIncreasing = false;
    int32_t m_nRoundsAtMinimum = 0;
    int32_t m_nCurrentMaximum = 0;
    int64_t m_nBytesPassed = 0;
    int64_t m_i64IntervalStart = 0;
    bool m_bIntervalRestart = false;
    int64_t m_i64FirstUse = -1;
    std::map<int, TRANSFER> m_mapTransfers;
    bool m_bAddressKnown = false;
    uint32_t m_nProbeAddress = 0;  // network byte order
    int64_t m_i64LastProbe = 0;
    std::vector<PROBE> m_vecProbes;
    int m_nProbesStarting = 0;     // probes being sent outside the lock
    uint64_t m_nMeasurement = 0;   // changes whenever the probes are cleared
    float m_fThrottledLatency = -1.0f;
    int32_t m_nLowBound = INT32_MAX;
    int32_t m_nHighBound = INT32_MIN;
    int32_t m_nOptimalSpeed = -1;
    int m_nTransferCounter = 0;
    UploadThrottleParams m_params;
    // Guards the state above (its atomics are read without it); left while a
    // transfer sleeps and a probe is sent. Taken before m_csLog, nothing else.
    mutable CCritSec m_cs;

    int m_fdLog = -1;  // the statistics log
    // Guards m_fdLog; a leaf, taken under m_cs or alone.
    CCritSec m_csLog;
};
