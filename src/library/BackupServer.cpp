#include "library/BackupServer.h"

#include <curl/curl.h>
#include <libxml/parser.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "cloud/HttpRequest.h"
#include "core/Configuration.h"
#include "core/FailureLine.h"
#include "core/GlobalSettings.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "engines/devices/DeviceNotification.h"
#include "engines/threads/LibraryThread.h"
#include "library/AuthorizationExports.h"
#include "library/EngineFactory.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "platform/Token.h"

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
            curl = EnsureCurlGlobalInit();  // the same once-per-process set-up the requests use
        });
    }
};

GlobalLibraries& Libraries() {
    static GlobalLibraries libs;
    return libs;
}

constexpr int64_t kThrottleRefreshIntervalMs = 3600000;

// Forced mode without a desired speed and fixed mode without a bandwidth
// fall back to automatic mode, in that order.
int EffectiveThrottleType(int type, int desiredSpeed, int specifiedSpeed) {
    if (type == eUploadThrottleForced && desiredSpeed == 0) type = eUploadThrottleAuto;
    if (type == eUploadThrottleFixed && specifiedSpeed == 0) type = eUploadThrottleAuto;
    return type;
}

}  // namespace

CBackupServer::CBackupServer(BackupStatusCallback backupCallback, RestoreStatusCallback restoreCallback,
                             void* context, CDeviceNotificationMgr* deviceMgr)
    : m_pDeviceNotificationMgr(deviceMgr),
      m_pContext(context),
      m_pfnBackupStatusCallback(backupCallback),
      m_pfnRestoreStatusCallback(restoreCallback),
      m_tickClock(platform::TickMs) {}

CBackupServer::~CBackupServer() {
    Stop();
    m_pfnBackupStatusCallback = nullptr;
    m_pfnRestoreStatusCallback = nullptr;
    // No runner is left: the engines they could not release go now, before
    // the throttle they may point to.
    std::vector<std::unique_ptr<CBackupEngine>> unreleased;
    {
        CCritSecLock lock(m_csEngines);
        unreleased.swap(m_vecUnreleasedEngines);
    }
    unreleased.clear();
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
    // A done worker has only its return left: joining it is short.
    auto finished = std::remove_if(m_workers.begin(), m_workers.end(), [](Worker& w) {
        if (!w.done->load()) return false;
        if (w.thread.joinable()) w.thread.join();
        return true;
    });
    m_workers.erase(finished, m_workers.end());
    try {
        auto done = std::make_shared<std::atomic<bool>>(false);
        // Room first: once the thread runs, adding it must not throw.
        m_workers.reserve(m_workers.size() + 1);
        std::thread thread([body = std::move(body), done] {
            {
                CLibraryThreadMark mark;
                body();
            }
            done->store(true);
        });
        m_workers.push_back({std::move(thread), std::move(done)});
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void CBackupServer::Stop() {
    if (!m_bStopped.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    {
        CCritSecLock lock(m_csEngines);
        m_vecRunningEngines.clear();
    }
    if (m_hStopEvent) m_hStopEvent->Set();
    // Join outside the lock: a finishing worker may still start no new one,
    // but it may take the lock to look at the list.
    for (;;) {
        std::vector<Worker> workers;
        {
            std::lock_guard<std::mutex> lock(m_workersLock);
            workers.swap(m_workers);
        }
        if (workers.empty()) break;
        for (Worker& w : workers) {
            if (!w.thread.joinable()) continue;
            // A thread cannot wait for itself to end.
            if (w.thread.get_id() == std::this_thread::get_id()) {
                w.thread.detach();
            } else {
                w.thread.join();
            }
        }
    }
}

bool CBackupServer::StartRunningBackupThread(std::unique_ptr<CBackupEngine> engine) {
    // std::function needs a copyable body; the engine travels in a shared box.
    auto box = std::make_shared<std::unique_ptr<CBackupEngine>>(std::move(engine));
    return StartWorker([box] { RunningBackupThread(std::move(*box)); });
}

void CBackupServer::AddRunningEngine(CBackupEngine* engine) {
    CCritSecLock lock(m_csEngines);
    m_vecRunningEngines.push_back(engine);
}

void CBackupServer::RemoveRunningEngine(CBackupEngine* engine) {
    if (!engine) return;
    CCritSecLock lock(m_csEngines);
    auto it = std::find(m_vecRunningEngines.begin(), m_vecRunningEngines.end(), engine);
    if (it != m_vecRunningEngines.end()) m_vecRunningEngines.erase(it);
}

void CBackupServer::KeepUnreleasedEngine(std::unique_ptr<CBackupEngine> engine) {
    if (!engine) return;
    CCritSecLock lock(m_csEngines);
    m_vecUnreleasedEngines.push_back(std::move(engine));
}

void CBackupServer::ReleaseRunReference(std::unique_ptr<CBackupEngine> engine) {
    if (!engine) return;
    {
        // Under the lock, so that a concurrent ReleaseReference either finds
        // the engine kept or leaves the last reference to this one.
        CCritSecLock lock(m_csEngines);
        if (engine->Release() != 0) {
            m_vecUnreleasedEngines.push_back(std::move(engine));
            return;
        }
    }
    engine.reset();
}

void CBackupServer::ReleaseReference(CBackupEngine* engine) {
    if (!engine) return;
    std::unique_ptr<CBackupEngine> last;
    {
        CCritSecLock lock(m_csEngines);
        if (engine->Release() != 0) return;
        auto it = std::find_if(m_vecUnreleasedEngines.begin(), m_vecUnreleasedEngines.end(),
                               [engine](const std::unique_ptr<CBackupEngine>& kept) { return kept.get() == engine; });
        if (it == m_vecUnreleasedEngines.end()) return;
        last = std::move(*it);
        m_vecUnreleasedEngines.erase(it);
    }
    // Destroyed without the lock: an engine's end may reach the host.
    last.reset();
}

void CBackupServer::ForEachRunningEngine(const std::function<void(CBackupEngine&)>& f) {
    std::vector<CBackupEngine*> engines;
    {
        CCritSecLock lock(m_csEngines);
        for (CBackupEngine* engine : m_vecRunningEngines) {
            engine->AddRef();
            engines.push_back(engine);
        }
    }
    for (CBackupEngine* engine : engines) {
        f(*engine);
        ReleaseReference(engine);
    }
}

void CBackupServer::DeviceArrived(const DEVICEINFO& device) {
    ForEachRunningEngine([&](CBackupEngine& engine) { engine.OnDeviceArrival(&device); });
}

void CBackupServer::DeviceRemoved(const DEVICEINFO& device) {
    ForEachRunningEngine([&](CBackupEngine& engine) { engine.OnDeviceRemoval(&device); });
}

bool CBackupServer::DeviceQueryRemove(const DEVICEINFO& device) {
    bool allowed = true;
    ForEachRunningEngine([&](CBackupEngine& engine) { allowed = engine.OnDeviceQueryRemove(&device) && allowed; });
    return allowed;
}

void CBackupServer::CreateUploadThrottleMgr() { m_pUploadThrottleMgr = std::make_unique<UploadThrottleMgr>(); }

void CBackupServer::SetTickClockForTesting(std::function<int64_t()> clock) {
    m_tickClock = clock ? std::move(clock) : std::function<int64_t()>(platform::TickMs);
}

void CBackupServer::RefreshUploadThrottleParams() {
    if (!m_pUploadThrottleMgr) return;
    // One refresh an hour however many engines ask: the tick is claimed
    // before any lookup, so a failed refresh waits for the next hour too.
    const int64_t now = m_tickClock();
    int64_t last = m_i64LastThrottleRefresh.load();
    if (now - last < kThrottleRefreshIntervalMs) return;
    if (!m_i64LastThrottleRefresh.compare_exchange_strong(last, now)) return;
    // The statistics log is the library's own file, whoever the calling
    // engine thread works for.
    platform::CScopedSelfIdentity self;
    LogMessage(eLogInfo, "Setting upload throttle parameters..");

    UploadThrottleParams params;
    int32_t target = 0;
    if (!ReadUploadThrottleTunables(params, target)) {
        LogMessage(eLogError, "Failed to set upload throttle parameters");
        return;
    }
    m_nThrottleTarget = target;
    params.strLogFilePath = GetThrottlingLogPath();
    LogMessage(eLogInfo, "Setting Upload Throttle log to %s", params.strLogFilePath.c_str());
    params.strBackendSubCategory = "BackupThrottle";
    params.nPrevOptimalSpeed = g_nOptimalUploadSpeed;
    params.nDesiredSpeed = g_nUploadThrottleDesiredSpeed;
    params.nSpecifiedSpeed = g_nUploadThrottlingBandwidth;
    params.nThrottlingType = EffectiveThrottleType(g_nUploadThrottleType, params.nDesiredSpeed, params.nSpecifiedSpeed);

    m_pUploadThrottleMgr->SetParameters(params);
    LogMessage(eLogInfo,
               "Successfully set upload throttle params:\n"
               "strLogFilePath: %s\nstrBackendSubCategory: %s\nnMinUploadSpeed: %d\ndwComputeLatencyFreq: %d\n"
               "dwAdjustLatencyFreq: %d\nnEnablePercent: %d\nnEnableStatisticsPerthousand: %d\n"
               "nPrevOptimalSpeed: %d\nnLatencyPercentAnomaly: %d\nnMinLatencyDif: %d\nnBWExtremityDif: %d\n"
               "nIncreasePercent: %d\nnDesiredSpeed: %d\nnSpecifiedSpeed: %d\nnThrottlingType: %d",
               params.strLogFilePath.c_str(), params.strBackendSubCategory.c_str(), params.nMinUploadSpeed,
               params.dwComputeLatencyFreq, params.dwAdjustLatencyFreq, params.nEnablePercent,
               params.nEnableStatisticsPerthousand, params.nPrevOptimalSpeed, params.nLatencyPercentAnomaly,
               params.nMinLatencyDif, params.nBWExtremityDif, params.nIncreasePercent, params.nDesiredSpeed,
               params.nSpecifiedSpeed, params.nThrottlingType);
}

void CBackupServer::StoreOptimalUploadSpeed(int speed) {
    if (speed == -1) return;
    // The state file is the library's own, whoever the calling engine
    // thread works for.
    platform::CScopedSelfIdentity self;
    g_nOptimalUploadSpeed = speed;
    if (!SaveGlobalSettingsValues({&g_nOptimalUploadSpeed})) {
        LOG_FAILURE_LINE();
        return;
    }
    LogMessage(eLogInfo, "Successfully store optimal speed in registry. Value: %d.", speed);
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

namespace {

// Initialize and Uninitialize run one at a time in the process. Recursive:
// a host may call Initialize again from a log callback made inside them.
std::recursive_mutex& LifecycleMutex() {
    static std::recursive_mutex m;
    return m;
}

// The log callbacks Initialize and Uninitialize took out of service. Their
// calls in progress are waited for only once the lifecycle lock is left: such
// a call may itself be a host's Initialize waiting for that lock.
using ReplacedLogCallbacks = std::vector<CReplacedLogCallback>;

void WaitForReplacedLogCallbacks(const ReplacedLogCallbacks& replaced) {
    for (const CReplacedLogCallback& callback : replaced) callback.Wait();
}

void UninitializeLocked(ReplacedLogCallbacks& replaced);

void StartLog(LogCallback logCallback, void* context, ReplacedLogCallbacks& replaced) {
    if (logCallback) {
        replaced.push_back(ReplaceLogCallback(logCallback, context));
    } else {
        OpenLogFile(DefaultLogFilePath());
        WriteLogSessionHeader();
    }
}

int InitializeLocked(const char16_t* configuration, LogCallback logCallback, BackupStatusCallback backupCallback,
                     RestoreStatusCallback restoreCallback, void* context, ReplacedLogCallbacks& replaced) {
    // 1. The log comes first, even for a refused call, so a second call can
    // replace the log callback.
    StartLog(logCallback, context, replaced);
    ServerHolder& holder = Holder();
    if (holder.owner) return eSdkAlreadyInitialized;
    if (!configuration) return eSdkInvalidParameter;

    Libraries().Init();

    std::string narrow;
    platform::Utf16ToUtf8(std::u16string_view(configuration), narrow);
    if (!LoadConfiguration(narrow)) {
        UninitializeLocked(replaced);
        return eSdkInvalidConfiguration;
    }
    // The defaults, then what earlier runs stored (the optimal upload speed
    // among them); a missing state file leaves the defaults.
    ParseGlobalSettings(kDefaultGlobalSettingsText);
    LoadGlobalSettings();

    holder.owner = std::make_unique<CBackupServer>(backupCallback, restoreCallback, context,
                                                   &GetDeviceNotificationMgr());
    holder.current = holder.owner.get();
    CBackupServer& server = *holder.owner;
    server.CreateUploadThrottleMgr();

    if (!server.CreateStopEvent()) {
        LogMessage(eLogError, "Error: Unable to start Backup server.");
        return eSdkServerStartFailed;
    }

    HIDDENWINDOWCONTEXT& ctx = GetHiddenWindowContext();
    bool monitorFailed = false;
    {
        CCritSecLock lock(ctx.m_cs);
        ctx.m_pSink = &server;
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
                monitorFailed = true;
            } else {
                ctx.m_hWnd = true;
            }
        }
    }
    // The host hears of it once the lock is left.
    if (monitorFailed) {
        LogMessage(eLogError, "HIDDEN WINDOW CREATE FAIL");
        LogMessage(eLogError, "Error: Unable to init notification window.");
        return eSdkHiddenWindowFailed;
    }
    LogMessage(eLogError, "HIDDEN WINDOW INITIALIZED");
    std::vector<DEVICEINFO> devices;
    GetDeviceNotificationMgr().UpdateDeviceNotificationsMap(devices);
    LogMessage(eLogInfo, "Ferrowick: initialized.");
    return eSdkOk;
}

void UninitializeLocked(ReplacedLogCallbacks& replaced) {
    // The sign-in polling thread ends first: it logs through the host's
    // callback. Its sessions stay for the next result query.
    StopAuthorizationPolling();
    HIDDENWINDOWCONTEXT& ctx = GetHiddenWindowContext();
    {
        CCritSecLock lock(ctx.m_cs);
        if (ctx.m_hWnd) {
            PostMonitorClose(ctx);
            if (ctx.m_hThread.joinable()) ctx.m_hThread.join();
            ctx.m_hWnd = false;
        }
        ctx.m_pSink = nullptr;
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
    // No callback reaches the host once Uninitialize has returned (its
    // caller waits for the calls in progress).
    replaced.push_back(ReplaceLogCallback(nullptr, nullptr));
}

}  // namespace

void EnsureGlobalLibraries() { Libraries().Init(); }

int InitializeLibrary(const char16_t* configuration, LogCallback logCallback,
                      BackupStatusCallback backupCallback, RestoreStatusCallback restoreCallback, void* context) {
    // A thread of the library exists only while a server does; waiting for
    // the lifecycle lock there could wait for an Uninitialize that joins it.
    ReplacedLogCallbacks replaced;
    if (IsLibraryThread()) {
        StartLog(logCallback, context, replaced);
        WaitForReplacedLogCallbacks(replaced);
        return eSdkAlreadyInitialized;
    }
    int result = eSdkOk;
    {
        std::lock_guard<std::recursive_mutex> lock(LifecycleMutex());
        result = InitializeLocked(configuration, logCallback, backupCallback, restoreCallback, context, replaced);
    }
    WaitForReplacedLogCallbacks(replaced);
    return result;
}

void UninitializeLibrary() {
    // On a thread of the library (a host callback made by a runner or the
    // device monitor) the take-down would wait for that very thread.
    if (IsLibraryThread()) {
        LogMessage(eLogError, "Error: Uninitialize called on a thread of the library; the library stays initialized.");
        return;
    }
    ReplacedLogCallbacks replaced;
    {
        std::lock_guard<std::recursive_mutex> lock(LifecycleMutex());
        UninitializeLocked(replaced);
    }
    WaitForReplacedLogCallbacks(replaced);
}
