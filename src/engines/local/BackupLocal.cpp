#include "engines/local/BackupLocal.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <chrono>
#include <thread>

#include "core/Configuration.h"
#include "core/Crypto.h"
#include "drives/BackupLayout.h"
#include "drives/LocalFs.h"
#include "drives/LocalTempFiles.h"
#include "engines/devices/DeviceNotificationMgr.h"
#include "core/FailureLine.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "engines/threads/Impersonation.h"
#include "engines/threads/ThreadRegistry.h"
#include "platform/Format.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "platform/Token.h"
#include "records/StatusNotification.h"

namespace {

constexpr int kNotifyStarted = 1;
constexpr int kNotifyProgress = 3;
constexpr int kNotifyEnded = 4;
constexpr int kNotifyDestinationMissing = 7;
constexpr int kHostContinue = 3;
constexpr char kUserCancelled[] = "User Cancelled current backup!";

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Asked for every file: a system call once per thread.
uint32_t CurrentThreadId() {
    static thread_local const uint32_t id = static_cast<uint32_t>(::gettid());
    return id;
}

time_t SystemNow() { return ::time(nullptr); }

}  // namespace

CBackupLocal::CBackupLocal() = default;

CBackupLocal::~CBackupLocal() {
    // Workers never outlive the engine, even when Stop was never called.
    m_bStop = true;
    m_queue.Close();
    m_changeQueue.Close();
    m_hStopEvent.Set();
    m_pendingPaths.Event().Set();
    if (m_hFeedingThread.joinable()) m_hFeedingThread.join();
    for (std::thread& t : m_vecThreads)
        if (t.joinable()) t.join();
    if (m_cleanupThread.joinable()) m_cleanupThread.join();
    // The watcher signals this engine's event: it ends first.
    m_watcher.Uninitialize();
    if (m_fQMVSS_Free && m_pVss) m_fQMVSS_Free(m_pVss);
    m_pVss = nullptr;
}

int CBackupLocal::ProcessingThreadCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cores = 0;
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) cores = CPU_COUNT(&set);
    if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores, 2, 8);
}

time_t CBackupLocal::Now() const { return m_pfnNow ? m_pfnNow() : SystemNow(); }

bool CBackupLocal::WaitWhilePaused() {
    while (m_bPaused && !m_bStop) SleepMs(100);
    return !m_bStop;
}

void CBackupLocal::LogItem(const std::string& text, const std::string& path, int32_t status) {
    if (m_pBackupLog) m_pBackupLog->AddItemStatus(text, path, status);
}

// --- lifecycle ---

bool CBackupLocal::Init(const std::string& profilePath, CDeviceNotificationMgr* deviceMgr) {
    m_pDeviceMgr = deviceMgr;
    if (!InitBackupProfile(profilePath)) {
        LOG_FAILURE_LINE();
        return false;
    }
    CollectMissingVolumes();
    if (!InitVssFunctions(&m_pVss)) {
        LOG_FAILURE_LINE();
        return false;
    }
    UpdateFriendlySourceNames();
    // A local run is never gated as a scheduled one.
    m_perfModel.m_eRunKind =
        (m_dwFlags & (eEngineFlagContinuous | eEngineFlagScheduled)) ? eRunContinuous : eRunManual;
    return true;
}

bool CBackupLocal::Start() {
    if (!m_pBackupProfile) {
        SetRunError(eEngineErrorInit);
        LOG_FAILURE_LINE();
        return false;
    }
    if (!HostLetsRunStart(kNotifyStarted)) return false;
    if (m_pBackupLog) {
        CCritSecLock lock(m_pBackupLog->Lock());
        m_pBackupLog->m_dtStartTime = GetCurrentOleDate();
    }
    // Real time: the files it is compared with carry real change times.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    m_runStart = now.tv_sec;
    m_runStartNs = now.tv_nsec;
    m_hFeedingThread = std::thread([this] { FeedingThread(); });
    return true;
}

bool CBackupLocal::Pause() {
    m_bPaused = true;
    return true;
}

bool CBackupLocal::Resume() {
    m_bPaused = false;
    return true;
}

bool CBackupLocal::GetStatus(ENGINESTATUS& status) { return CopyStatusForRunner(status); }

bool CBackupLocal::StopRun() {
    m_queue.Close();
    m_changeQueue.Close();
    m_bStop = true;
    m_hStopEvent.Set();
    {
        CCritSecLock lock(m_status.Lock());
        const ENGINESTATUS& f = m_status.Fields();
        // A continuous run that watches its sources ends by being stopped.
        const bool watching = Continuous() && f.eSpecialAction == eSpecialActionContinuous;
        if (f.eSpecialAction != eSpecialActionDone && f.iLastError == 0 && !watching) {
            LogInfo("%s", kUserCancelled);
            m_status.SetLastError(eEngineErrorCancelled);
        }
    }
    // The run's end is saved in the profile's status before the host hears
    // of it, and no worker reports after Ended.
    const bool result = Uninit();
    std::u16string text;
    if (m_status.Serialize(text) == 0 && m_pServer && m_pBackupProfile) {
        // The host's answer is information only: the run ends either way.
        m_pServer->SendBackupStatus(kNotifyEnded, m_pBackupProfile->uniqueId, text);
    }
    return result;
}

bool CBackupLocal::Uninit() {
    m_bStop = true;
    m_hStopEvent.Set();
    m_workGate.Open();
    m_queue.Wake();
    m_pendingPaths.Event().Set();
    if (m_hFeedingThread.joinable()) m_hFeedingThread.join();
    for (std::thread& t : m_vecThreads)
        if (t.joinable()) t.join();
    m_vecThreads.clear();
    // No worker deflates any more.
    if (m_pCompressionPool && m_pCompressionPool->PeakRunning() > 0)
        WriteLog(StrFormat("CBackupLocal: up to %d chunks of large files were deflated at once.",
                           m_pCompressionPool->PeakRunning()),
                 0);
    m_pCompressionPool.reset();
    if (m_cleanupThread.joinable()) m_cleanupThread.join();
    // A continuous run keeps its version folder until its end.
    if (Continuous() && m_bThreadsStarted && m_pBackupProfile && m_pBackupProfile->versioned)
        RemoveEmptyVersionFolder(m_LocalDrive);
    // Every reader has ended: the snapshots can go.
    if (m_fQMVSS_Free && m_pVss) {
        m_fQMVSS_Free(m_pVss);
        m_pVss = nullptr;
    }
    if (!CBackupEngine::Uninit()) return false;
    // The device threads that could add watches have ended.
    m_watcher.Uninitialize();
    if (m_pBackupProfile) UninitBackupProfile();
    return true;
}

// --- the drive ---

bool CBackupLocal::InitLocalDrive(CLocalDrive& drive) {
    if (m_strBackupFolder.size() <= 1 || m_strBackupFolder.back() == '/' || !PathExistsAs(m_strBackupFolder, true))
        return false;
    drive.SetRoot(m_strBackupFolder);
    if (m_bBackupFolderPinned) drive.PinRoot(m_backupFolderDevice, m_backupFolderInode, m_bBackupFolderInodeLasts);
    drive.SetCallback(&CBackupLocal::SendHideProgress, this);
    drive.SetEngine(this);
    drive.SetCompress(m_pBackupProfile->compressed);
    if (m_pBackupProfile->encrypted) {
        std::u16string wrapped;
        platform::Utf8ToUtf16(m_pBackupProfile->passphrase, wrapped);
        const std::unique_ptr<SecretKey> key = UnwrapPassphraseKey(wrapped);
        if (!key) {
            LOG_FAILURE_LINE();
            return false;
        }
        drive.SetKey(key->bytes);
    }
    drive.SetSlowRead(false);
    drive.SetTempRecord(m_pTempRecord);
    drive.SetNamedTempFiles(m_bNamedTempFiles);
    drive.SetChangeNote(m_pBackupChanged);
    return true;
}

// --- the feeding thread ---

std::string CBackupLocal::TempRecordPath() { return GetDataFolder() + "/Temp/Unfinished/backups"; }

bool CBackupLocal::PrepareBackupFolder() {
    const BACKUPPROFILE& p = *m_pBackupProfile;
    // Fixed anew once this run has set its folder up.
    m_bBackupFolderPinned = false;
    std::string dest = BACKUPPROFILE::LocalDestinationFolder(p);
    // A destination named by a link is the folder it leads to at the run's
    // start, as a linked source is.
    struct stat link {};
    char resolved[PATH_MAX];
    if (::lstat(dest.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && ::realpath(dest.c_str(), resolved)) {
        LogInfo("[i] The destination %s is a link; backing up into the folder %s", dest.c_str(), resolved);
        dest = resolved;
    }
    if (!IsSafeEntryName(p.uniqueId)) {
        LogMessage(eLogError, "CBackupLocal: the profile id does not name one folder");
        return false;
    }
    // The destination must be there: making it would fill the disk under an
    // absent volume's mount point.
    bool present = !dest.empty() && PathExistsAs(dest, true);
    if (present && !IsProfilePathAvailable(dest)) present = false;
    if (present) {
        // Every walk of the sources leaves the destination out, whatever
        // name it is reached by.
        struct stat st {};
        if (::stat(dest.c_str(), &st) == 0) {
            m_bDestinationKnown = true;
            m_destinationDevice = st.st_dev;
            m_destinationInode = st.st_ino;
        }
        m_strBackupFolder = (dest == "/" ? std::string() : dest) + "/" + p.uniqueId;
        if (PathExistsAs(m_strBackupFolder, true) || CreateDirectoryTree(m_strBackupFolder, false)) return true;
    }
    ReportDestinationMissing();
    return false;
}

bool CBackupLocal::PinBackupFolder() {
    struct stat st {};
    const localfs::UniqueFd folder(::open(m_strBackupFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || ::fstat(folder.Get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        DestinationGone();
        return false;
    }
    m_bBackupFolderPinned = true;
    m_backupFolderDevice = st.st_dev;
    m_backupFolderInode = st.st_ino;
    m_bBackupFolderInodeLasts = localfs::InodesLast(folder.Get());
    m_LocalDrive.PinRoot(st.st_dev, st.st_ino, m_bBackupFolderInodeLasts);
    return true;
}

void CBackupLocal::ReportDestinationMissing() {
    if (!m_pServer || !m_pBackupProfile || m_bDestinationReported.exchange(true)) return;
    const BACKUPPROFILE& p = *m_pBackupProfile;
    const std::u16string text = SerializeBackupStatusNotification("CBackupLocal::FeedingThread",
                                                                  kNotifyDestinationMissing, p.media, p.localPath, -1);
    m_pServer->SendBackupStatus(kNotifyDestinationMissing, p.uniqueId, text);
}

void CBackupLocal::DestinationGone() {
    LogMessage(eLogError, "CBackupLocal: the destination %s is gone; the run ends.",
               m_pBackupProfile ? m_pBackupProfile->localPath.c_str() : "");
    ReportDestinationMissing();
    SetRunError(eEngineErrorInit);
}

void CBackupLocal::FeedingThread() {
    const int64_t started = platform::TickMs();
    const uint32_t tid = CurrentThreadId();
    CThreadRegistration registration(m_threads);
    WriteLog(StrFormat("CBackupLocal.FeedingThread created id=%u.", tid), 0);
    m_bUseSnapshots = true;
    UpdateDeviceDriveLetters(true);
    // The record is among the engine's own files: opened before the run
    // takes the user's identity.
    m_pTempRecord = std::make_shared<localfs::TempRecord>(TempRecordPath());
    m_pTempRecord->Open();

    auto fail = [this] {
        SetRunError(eEngineErrorInit);
        LOG_FAILURE_LINE();
    };
    // The sources and the backup are the user's: the whole run works as
    // the user.
    bool ok = ImpersonateUser() == 0;
    if (ok) {
        {
            CCritSecLock lock(m_status.Lock());
            m_status.Fields().eProcessingStatus = eProcessingSnapshots;
        }
        // A source without a snapshot is read live: snapshots are then off.
        // A continuous run takes none: it reads every file as it changes.
        CreateBackupSnapshots();
        if (Continuous()) m_bUseSnapshots = false;
        ok = ImpersonateUser() == 0;
        CCritSecLock lock(m_status.Lock());
        m_status.Fields().eProcessingStatus = eProcessingBeforeScan;
    }
    if (!ok || !PrepareBackupFolder() || !InitLocalDrive(m_LocalDrive) || !CheckDestinationAttributes(m_LocalDrive) ||
        !PrepareVersioning(m_LocalDrive)) {
        ok = false;
    }
    if (ok) LookAtDestination();
    if (ok && !PrepareSourceNames()) ok = false;
    // From here on the backup folder is the one made or found now: never
    // made again, and one its path no longer names is a missing destination.
    if (ok) ok = PinBackupFolder();
    // The scan's folder records, like the workers' copies, wait for the
    // run's one flush; what was written to set the backup up is flushed.
    if (ok) m_LocalDrive.SetFlushEachFile(Continuous());
    if (ok && Continuous() && !m_watcher.Initialize(&m_hWatchEvent)) {
        LOG_FAILURE_LINE();
        ok = false;
    }
    if (ok) StartLeftoverCleanup();
    if (ok) {
        const int count = Continuous() ? 1 : ProcessingThreadCount();
        m_mapThreadProgress = std::make_unique<CLockedProgressMap>(count > 1);
        m_nThreadCount = count;
        // Deflate is nearly all of a compressed run's work: the pool gets
        // every core, not the workers' cap.
        if (m_pBackupProfile->compressed)
            m_pCompressionPool = std::make_unique<CCompressionPool>(std::max(count, CCompressionPool::UsableCores()));
        // The largest files go first: the last ones of a run then keep every
        // core busy for a shorter time. Changes keep their order.
        if (!Continuous()) m_queue.SetLargestFirst(true);
        m_bThreadsStarted = true;
        for (int i = 0; i < count; ++i) m_vecThreads.emplace_back([this] { ProcessingThread(); });
    }
    if (ok && Continuous()) {
        // A run that cannot watch must not look as if it did.
        if (!m_bStop && !PerformBackup(m_watcher)) {
            SetRunError(eEngineErrorInit);
            LOG_FAILURE_LINE();
        } else if (!m_bStop) {
            // A watched source vanished: the run ends once its work is done.
            while (!m_bStop && (m_queue.Count() > 0 || m_changeQueue.Count() > 0)) m_hStopEvent.Wait(100);
            if (!m_bStop) ReportRunDone();
        }
        platform::RevertToSelf();
        WriteLog(StrFormat("CBackupLocal.FeedingThread id=%u finished in %llu ms", tid,
                           static_cast<unsigned long long>(platform::TickMs() - started)),
                 0);
        return;
    }
    if (ok && !m_bStop) {
        if (ReindexBackup(nullptr)) {
            m_bScanDone = true;
        } else {
            ok = false;
        }
    }
    if (ok && m_pBackupProfile->versioned) {
        BACKUPITEM check;
        check.action = eActionCheckVersioningFolder;
        m_queue.AddItem(check);
    }
    if (!ok) {
        fail();
    } else {
        m_bFeedingDone = true;
        m_workGate.Open();
        m_queue.Wake();
        // Sources whose volume came back are scanned again, one by one.
        RescanReturnedSources(m_bFeedingDone, true);
    }
    platform::RevertToSelf();
    WriteLog(StrFormat("CBackupLocal.FeedingThread id=%u finished in %llu ms", tid,
                       static_cast<unsigned long long>(platform::TickMs() - started)),
             0);
}

bool CBackupLocal::FlushBackupFolder() {
    return m_flushFileSystem ? m_flushFileSystem(m_strBackupFolder) : CLocalDrive::FlushFileSystem(m_strBackupFolder);
}

void CBackupLocal::ReportRunDone() {
    bool first = false;
    if (!m_bDoneReported.compare_exchange_strong(first, true)) return;
    // Every copy of the run is written; none counts as stored until the
    // disk holds it. A run that changed nothing in the backup leaves the
    // file system, and what others have written to it, alone.
    if (m_pBackupChanged->load() && !FlushBackupFolder()) {
        // An error the run already has names its cause: a destination that
        // went away takes the flush with it. The flush's failure is logged.
        LOG_FAILURE_LINE();
        if (m_status.LastError() == 0) SetRunError(eEngineErrorFlush);
    }
    // The host hears 100 before the run looks done to its poller, whose
    // Stop sends Ended: Progress 100 always comes first.
    ENGINESTATUS done = m_status.Copy();
    done.eSpecialAction = eSpecialActionDone;
    done.iProgress = 100;
    std::u16string text;
    if (SerializeProgressStatus(&done, text) == 0 && m_pServer && m_pBackupProfile) {
        std::lock_guard<std::mutex> order(m_progressSendLock);
        m_pServer->SendBackupStatus(kNotifyProgress, m_pBackupProfile->uniqueId, text);
    }
    MarkRunDone();
}

void CBackupLocal::StartLeftoverCleanup() {
    // Copies of this run start after m_runStart, so none of theirs is taken.
    m_cleanupThread = std::thread([this, root = m_strBackupFolder, since = m_runStart, sinceNs = m_runStartNs,
                                   record = m_pTempRecord] {
        CThreadRegistration registration(m_threads);
        if (ImpersonateUser() == 0) {
            CLocalDrive drive;
            drive.SetRoot(root);
            drive.SetTempRecord(record);
            drive.RemoveUnfinishedCopies(since, sinceNs);
        }
        platform::RevertToSelf();
    });
}

// --- the processing threads ---

bool CBackupLocal::SameFolderRun(const BACKUPITEM& first, const BACKUPITEM& next) {
    return first.action == eActionUploadFile && next.action == eActionUploadFile && !first.fromChange &&
           !next.fromChange && first.size <= kRunFileSize && next.size <= kRunFileSize &&
           GetParentPath(next.localPath) == GetParentPath(first.localPath) &&
           GetParentPath(next.remotePath) == GetParentPath(first.remotePath);
}

void CBackupLocal::ProcessingThread() {
    const int64_t started = platform::TickMs();
    const uint32_t tid = CurrentThreadId();
    CThreadRegistration registration(m_threads);
    WriteLog(StrFormat("CBackupLocal.ProcessingThread id:%u created.", tid), 0);
    CLocalDrive drive;
    const int impersonated = ImpersonateUser();
    if (impersonated != 0 || !InitLocalDrive(drive)) {
        // A worker that starts once the destination went finds no backup
        // folder: that is the run's missing destination, not a thread fault.
        if (impersonated == 0 && !PathExistsAs(m_strBackupFolder, true)) DestinationGone();
        else SetRunError(eEngineErrorWorkerThread);
        LOG_FAILURE_LINE();
        platform::RevertToSelf();
        return;
    }
    if (m_pBackupProfile->versioned) {
        drive.SetVersioning(true);
        drive.SetVersionFolder(m_strVersionFolder);
    }
    drive.SetCompressionPool(m_pCompressionPool.get());
    const bool continuous = Continuous();
    // A run's copies are flushed together when its work is done. A
    // continuous run has no such end: its copies are flushed together once
    // the changes at hand are worked off, and every so many copies in a
    // long burst, not one by one.
    drive.SetFlushEachFile(false);
    constexpr int kCopiesPerFlush = 500;
    int unflushed = 0;
    const auto flushCopies = [&] {
        if (unflushed == 0) return;
        unflushed = 0;
        if (!FlushBackupFolder()) LOG_FAILURE_LINE();
    };
    std::vector<BACKUPITEM*> run;
    while (!m_bStop) {
        // Taken before looking for work, so a change in between ends the wait.
        const uint64_t seen = m_queue.Generation();
        if (!WaitWhilePaused()) break;
        while (m_bDeviceLeaving && !m_bStop) SleepMs(100);
        if (m_bStop) break;
        bool tookChange = false;
        if (continuous) {
            // A change whose handling makes no work is settled at once.
            CHANGEITEM* change = nullptr;
            tookChange = m_changeQueue.GetNextChange(change) && change;
            if (tookChange && !IncrementalBackup(change, &drive)) m_changeQueue.Remove(change);
        } else if (m_bFeedingDone && m_queue.Count() == 0) {
            if (WaitForMissingDevices()) continue;
            ReportRunDone();
            break;
        } else if (!m_workGate.PassOrWait()) {
            continue;
        }
        // A folder's small files go to one worker together: one take of
        // the queue for them all, and their folder is still at hand.
        if (!m_queue.TakeRun(run, continuous ? 1 : kRunFiles, SameFolderRun) || run.empty()) {
            // A continuous run's work also comes from the change queue: the
            // next change is taken at once.
            if (!continuous) {
                m_queue.WaitForChange(seen, std::chrono::milliseconds(CWorkGate::kIdleWaitMs));
            } else if (!tookChange) {
                flushCopies();
                SleepMs(50);
            }
            continue;
        }
        for (size_t i = 0; i < run.size(); ++i) {
            if (m_bStop) {
                // Taken but not begun: back to the queue as they were.
                for (size_t j = i; j < run.size(); ++j) m_queue.Release(run[j]);
                break;
            }
            ProcessItem(drive, run[i]);
            if (continuous && ++unflushed >= kCopiesPerFlush) flushCopies();
        }
    }
    if (continuous) flushCopies();
    platform::RevertToSelf();
    WriteLog(StrFormat("CBackupLocal.ProcessingThread id:%u finished in %llu ms", tid,
                       static_cast<unsigned long long>(platform::TickMs() - started)),
             0);
}

bool CBackupLocal::ProcessItem(CLocalDrive& drive, BACKUPITEM* item) {
    WriteLog(StrFormat("Start ProcessItem, action:%s, local=%s, remote=%s pLocalDrive=%p",
                       ActionName(item->action).c_str(), item->localPath.c_str(), item->remotePath.c_str(),
                       static_cast<void*>(&drive)),
             2);
    bool ok = true;
    switch (item->action) {
    case eActionPatchFile:
    case eActionUploadFile:
        ok = ProcessUploadFile(drive, item);
        if (m_mapThreadProgress) m_mapThreadProgress->Set(CurrentThreadId(), 0);
        if (!item->topLevelItem.empty()) FinishTopLevelItem(item->topLevelItem);
        break;
    case eActionRemoveDirectory:
    case eActionRemoveFile:
        ok = ProcessRemove(drive, item);
        break;
    case eActionCheckVersioningFolder:
        RemoveEmptyVersionFolder(drive);
        break;
    case eActionRenameDirectory:
        ok = ProcessRenameDirectory(drive, item);
        break;
    case eActionRenameFile:
        ok = ProcessRenameFile(drive, item);
        break;
    default:
        break;
    }
    int32_t lastError = 0;
    if (!ok) {
        // The change remembers why its attempt failed (its retry delay).
        lastError =
            drive.GetLastDriveError() == eLocalDriveAborted ? m_nLastAccessError.Get() : drive.GetLastDriveError();
        {
            CCritSecLock lock(m_status.Lock());
            ++m_status.Fields().iFilesErrors;
        }
        // A copy names why it failed.
        const bool copy = item->action == eActionPatchFile || item->action == eActionUploadFile;
        if (m_status.LastError() != eEngineErrorCancelled)
            LogItem(copy ? drive.GetLastFailureReason() : std::string(), item->localPath, 11);
        // A retry may have hidden the drive's answer: the folder is looked at too.
        if (drive.GetLastDriveError() == eLocalDriveDestinationMissing ||
            !PathExistsAs(GetParentPath(m_strBackupFolder), true))
            DestinationGone();
        WriteLog(StrFormat("ProcessItem failed, action:%s, pLocalDrive=%p", ActionName(item->action).c_str(),
                           static_cast<void*>(&drive)),
                 0);
    }
    m_nLastAccessError.Clear();
    WriteLog(StrFormat("End ProcessItem, action:%s, pLocalDrive=%p", ActionName(item->action).c_str(),
                       static_cast<void*>(&drive)),
             2);
    if (item->inProgress) {
        // Settling the change also takes the item out of the queue.
        if (item->fromChange && item->change) {
            if (!ok) {
                CCritSecLock lock(m_changeQueue.Lock());
                item->change->lastError = lastError;
            }
            FinishChangeItem(item, ok);
            return ok;
        }
        m_queue.RemoveItem(item);
    }
    return ok;
}

void CBackupLocal::RemoveEmptyVersionFolder(CLocalDrive& drive) {
    if (!m_pBackupProfile->versioned || m_strVersionFolder.empty()) return;
    drive.SetVersioning(false);
    drive.SetVersionFolder("");
    const std::string folder = "/" + m_strVersionFolder;
    LocalItemList items;
    if (CLocalDrive::IsValidPath(folder) && drive.ListDirectory(folder, items) && items.empty())
        drive.RemoveTree(folder, false);
}

bool CBackupLocal::ProcessUploadFile(CLocalDrive& drive, BACKUPITEM* item) {
    {
        CCritSecLock lock(m_status.Lock());
        m_status.Fields().strItemName = item->localPath;
        m_status.Fields().i64CurrentFileSize = item->size;
        m_status.Fields().i64CurrentFilePosition = 0;
    }
    bool keep = item->replacesCopy;
    const BACKUPPROFILE& p = *m_pBackupProfile;
    if (p.versioned && p.maxSize > 0) {
        const auto limit = static_cast<int64_t>(static_cast<double>(p.maxSize) * 1024.0);
        if (item->size > limit) keep = false;
    }
    bool ok = false;
    bool tried = false;
    if (m_bUseSnapshots) {
        ok = drive.PutVSSFile(item->remotePath, item->localPath, keep);
        if (!ok && drive.GetLastDriveError() != eLocalDriveAborted && ClearBlockingItem(drive, item->remotePath))
            ok = drive.PutVSSFile(item->remotePath, item->localPath, keep);
        if (!ok) WriteLog("CBackupLocal.PutVSSFile failed", 0);
        // A file given up (unreadable), a cut-off copy or one that kept
        // changing while it was read is not read again.
        tried = !ok && (drive.GetLastDriveError() == eLocalDriveAborted ||
                        drive.GetLastDriveError() == eLocalDriveSourceChanged);
    }
    if (!ok && !tried) {
        ok = drive.PutFile(item->remotePath, item->localPath, false, keep);
        if (!ok && drive.GetLastDriveError() != eLocalDriveAborted && ClearBlockingItem(drive, item->remotePath))
            ok = drive.PutFile(item->remotePath, item->localPath, false, keep);
    }
    const bool aborted = !ok && drive.GetLastDriveError() == eLocalDriveAborted;
    if (!ok && !aborted) LOG_FAILURE_LINE();
    {
        CCritSecLock lock(m_status.Lock());
        ENGINESTATUS& f = m_status.Fields();
        f.i64CurrentFileSize = item->size;
        f.i64CurrentFilePosition = 0;
        if (!item->rescan) {
            // Items made from changes were never counted as remaining.
            if (!item->directory && !item->fromChange) --f.i64FilesRemaining;
            f.i64TotalProgress += item->size;
            // A file that was not stored is no file backed up.
            if (ok) ++f.i64FilesBackedUp;
        }
    }
    RefreshLogTotals();
    if (ok && (item->fromChange || item->topLevelItem.empty())) LogItem("", item->localPath, keep ? 2 : 1);
    if (Continuous() && m_pBackupLog) m_pBackupLog->Save(false);
    return ok;
}

bool CBackupLocal::ProcessRemove(CLocalDrive& drive, BACKUPITEM* item) {
    const bool ok = drive.Delete(item->remotePath, false, item->replacesCopy);
    if (ok) LogItem("", item->localPath, 3);
    if (item->fromChange && item->action == eActionRemoveFile) {
        {
            CCritSecLock lock(m_status.Lock());
            m_status.Fields().i64TotalSize -= item->removalSize;
            --m_status.Fields().i64FilesInspected;
        }
        RefreshLogTotals();
    }
    if (m_pBackupLog && item->fromChange) m_pBackupLog->Save(false);
    return ok;
}

bool CBackupLocal::ProcessRenameDirectory(CLocalDrive& drive, BACKUPITEM* item) {
    const std::string& newName = m_pBackupProfile->encrypted ? item->localPath : item->newRemotePath;
    const bool ok = drive.RenameDirectory(item->remotePath, newName);
    if (ok) LogItem("", item->localPath, 2);
    if (m_pBackupLog && item->fromChange) m_pBackupLog->Save(false);
    return ok;
}

bool CBackupLocal::ProcessRenameFile(CLocalDrive& drive, BACKUPITEM* item) {
    bool ok = false;
    if (m_pBackupProfile->encrypted) {
        if (!drive.Delete(item->remotePath, false, item->replacesCopy)) return false;
        bool keep = item->replacesCopy;
        const BACKUPPROFILE& p = *m_pBackupProfile;
        if (p.versioned && p.maxSize > 0 &&
            item->size > static_cast<int64_t>(static_cast<double>(p.maxSize) * 1024.0))
            keep = false;
        ok = drive.PutFile(item->newRemotePath, item->localPath, false, keep);
        if (!ok && drive.GetLastDriveError() != eLocalDriveAborted) return false;
    } else {
        ok = drive.RenameFile(item->remotePath, item->newRemotePath);
        if (!ok) return false;
        // A file changed just before it was renamed: the copy moved holds
        // what the old name held, and takes the file's content now.
        struct stat local {}, stored {};
        const bool current = ::stat(item->localPath.c_str(), &local) == 0 &&
                             ::stat(drive.GetFullPath(item->newRemotePath).c_str(), &stored) == 0 &&
                             (m_pBackupProfile->compressed || local.st_size == stored.st_size) &&
                             m_destinationTraits.SameTime(local.st_mtim.tv_sec, local.st_mtim.tv_nsec,
                                                          stored.st_mtim.tv_sec, stored.st_mtim.tv_nsec);
        if (!current && PathExistsAs(item->localPath, false))
            ok = drive.PutFile(item->newRemotePath, item->localPath, false, false);
        if (!ok) return false;
    }
    if (ok) LogItem("", item->localPath, 2);
    if (m_pBackupLog && item->fromChange) m_pBackupLog->Save(false);
    return ok;
}

// --- the drives' callback ---

int CBackupLocal::SendHideProgress(int code, unsigned lo, int hi, void* context) {
    auto* self = static_cast<CBackupLocal*>(context);
    if (!self) return 0;
    if (code == eLocalDriveFileAccessError) {
        // The argument points at the drive's record.
        const auto address = static_cast<uintptr_t>(static_cast<uint64_t>(JoinDriveValue(lo, hi)));
        return self->OnFileAccess(reinterpret_cast<const DRIVEFILEACCESSERROR*>(address));
    }
    return self->OnProgress(code, JoinDriveValue(lo, hi));
}

int CBackupLocal::OnFileAccess(const DRIVEFILEACCESSERROR* record) {
    if (!record) return eFileAccessGiveUp;
    m_nLastAccessError.Set(record->error);
    WriteLog("ODS_GENERICERROR", 0);
    bool deviceMissing = false;
    if (MayMeanGone(record->error) && m_pDeviceMgr)
        deviceMissing = !IsProfilePathAvailable(record->path);
    if (!deviceMissing && m_pBackupLog) {
        CCritSecLock lock(m_pBackupLog->Lock());
        m_pBackupLog->AddItemStatus(GetSystemErrorMessage(record->error), record->path, 4);
    }
    if (m_pBackupLog) m_pBackupLog->Save(false);
    return eFileAccessGiveUp;
}

int CBackupLocal::OnProgress(int code, int64_t value) {
    if (m_bDeviceLeaving) {
        LogInfo("Stopping backup %s due to not connected device.", m_pBackupProfile->name.c_str());
        return -1;
    }
    if (!WaitWhilePaused()) return -1;
    if (code != eLocalDrivePosition) return 0;

    std::lock_guard<std::mutex> order(m_progressSendLock);
    std::u16string text;
    {
        CCritSecLock lock(m_status.Lock());
        ENGINESTATUS& f = m_status.Fields();
        if (f.i64TotalSize <= 0) return 0;
        f.i64CurrentFilePosition = value;
        if (!m_bFeedingDone) return 0;
        if (m_mapThreadProgress) m_mapThreadProgress->Set(CurrentThreadId(), value);
        const int64_t done = (m_mapThreadProgress ? m_mapThreadProgress->GetTotal() : value) + f.i64TotalProgress;
        const auto p = static_cast<int32_t>(static_cast<double>(done) / static_cast<double>(f.i64TotalSize) * 99.0);
        if (p < f.iProgress) {
            if (!m_mapThreadProgress || m_mapThreadProgress->FirstDropOfFile(CurrentThreadId()))
                LogInfo("Inconsistent progress detected and will not be updated.");
            return 0;
        }
        if (p < 1 || p <= f.iProgress || f.iProgress >= 99) return 0;
        f.iProgress = std::min(p, 99);
        if (m_status.Serialize(text) != 0) return -1;
    }
    if (!m_pServer || !m_pBackupProfile) return 0;
    const int answer = m_pServer->SendBackupStatus(kNotifyProgress, m_pBackupProfile->uniqueId, text);
    return answer == kHostContinue ? 0 : -1;
}
