#include "library/BackupServer.h"

#include <curl/curl.h>
#include <libxml/parser.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/Configuration.h"
#include "core/GlobalSettings.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "engines/DeviceNotification.h"
#include "platform/Text.h"

namespace {

struct ServerHolder {
    std::unique_ptr<CBackupServer> owner;
    std::atomic<CBackupServer*> current{nullptr};
};

ServerHolder& Holder() {
    static ServerHolder holder;
    return holder;
}

// libcurl and libxml2 are set up once and cleaned up only when the library
// is unloaded: a thread of ours (the authorization poller) may use them
// until then, and the host may use libxml2 itself.
struct GlobalLibraries {
    std::once_flag once;
    bool curl = false;
    ~GlobalLibraries() {
        if (curl) curl_global_cleanup();
    }
    void Init() {
        std::call_once(once, [this] {
            xmlInitParser();
            curl = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
        });
    }
};

GlobalLibraries& Libraries() {
    static GlobalLibraries libs;
    return libs;
}

}  // namespace

CBackupServer::CBackupServer(BackupStatusCallback backupCallback, RestoreStatusCallback restoreCallback,
                             void* context, CDeviceNotificationMgr* deviceMgr)
    : m_pDeviceNotificationMgr(deviceMgr),
      m_pContext(context),
      m_pfnBackupStatusCallback(backupCallback),
      m_pfnRestoreStatusCallback(restoreCallback) {}

CBackupServer::~CBackupServer() {
    Stop();
    m_pfnBackupStatusCallback = nullptr;
    m_pfnRestoreStatusCallback = nullptr;
}

bool CBackupServer::CreateStopEvent() {
    try {
        m_hStopEvent = std::make_unique<platform::CEvent>(true, false);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool CBackupServer::StartWorker(std::function<void()> body) {
    std::lock_guard<std::mutex> lock(m_workersLock);
    try {
        m_workers.emplace_back(std::move(body));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void CBackupServer::Stop() {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    {
        CCritSecLock lock(m_csEngines);
        m_vecRunningEngines.clear();
    }
    if (m_hStopEvent) m_hStopEvent->Set();
    // Join outside the lock: a finishing worker may still start no new one,
    // but it may take the lock to look at the list.
    for (;;) {
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> lock(m_workersLock);
            workers.swap(m_workers);
        }
        if (workers.empty()) break;
        for (std::thread& t : workers) {
            if (t.joinable()) t.join();
        }
    }
}

int CBackupServer::SendBackupStatus(int type, std::string_view profileId, std::u16string_view json) {
    BackupStatusCallback cb = m_pfnBackupStatusCallback.load();
    if (!cb) return 0;
    const std::u16string id = platform::Utf8ToUtf16Lenient(profileId);
    const std::u16string text(json);
    return cb(m_pContext, type, id.c_str(), text.c_str());
}

int CBackupServer::SendRestoreStatus(int type, std::string_view restoreId, std::u16string_view json) {
    RestoreStatusCallback cb = m_pfnRestoreStatusCallback.load();
    if (!cb) return 0;
    const std::u16string id = platform::Utf8ToUtf16Lenient(restoreId);
    const std::u16string text(json);
    return cb(m_pContext, type, id.c_str(), text.c_str());
}

CBackupServer* GetBackupServer() { return Holder().current.load(); }

char16_t* AllocResultString(std::u16string_view text) {
    auto* out = static_cast<char16_t*>(std::calloc(text.size() + 1, sizeof(char16_t)));
    if (out && !text.empty()) std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
    return out;
}

int InitializeLibrary(const char16_t* configuration, LogCallback logCallback,
                      BackupStatusCallback backupCallback, RestoreStatusCallback restoreCallback, void* context) {
    // 1. The log comes first, even for a refused call, so a second call can
    // replace the log callback.
    if (logCallback) {
        SetLogCallback(logCallback, context);
    } else {
        OpenLogFile(DefaultLogFilePath());
        WriteLogSessionHeader();
    }
    ServerHolder& holder = Holder();
    if (holder.owner) return eSdkAlreadyInitialized;
    if (!configuration) return eSdkInvalidParameter;

    Libraries().Init();

    std::string narrow;
    platform::Utf16ToUtf8(std::u16string_view(configuration), narrow);
    if (!LoadConfiguration(narrow)) {
        UninitializeLibrary();
        return eSdkInvalidConfiguration;
    }
    ParseGlobalSettings(kDefaultGlobalSettingsText);

    holder.owner = std::make_unique<CBackupServer>(backupCallback, restoreCallback, context,
                                                   &GetDeviceNotificationMgr());
    holder.current = holder.owner.get();
    CBackupServer& server = *holder.owner;

    if (!server.CreateStopEvent()) {
        LogMessage(eLogError, "Error: Unable to start Backup server.");
        return eSdkServerStartFailed;
    }

    HIDDENWINDOWCONTEXT& ctx = GetHiddenWindowContext();
    {
        CCritSecLock lock(ctx.m_cs);
        if (!ctx.m_hWnd) {
            ctx.m_hReadyEvent.Reset();
            ctx.m_hFailedEvent.Reset();
            bool started = ResetMonitorClose(ctx);
            try {
                if (started) ctx.m_hThread = std::thread([] { DeviceNotificationThread(); });
            } catch (const std::exception&) {
                started = false;
            }
            const int which = started ? platform::CEvent::WaitAny({&ctx.m_hFailedEvent, &ctx.m_hReadyEvent}) : 0;
            if (which != 1) {
                if (ctx.m_hThread.joinable()) ctx.m_hThread.join();
                LogMessage(eLogError, "HIDDEN WINDOW CREATE FAIL");
                LogMessage(eLogError, "Error: Unable to init notification window.");
                return eSdkHiddenWindowFailed;
            }
            ctx.m_hWnd = true;
        }
    }
    LogMessage(eLogError, "HIDDEN WINDOW INITIALIZED");
    std::vector<DEVICEINFO> devices;
    GetDeviceNotificationMgr().UpdateDeviceNotificationsMap(devices);
    LogMessage(eLogInfo, "Ferrowick: initialized.");
    return eSdkOk;
}

void UninitializeLibrary() {
    HIDDENWINDOWCONTEXT& ctx = GetHiddenWindowContext();
    {
        CCritSecLock lock(ctx.m_cs);
        if (ctx.m_hWnd) {
            PostMonitorClose(ctx);
            if (ctx.m_hThread.joinable()) ctx.m_hThread.join();
            ctx.m_hWnd = false;
        }
    }
    LogMessage(eLogError, "HIDDEN WINDOW DESTROYED");

    ServerHolder& holder = Holder();
    if (holder.owner) {
        // Every thread of the server has ended before it is freed.
        holder.owner->Stop();
        holder.current = nullptr;
        holder.owner.reset();
    }
    LogMessage(eLogInfo, "Ferrowick: uninitialized.");
    // No callback reaches the host once Uninitialize has returned.
    ClearLogCallback();
}
