#include "library/EngineFactory.h"

#include <pwd.h>
#include <unistd.h>

#include <mutex>

#include "core/FailureLine.h"
#include "core/Log.h"
#include "core/ProcFile.h"
#include "core/Utils.h"
#include "engines/threads/Impersonation.h"
#include "library/BackupServer.h"
#include "platform/KnownFolders.h"
#include "platform/NamedMutex.h"
#include "platform/Token.h"

namespace {

constexpr char kRunningBackupMutexFormat[] =
    "Local\\Quillmere.Backup.{4E11B11B-C331-4573-A4C2-976D9A83DE05}.RunningBackup.%s";
constexpr uint32_t kPollIntervalMs = 500;
constexpr size_t kMaxUserNameLength = 256;

struct MakerHook {
    std::mutex lock;
    EngineMaker maker;
};

MakerHook& Hook() {
    static MakerHook hook;
    return hook;
}

// The test hook when one is set, else the engine classes.
std::unique_ptr<CBackupEngine> MakeEngine(EngineClass cls) {
    {
        MakerHook& hook = Hook();
        std::lock_guard<std::mutex> guard(hook.lock);
        if (hook.maker) return hook.maker(cls);
    }
    return MakeEngineOfClass(cls);
}

// The profile id of a profile file: its name without ".json".
std::string ProfileIdOfPath(const std::string& path) {
    const std::string name = GetFileNameFromPath(path);
    return name.size() >= 5 ? name.substr(0, name.size() - 5) : std::string();
}

// Puts the calling thread back under the library's identity when the scope
// ends, however it ends (an engine's Init may throw).
class CRevertOnExit {
public:
    CRevertOnExit() = default;
    ~CRevertOnExit() { platform::RevertToSelf(); }
    CRevertOnExit(const CRevertOnExit&) = delete;
    CRevertOnExit& operator=(const CRevertOnExit&) = delete;
};

// Impersonates the user's process and initializes the engine; the thread
// is back under the library's identity afterwards either way.
bool InitUnderUser(CBackupEngine& engine, const std::string& profileData, pid_t userPid,
                   CDeviceNotificationMgr* deviceMgr) {
    bool ready = false;
    {
        CRevertOnExit revert;
        if (ImpersonateProcessUser(userPid) == 0) ready = engine.Init(profileData, deviceMgr);
    }
    if (!ready) LOG_FAILURE_LINE();
    return ready;
}

// Swap table paths write blanks and the like as octal escapes ("\040").
std::string UnescapeSwapPath(const std::string& text) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) &&
            octal(text[i + 3])) {
            out.push_back(static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) |
                                            (text[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

// The swap files of the swap table (the header line, then one line per
// swap area: path, type, sizes, priority).
std::vector<std::string> SwapFiles(const std::string& table) {
    std::vector<std::string> files;
    std::string text;
    if (!ReadProcFile(table, text)) return files;
    size_t at = text.find('\n');
    while (at != std::string::npos && at + 1 < text.size()) {
        const size_t start = at + 1;
        at = text.find('\n', start);
        const std::string line = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
        const size_t pathEnd = line.find_first_of(" \t");
        if (pathEnd == std::string::npos || pathEnd == 0) continue;
        const size_t typeStart = line.find_first_not_of(" \t", pathEnd);
        if (typeStart == std::string::npos) continue;
        const std::string type = line.substr(typeStart, line.find_first_of(" \t", typeStart) - typeStart);
        if (type == "file") files.push_back(UnescapeSwapPath(line.substr(0, pathEnd)));
    }
    return files;
}

// The cache folder of the thread's user: the impersonated user's own, else
// the process's.
std::string UserCacheFolder() {
    if (const auto token = platform::CurrentImpersonation()) {
        const std::string home = platform::HomeFolderOfUser(token->uid);
        return home.empty() ? std::string() : home + "/.cache";
    }
    return platform::KnownFolderPath(platform::kFolderInternetCache);
}

}  // namespace

std::string RunningBackupMutexName(const std::string& profileId) {
    return StrFormat(kRunningBackupMutexFormat, profileId.c_str());
}

void SetEngineMakerForTesting(EngineMaker maker) {
    MakerHook& hook = Hook();
    std::lock_guard<std::mutex> guard(hook.lock);
    hook.maker = std::move(maker);
}

bool CreateBackupEngine(std::unique_ptr<CBackupEngine>& engine, const std::string& profileData, uint32_t flags,
                        pid_t userPid, const std::string& userId, const std::string& userName,
                        const std::vector<std::string>& exclusions) {
    engine.reset();
    CBackupServer* server = GetBackupServer();
    if (!server) {
        LOG_FAILURE_LINE();
        return false;
    }

    if (flags & eEngineFlagRestore) {
        std::unique_ptr<CBackupEngine> made;
        if (flags & eEngineFlagOnline) {
            made = MakeEngine(EngineClass::RestoreOnline);
        } else if (flags & eEngineFlagLocal) {
            made = MakeEngine(EngineClass::RestoreLocal);
        }
        if (!made) {
            LOG_FAILURE_LINE();
            return false;
        }
        made->m_pServer = server;
        made->m_dwUserPid = userPid;
        made->m_dwFlags = flags;
        made->m_strUserId = userId;
        made->m_strUserName = userName;
        if (!InitUnderUser(*made, profileData, userPid, server->m_pDeviceNotificationMgr)) return false;
        engine = std::move(made);
        return true;
    }

    // A continuous run of the same profile is only asked to start over. The
    // flag is set under the lock: once the lock is left, the engine's runner
    // may release it.
    if (RequestContinuousRestart(ProfileIdOfPath(profileData))) return false;

    std::unique_ptr<CBackupEngine> made;
    if (flags & eEngineFlagOnline) {
        made = MakeEngine(EngineClass::BackupOnline);
        if (made) made->SetUploadThrottleMgr(server->m_pUploadThrottleMgr.get());
    } else if (flags & eEngineFlagLocal) {
        made = MakeEngine(EngineClass::BackupLocal);
    }
    if (!made) {
        LOG_FAILURE_LINE();
        return false;
    }
    made->m_dwFlags = flags;
    made->m_dwUserPid = userPid;
    made->m_pServer = server;
    made->m_strUserId = userId;
    made->m_strUserName = userName;
    made->m_vecExclusions = exclusions;
    if (!InitUnderUser(*made, profileData, userPid, server->m_pDeviceNotificationMgr)) return false;
    engine = std::move(made);
    return true;
}

bool RequestContinuousRestart(const std::string& profileId) {
    CBackupServer* server = GetBackupServer();
    if (!server) return false;
    CCritSecLock lock(server->m_csEngines);
    for (CBackupEngine* running : server->m_vecRunningEngines) {
        if (running->m_pBackupProfile && !running->m_bStop && (running->m_dwFlags & eEngineFlagContinuous) &&
            running->m_pBackupProfile->uniqueId == profileId) {
            running->m_bRestartRequested = true;
            return true;
        }
    }
    return false;
}

namespace {

// A start that only its runner finds running (two starts at once): the
// host still hears the run begin and end, with the error that says why.
void ReportAlreadyRunning(CBackupEngine& engine) {
    CBackupServer* server = GetBackupServer();
    if (!server || !engine.m_pBackupProfile) return;
    LogMessage(eLogWarning, "Warning [RunningBackupThread]: The backup %s is running already; this start ends.",
               engine.m_pBackupProfile->uniqueId.c_str());
    engine.m_status.SetLastError(eSdkBackupRunning);
    std::u16string json;
    if (engine.m_status.Serialize(json) != 0) return;
    server->SendBackupStatus(eBackupStatusNotificationStarted, engine.m_pBackupProfile->uniqueId, json);
    server->SendBackupStatus(eBackupStatusNotificationEnded, engine.m_pBackupProfile->uniqueId, json);
}

}  // namespace

int RunningBackupThread(std::unique_ptr<CBackupEngine> engine) {
    // A thread inherits the identity its starter borrowed; the runner works
    // as the library (its lock files are the library's own).
    platform::RevertToSelf();
    if (!engine) {
        LOG_FAILURE_LINE();
        return 0;
    }

    // The mutex exists, through its handle, for the whole run: a second
    // start of the profile in any process of the session ends here.
    std::unique_ptr<platform::CNamedMutex> running;
    if (engine->m_pBackupProfile) {
        const std::string& id = engine->m_pBackupProfile->uniqueId;
        const std::string name = RunningBackupMutexName(id);
        if (platform::CNamedMutex::Open(name)) {
            LOG_FAILURE_LINE();
            ReportAlreadyRunning(*engine);
            return 0;
        }
        bool existed = false;
        int error = 0;
        running = platform::CNamedMutex::Create(name, false, &existed, &error);
        if (!running) {
            // The start has already answered 0: say plainly why nothing runs.
            LogMessage(eLogError,
                       "Error [RunningBackupThread]: Cannot create the running-backup mutex of profile %s, "
                       "error=%d; the backup does not run.",
                       id.c_str(), error);
            return 0;
        }
        if (existed) {
            running.reset();
            LOG_FAILURE_LINE();
            ReportAlreadyRunning(*engine);
            return 0;
        }
    }

    if (!engine->Start()) {
        // The start has already answered 0: a host that declined the run
        // (or a start that failed after the host heard of it) hears the
        // run end, with the error that says why.
        std::u16string ended;
        std::string id;
        const bool restore = (engine->m_dwFlags & eEngineFlagRestore) != 0;
        if (engine->m_status.LastError() != 0 && engine->m_status.Serialize(ended) == 0) {
            if (restore && engine->m_pRestoreProfile) id = engine->m_pRestoreProfile->uniqueId;
            if (!restore && engine->m_pBackupProfile) id = engine->m_pBackupProfile->uniqueId;
        }
        // Released before the mutex goes, so no second run overlaps its end.
        engine.reset();
        running.reset();
        LOG_FAILURE_LINE();
        CBackupServer* server = GetBackupServer();
        if (server && !id.empty() && restore) server->SendRestoreStatus(eRestoreStatusNotificationEnded, id, ended);
        if (server && !id.empty() && !restore) server->SendBackupStatus(eBackupStatusNotificationEnded, id, ended);
        return 0;
    }

    CBackupServer* server = GetBackupServer();
    if (server) {
        engine->AddRef();
        server->AddRunningEngine(engine.get());
    }

    for (;;) {
        ENGINESTATUS status;
        engine->GetStatus(status);
        if (status.iLastError != 0 || status.iProgress == 100) break;
        // A stop begun elsewhere (the disabled performance model) ends the
        // run too, whatever the status says.
        if (engine->m_bStop) break;
        if (!server || GetBackupServer() != server) break;
        platform::CEvent* stop = server->StopEvent();
        // A run that settles wakes the runner before its next turn.
        if (!stop || platform::CEvent::WaitAny({stop, &engine->m_status.Settled()}, kPollIntervalMs) == 0) break;
    }

    const bool stopped = engine->Stop();
    if (stopped && server) {
        server->RemoveRunningEngine(engine.get());
        // Someone else still counting on it makes the server keep it; the
        // last of them frees it.
        server->ReleaseRunReference(std::move(engine));
    } else if (!stopped && server) {
        server->KeepUnreleasedEngine(std::move(engine));
    }
    engine.reset();
    running.reset();
    return stopped ? 1 : 0;
}

std::string GetCurrentUserName() {
    const auto token = platform::CurrentImpersonation();
    const uid_t uid = token ? token->uid : ::geteuid();
    std::string name;
    if (!platform::LookUpUser(uid, &name, nullptr)) return {};
    return name.size() > kMaxUserNameLength ? std::string() : name;
}

std::vector<std::string> BuildExclusionList(const std::string& swapTable) {
    std::vector<std::string> list;
    const std::string cache = UserCacheFolder();
    if (!cache.empty()) list.push_back(RemoveTrailingBackslash(cache));
    for (const char* folder : {"/tmp", "/proc", "/sys", "/dev", "/run"}) list.emplace_back(folder);
    for (std::string& file : SwapFiles(swapTable)) list.push_back(std::move(file));
    return list;
}
