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
#include "platform/CritSec.h"
#include "platform/Event.h"
#include "records/StatusNotification.h"

class CDeviceNotificationMgr;

class CBackupServer final : public IHostStatusSink {
public:
    CBackupServer(BackupStatusCallback backupCallback, RestoreStatusCallback restoreCallback, void* context,
                  CDeviceNotificationMgr* deviceMgr);
    ~CBackupServer();
    CBackupServer(const CBackupServer&) = delete;
    CBackupServer& operator=(const CBackupServer&) = delete;

    // Runs body on a thread of the server's; Stop joins every such thread,
    // so none outlives the server. False when the thread cannot start.
    bool StartWorker(std::function<void()> body);

    // Sleeps 25 ms, empties the engine list, signals the stop event, then
    // waits for every worker thread to end. Safe to call twice.
    void Stop();

    // IHostStatusSink: calls the host's callback (no lock held) or answers 0.
    int SendBackupStatus(int type, std::string_view profileId, std::u16string_view json) override;
    int SendRestoreStatus(int type, std::string_view restoreId, std::u16string_view json) override;

    platform::CEvent* StopEvent() { return m_hStopEvent.get(); }
    bool CreateStopEvent();

    CCritSec m_csEngines;
    int64_t m_i64LastThrottleRefresh = -3600000;
    std::vector<void*> m_vecRunningEngines;
    CDeviceNotificationMgr* m_pDeviceNotificationMgr;
    int m_nThrottleTarget = 0;
    std::atomic<int> m_nPerformanceModel{0};
    void* m_pContext;

private:
    std::atomic<BackupStatusCallback> m_pfnBackupStatusCallback;
    std::atomic<RestoreStatusCallback> m_pfnRestoreStatusCallback;
    std::unique_ptr<platform::CEvent> m_hStopEvent;

    std::mutex m_workersLock;
    std::vector<std::thread> m_workers;
};

// The server of an initialized library, or null. Threads of the library read
// it on every pass of their loops; it is freed only after they have ended.
CBackupServer* GetBackupServer();

// Library set-up and take-down, the bodies of the exports.
int InitializeLibrary(const char16_t* configuration, LogCallback logCallback,
                      BackupStatusCallback backupCallback, RestoreStatusCallback restoreCallback, void* context);
void UninitializeLibrary();

// A result string for the host: zeroed, length + 1 UTF-16 code units,
// released only by FreeResultString. Null when it cannot be allocated.
char16_t* AllocResultString(std::u16string_view text);
