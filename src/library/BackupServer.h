// The library's single server: the host's status callbacks, the engines
// being run, the stop event every runner thread waits on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "Backup.h"
#include "cloud/UploadThrottle.h"
#include "engines/core/BackupEngine.h"
#include "engines/devices/DeviceEventSink.h"
#include "platform/CritSec.h"
#include "platform/Event.h"

class CDeviceNotificationMgr;

class CBackupServer final : public IBackupServer, public IDeviceEventSink {
public:
    CBackupServer(BackupStatusCallback backupCallback, RestoreStatusCallback restoreCallback, void* context,
                  CDeviceNotificationMgr* deviceMgr);
    ~CBackupServer();
    CBackupServer(const CBackupServer&) = delete;
    CBackupServer& operator=(const CBackupServer&) = delete;

    // Runs body on a thread of the server's, marked as a library thread;
    // Stop joins every such thread, so none outlives the server. Workers
    // whose body has returned are joined here first, so a long session does
    // not keep a finished thread (and its stack) per run. False when the
    // thread cannot start.
    bool StartWorker(std::function<void()> body);

    // Sleeps 25 ms (the first time only), empties the engine list, signals
    // the stop event, then waits for every worker thread to end (never for
    // the calling thread itself). Safe to call twice.
    void Stop();

    // Runs the engine with RunningBackupThread on a worker thread. False when
    // the thread cannot start; the engine is then destroyed.
    bool StartRunningBackupThread(std::unique_ptr<CBackupEngine> engine);

    // The running list, under m_csEngines. Removing takes out the first
    // occurrence and keeps the order of the others; null or an engine not in
    // the list changes nothing.
    void AddRunningEngine(CBackupEngine* engine);
    void RemoveRunningEngine(CBackupEngine* engine);
    // Keeps an engine its runner could not release (its Stop failed) until
    // the server is freed, after every worker has ended.
    void KeepUnreleasedEngine(std::unique_ptr<CBackupEngine> engine);
    // The end of a run whose Stop succeeded: drops the runner's reference;
    // an engine still referenced by someone else is kept, else destroyed.
    void ReleaseRunReference(std::unique_ptr<CBackupEngine> engine);
    // Drops a reference taken on a listed engine (AddRef under m_csEngines).
    // When it was the last one, the engine's runner has already handed it
    // over to be kept: it is destroyed now.
    void ReleaseReference(CBackupEngine* engine);

    // At most once an hour (the first call at once): reads the throttle's
    // tunables and state values and hands them to the throttle.
    void RefreshUploadThrottleParams() override;
    // Stores the speed in the state values and saves the state file; -1
    // changes nothing.
    void StoreOptimalUploadSpeed(int speed) override;
    int ThrottleTarget() const override { return m_nThrottleTarget; }

    // Creates the throttle in its initial state.
    void CreateUploadThrottleMgr();
    // Test hook: the millisecond tick the hourly refresh reads.
    void SetTickClockForTesting(std::function<int64_t()> clock);

    // IHostStatusSink: calls the host's callback (no lock held) or answers 0.
    int SendBackupStatus(int type, std::string_view profileId, std::u16string_view json) override;
    int SendRestoreStatus(int type, std::string_view restoreId, std::u16string_view json) override;

    // IDeviceEventSink: every running engine's slot, each engine referenced
    // under m_csEngines and called after it was left. A query asks every
    // engine, also after a refusal.
    void DeviceArrived(const DEVICEINFO& device) override;
    void DeviceRemoved(const DEVICEINFO& device) override;
    bool DeviceQueryRemove(const DEVICEINFO& device) override;

    platform::CEvent* StopEvent() { return m_hStopEvent.get(); }
    bool CreateStopEvent();

    // Guards m_vecRunningEngines, m_vecUnreleasedEngines and an engine's last
    // release; under it an engine's flags and performance gate only (its m_eventLock).
    CCritSec m_csEngines;
    std::atomic<int64_t> m_i64LastThrottleRefresh{-3600000};
    std::vector<CBackupEngine*> m_vecRunningEngines;
    CDeviceNotificationMgr* m_pDeviceNotificationMgr;
    std::unique_ptr<UploadThrottleMgr> m_pUploadThrottleMgr;
    std::atomic<int> m_nThrottleTarget{0};
    std::atomic<int> m_nPerformanceModel{0};
    void* m_pContext;

private:
    // Calls f on every running engine without the list lock held.
    void ForEachRunningEngine(const std::function<void(CBackupEngine&)>& f);

    std::atomic<BackupStatusCallback> m_pfnBackupStatusCallback;
    std::atomic<RestoreStatusCallback> m_pfnRestoreStatusCallback;
    std::unique_ptr<platform::CEvent> m_hStopEvent;
    // A server stopped once (Uninitialize) is stopped again by its
    // destructor: only the first stop gives the runners their pause.
    std::atomic<bool> m_bStopped{false};

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;  // set when its body has returned
    };
    // Guards m_workers; a leaf: done workers are joined under it, the others
    // after it is left.
    std::mutex m_workersLock;
    std::vector<Worker> m_workers;

    std::vector<std::unique_ptr<CBackupEngine>> m_vecUnreleasedEngines;  // under m_csEngines
    std::function<int64_t()> m_tickClock;
};

// The server of an initialized library, or null. Threads of the library read
// it on every pass of their loops; it is freed only after they have ended.
CBackupServer* GetBackupServer();

// Sets libcurl and libxml2 up once; they are cleaned up at unload, after
// every object made since.
void EnsureGlobalLibraries();

// Library set-up and take-down, the bodies of the exports.
int InitializeLibrary(const char16_t* configuration, LogCallback logCallback,
                      BackupStatusCallback backupCallback, RestoreStatusCallback restoreCallback, void* context);
void UninitializeLibrary();

// A result string for the host: zeroed, length + 1 UTF-16 code units,
// released only by FreeResultString. Null when it cannot be allocated.
char16_t* AllocResultString(std::u16string_view text);
