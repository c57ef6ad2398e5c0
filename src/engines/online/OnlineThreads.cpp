// The online engine's feeding thread (its drive, the start-up checks, the
// remote folders, then the walk or the continuous loop) and its processing
// thread (the work items, and the end of a manual or scheduled run).
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cloud/UploadThrottle.h"
#include "core/FailureLine.h"
#include "core/GlobalSettings.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "drives/GenericDrive.h"
#include "drives/GoogleDrive.h"
#include "engines/cache/RemoteTreeCache.h"
#include "engines/online/BackupOnline.h"
#include "platform/Format.h"
#include "platform/Time.h"
#include "platform/Token.h"
#include "records/QuotaCache.h"

namespace {

constexpr uint32_t kIdleWaitMs = 50;
constexpr uint32_t kPausePollMs = 100;
constexpr uint32_t kLeavingPollMs = 50;
constexpr uint32_t kFullWaitMs = 1000;
constexpr uint64_t kValidationAgeMs = 500;
constexpr uint32_t kConfigureRetryMs = 3600000;

std::string Trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The backup root already names the versioned tree.
bool HasCurrentFolder(const std::string& root) {
    const std::string tail = "/current";
    return root.find(tail + "/") != std::string::npos ||
           (root.size() >= tail.size() && root.compare(root.size() - tail.size(), tail.size(), tail) == 0);
}

bool AddsData(int32_t action) {
    return action == eActionPartialUpload || action == eActionPatchFile || action == eActionUploadFile ||
           action == eActionCreateDirectory || action == eActionCreateEncryptedDirectory;
}

}  // namespace

int CBackupOnline::FeedingThread() {
    CThreadRegistration registration(m_threads);
    const int64_t started = platform::TickMs();
    const int tid = static_cast<int>(registration.ThreadId());
    WriteLog(StrFormat("CBackupOnline.FeedingThread created id=%d. BackupDescription=%x", tid, m_dwFlags), 0);
    const bool continuous = (m_dwFlags & eEngineFlagContinuous) != 0;
    const auto fail = [this](int32_t code, int line) {
        if (code) SetRunError(code);
        LogMessage(eLogError, "%s failed at line %i.", SOURCE_FILE, line);
        platform::RevertToSelf();
        return 0;
    };
    if (!m_pBackupProfile) return fail(eEngineErrorInit, __LINE__);
    const int32_t media = m_pBackupProfile->media;

    m_bUseSnapshots = true;
    WriteLog("Using VSS Snapshot", 0);

    m_strRemoteRoot = Trimmed(m_pBackupProfile->onlinePath);
    UpdateFriendlyNames(m_strRemoteRoot);
    m_strBackupRoot = m_strRemoteRoot;
    // Before anything at the destination changes.
    if (!SourceNamesApart()) return fail(eEngineErrorInit, __LINE__);

    if (ImpersonateUser() != 0) return fail(eEngineErrorInit, __LINE__);

    m_pFeedingDrive = MakeDrive(true);
    if (!m_pFeedingDrive) return fail(eEngineErrorInit, __LINE__);
    if (!DoInitAction(1, m_pFeedingDrive.get())) return fail(0, __LINE__);
    const std::string authorization = m_pBackupProfile->DecryptAuthorizationResult();
    if (!m_pFeedingDrive->ConfigureAuth(m_pBackupProfile->DecryptAccountName(), &authorization)) {
        m_pFeedingDrive.reset();
        return fail(eEngineErrorInit, __LINE__);
    }
    // The backup's root folder id goes into the map first. A search that
    // failed ends the run: going on could make a second root beside it.
    if (auto* google = dynamic_cast<CGoogleDrive*>(m_pFeedingDrive.get()); google && !google->InitRootFolder())
        return fail(eEngineErrorInit, __LINE__);
    if (media == eMediaGoogleDrive) {
        CCritSecLock lock(m_csCache);
        if (m_bCacheReady && m_pCache) m_pCache->SetEntryId("/");
    }
    if (media == eMediaDropbox) {
        int quota = 0;
        int usage = 0;
        if (m_pFeedingDrive->GetQuota(quota, usage, false) && !(quota > usage + 1))
            return fail(eEngineErrorCloudFull, __LINE__);
    }
    if (media == eMediaDropbox || media == eMediaGoogleDrive) {
        bool processed = false;
        try {
            processed = ProcessOplog();
            if (!processed) LogMessage(eLogError, "Oplog processing failed. The backup will now stop.");
        } catch (const std::exception&) {
            processed = false;
        }
        if (!processed) return fail(eEngineErrorInit, __LINE__);
    }
    for (const int action : {3, 6})
        if (!DoInitAction(action, m_pFeedingDrive.get())) return fail(0, __LINE__);
    // Before the root is made: a destination without it gets the documents
    // that name its device and user folders. They only help a person
    // browsing the account, so the run goes on without them.
    if (!VerifyDevicePaths(m_strRemoteRoot, m_pFeedingDrive.get()))
        LogMessage(eLogError, "The device and user documents could not be written.");
    // A OneDrive folder is made only inside an existing one, and the
    // attribute word goes into the root: every missing folder on the way
    // down to the root is made first.
    if (media == eMediaOneDrive) {
        std::vector<std::string> folders;
        for (std::string folder = m_strRemoteRoot; !folder.empty() && folder != "/"; folder = GetParentPath(folder))
            folders.insert(folders.begin(), folder);
        for (const std::string& folder : folders) {
            bool exists = false;
            if (m_pFeedingDrive->ItemExists(folder, exists, true) && exists) continue;
            if (!m_pFeedingDrive->CreateFolder(folder)) return fail(eEngineErrorInit, __LINE__);
        }
    }
    if (!DoInitAction(5, m_pFeedingDrive.get())) return fail(0, __LINE__);

    if (media == eMediaGoogleDrive) {
        for (const std::string& folder : {std::string("/"), m_strRemoteRoot}) {
            bool exists = false;
            if (m_pFeedingDrive->ItemExists(folder, exists, true) && exists) continue;
            if (!m_pFeedingDrive->CreateFolder(folder)) return fail(eEngineErrorInit, __LINE__);
        }
    }
    if (m_pBackupProfile->versioned && !HasCurrentFolder(m_strBackupRoot)) {
        m_strBackupRoot += "/current";
        // The walk's folders and uploads go inside it.
        if (media == eMediaOneDrive) {
            bool exists = false;
            if (!(m_pFeedingDrive->ItemExists(m_strBackupRoot, exists, true) && exists) &&
                !m_pFeedingDrive->CreateFolder(m_strBackupRoot))
                return fail(eEngineErrorInit, __LINE__);
        }
    }

    // The services and the run's caches take names equal but for case for
    // one; encrypted names are allocated apart.
    m_claims.Reset(!(m_pBackupProfile->encrypted && !m_pBackupProfile->unencryptedFileNames),
                   [](const std::string& path) {
                       struct stat st {};
                       return ::lstat(path.c_str(), &st) == 0;
                   });
    if (m_pServer) m_pServer->RefreshUploadThrottleParams();
    if (m_pUploadThrottleMgr) {
        m_nOptimalUploadSpeed = m_pUploadThrottleMgr->GetOptimalSpeed();
        m_pUploadThrottleMgr->ComputeDefaultLatency(&m_hStopEvent);
    }
    if (!StartProcessingThreads()) return fail(eEngineErrorInit, __LINE__);

    if (continuous) {
        if (!m_watcher.Initialize(&m_hWatchEvent)) {
            m_watcher.Uninitialize();
            return fail(eEngineErrorInit, __LINE__);
        }
        m_bUseSnapshots = false;
        if (!m_bStop) PerformBackup(m_watcher);
        m_bFeedingDone = true;
    } else {
        if (!m_bStop) {
            WriteLog("CBackupOnline reindexing backup ", 0);
            if (!ReindexBackup(nullptr)) {
                // A walk ended by a stop leaves the stop's code.
                SetRunError(eEngineErrorListing);
                LOG_FAILURE_LINE();
                platform::RevertToSelf();
                return 0;
            }
            m_bScanDone = true;
        }
        m_bFeedingDone = true;
        // Sources whose device came back are walked again, one at a time.
        RescanReturnedSources(m_bFeedingDone, false);
    }
    WriteLog(StrFormat("CBackupOnline.FeedingThread id=%d finished in %llu ms", tid,
                       static_cast<unsigned long long>(platform::TickMs() - started)),
             0);
    platform::RevertToSelf();
    return 1;
}

bool CBackupOnline::StartProcessingThreads() {
    m_nThreadCount = 1;
    if (m_dwFlags & eEngineFlagManual) m_mapThreadProgress = std::make_unique<CLockedProgressMap>(true);
    else m_mapThreadProgress = std::make_unique<CLockedProgressMap>(false);
    for (int32_t i = 0; i < m_nThreadCount; ++i) {
        try {
            m_vecThreads.emplace_back([this] { ProcessingThreadImpl(); });
        } catch (const std::system_error&) {
            return false;
        }
    }
    return true;
}

int CBackupOnline::ProcessingThreadImpl() {
    const bool continuous = (m_dwFlags & eEngineFlagContinuous) != 0;
    std::unique_ptr<CGenericDrive> drive = MakeDrive(false);
    if (!drive) {
        // The run would wait for an end check that no thread makes.
        if (m_pBackupProfile) LogInfo("Error pDrive null");
        SetRunError(eEngineErrorWorkerThread);
        LOG_FAILURE_LINE();
        return 0;
    }
    if (m_pServer && m_pUploadThrottleMgr) {
        const int bit = continuous ? 0x1 : (m_dwFlags & eEngineFlagScheduled) ? 0x2 : 0x4;
        if (m_pServer->ThrottleTarget() & bit) drive->m_pUploadThrottleMgr = m_pUploadThrottleMgr;
    }
    CThreadRegistration registration(m_threads);
    const int tid = static_cast<int>(registration.ThreadId());
    WriteLog(StrFormat("CBackupOnline.ProcessingThread id:%d created.OnlineDrive=%p", tid,
                       static_cast<void*>(drive.get())),
             0);
    const int64_t started = platform::TickMs();
    const auto fail = [this](int line) {
        SetRunError(eEngineErrorWorkerThread);
        LogMessage(eLogError, "%s failed at line %i.", SOURCE_FILE, line);
        platform::RevertToSelf();
        return 0;
    };
    if (ImpersonateUser() != 0) return fail(__LINE__);
    uint32_t retryDelay = 0;
    if (!ConfigureDrive(drive.get(), retryDelay)) {
        if (!continuous) return fail(__LINE__);
        bool configured = false;
        while (!m_bStop && !configured) {
            if (WaitStop(retryDelay ? retryDelay : kConfigureRetryMs)) break;
            retryDelay = 0;
            configured = ConfigureDrive(drive.get(), retryDelay);
        }
        if (!configured) {
            LOG_FAILURE_LINE();
            platform::RevertToSelf();
            return 0;
        }
    }
    const std::string authorization = m_pBackupProfile->DecryptAuthorizationResult();
    if (!drive->ConfigureAuth(m_pBackupProfile->DecryptAccountName(), &authorization)) return fail(__LINE__);
    if (!InitDriveProfile(drive.get())) return fail(__LINE__);

    bool running = true;
    while (running) {
        while (m_bPaused && !m_bStop) SleepMs(kPausePollMs);
        while (m_bDeviceLeaving && !m_bStop) SleepMs(kLeavingPollMs);
        if (m_bStop) break;
        if (m_bFeedingDone && m_queue.Count() == 0) {
            if (WaitForMissingDevices()) continue;
            if (MarkRunDone() && SendProgressNotification() != 3) running = false;
            if (!continuous) break;
        }
        bool tookChange = false;
        if (continuous && m_bScanDone && m_changeQueue.Count() > 0) {
            CHANGEITEM* change = nullptr;
            tookChange = m_changeQueue.GetNextChange(change) && change;
            if (tookChange && !IncrementalBackup(change, drive.get())) m_changeQueue.Remove(change);
        }
        m_queue.BulkLock().Enter();
        const uint64_t now = Tick();
        BACKUPITEM* item = nullptr;
        m_queue.TakeNextItem(
            [now](const BACKUPITEM& candidate, bool first, int32_t count) {
                if (candidate.action == eActionCheckVersioningFolder && count > 1) return false;
                if (candidate.action == eActionValidateCache)
                    return first && now >= candidate.queueTime && now - candidate.queueTime >= kValidationAgeMs;
                return true;
            },
            item);
        if (item) {
            WaitForDestinationSpace(AddsData(item->action));
            if (!CheckDropboxQuota(drive.get()) || m_bStop) {
                m_queue.BulkLock().Leave();
                break;
            }
            if (item->action == eActionCreateEncryptedDirectory) {
                ProcessItem(drive.get(), item);
                m_queue.BulkLock().Leave();
            } else {
                m_queue.BulkLock().Leave();
                ProcessItem(drive.get(), item);
            }
        } else {
            m_queue.BulkLock().Leave();
            // A change that made no work is followed by the next at once.
            if (!tookChange) WaitStop(kIdleWaitMs);
            if (m_nDestinationState == 1) {
                IsQuotaRefreshDue();
                WaitStop(kFullWaitMs);
                if (!IsOnlineDriveSpaceLow()) {
                    SaveShellStatus(212);
                    m_nDestinationState = 212;
                }
            }
        }
        if (m_bStop) break;
    }
    WriteLog(StrFormat("CBackupOnline.ProcessingThread id:%d finished in %llu ms", tid,
                       static_cast<unsigned long long>(platform::TickMs() - started)),
             0);
    platform::RevertToSelf();
    return 1;
}
