#include "engines/restore/RestoreEngine.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/Configuration.h"
#include "core/FailureLine.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "drives/BackupAttr.h"
#include "drives/BackupLayout.h"
#include "drives/LocalFolderTraits.h"
#include "drives/TrustedPath.h"
#include "engines/devices/DeviceInfo.h"
#include "platform/Format.h"
#include "platform/Token.h"

namespace {

constexpr auto kPauseStep = std::chrono::milliseconds(100);
constexpr int32_t kMinThreads = 2;
constexpr int32_t kMaxThreads = 8;

}  // namespace

CRestoreEngine::CRevertAtEnd::~CRevertAtEnd() { platform::RevertToSelf(); }

uint32_t CRestoreEngine::ThreadId() {
    // Asked for every restored file.
    static thread_local const uint32_t id = static_cast<uint32_t>(::gettid());
    return id;
}

std::string CRestoreEngine::TempRecordPath() { return GetDataFolder() + "/Temp/Unfinished/restore"; }

bool CRestoreEngine::Init(const std::string& jobPath, CDeviceNotificationMgr* deviceMgr) {
    m_pDeviceMgr = deviceMgr;
    m_tStarted = ::time(nullptr);
    // Among the engine's own files: opened before a thread takes the user's identity.
    m_pTempRecord = std::make_shared<localfs::TempRecord>(TempRecordPath());
    m_pTempRecord->Open();
    if (!LoadRestoreProfile(jobPath)) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (!UpdateDeviceDriveLetters(false)) {
        LOG_FAILURE_LINE();
        return false;
    }
    return true;
}

bool CRestoreEngine::Pause() {
    m_bPaused = true;
    return true;
}

bool CRestoreEngine::Resume() {
    m_bPaused = false;
    return true;
}

bool CRestoreEngine::GetStatus(ENGINESTATUS& status) {
    CCritSecLock lock(m_status.Lock());
    ENGINESTATUS& f = m_status.Fields();
    status.strItemName = f.strItemName;
    status.strFileName = f.strFileName;
    status.eSpecialAction = f.eSpecialAction;
    status.strSpecialActionData = f.strSpecialActionData;
    status.i64CurrentFileSize = f.i64CurrentFileSize;
    status.i64CurrentFilePosition = f.i64CurrentFilePosition;
    status.i64TotalProgress = f.i64TotalProgress;
    status.i64TotalSize = f.i64TotalSize;
    status.i64FilesRemaining = f.i64FilesRemaining;
    status.i64FilesInspected = f.i64FilesInspected;
    status.i64FilesBackedUp = f.i64FilesBackedUp;
    status.iFilesAutoSkip = f.iFilesAutoSkip;
    status.iFilesErrors = f.iFilesErrors;
    status.iLastError = f.iLastError;
    status.iProgress = f.iProgress;
    if (f.iLastError != 0) m_iHandedOutError = f.iLastError;
    f.iLastError = 0;
    return true;
}

bool CRestoreEngine::OnDeviceArrival(const DEVICEINFO*) { return false; }
bool CRestoreEngine::OnDeviceRemoval(const DEVICEINFO*) { return false; }

bool CRestoreEngine::OnDeviceQueryRemove(const DEVICEINFO* device) {
    if (!device || !m_pRestoreProfile) return true;
    const std::string& id = m_pRestoreProfile->destinationVolume.deviceid;
    if (id.empty() || id != device->instanceId) return true;
    CCritSecLock lock(m_status.Lock());
    m_status.Fields().eSpecialAction = eSpecialActionDeviceLeaving;
    m_status.Fields().strSpecialActionData = device->friendlyName;
    return false;
}

int32_t CRestoreEngine::LocalProcessingThreadCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int32_t cores = 0;
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) cores = CPU_COUNT(&set);
    if (cores <= 0) cores = static_cast<int32_t>(std::thread::hardware_concurrency());
    if (cores < kMinThreads) return kMinThreads;
    return cores > kMaxThreads ? kMaxThreads : cores;
}

bool CRestoreEngine::StatusText(std::u16string& json) const { return m_status.Serialize(json) == 0; }

int CRestoreEngine::Notify(int type, const std::u16string& json) {
    if (!m_pServer || !m_pRestoreProfile) return 0;
    return m_pServer->SendRestoreStatus(type, m_pRestoreProfile->uniqueId, json);
}

bool CRestoreEngine::StartThreads(int32_t processing, const std::function<void()>& feeding,
                                  const std::function<void()>& processingBody) {
    if (!StartHandshake()) return false;
    try {
        // However the feeding ends, the threads held for it go on.
        m_hFeedingThread = std::thread([this, feeding] {
            feeding();
            WakeWorkers();
        });
    } catch (const std::system_error&) {
        Fail(eEngineErrorInit, SOURCE_FILE, __LINE__);
        return false;
    }
    m_nThreadCount = processing;
    for (int32_t i = 0; i < processing; ++i) {
        try {
            m_vecThreads.emplace_back(processingBody);
        } catch (const std::system_error&) {
            Fail(eEngineErrorWorkerThread, SOURCE_FILE, __LINE__);
            return false;
        }
    }
    return true;
}

void CRestoreEngine::WakeWorkers() {
    m_workGate.Open();
    m_queue.Wake();
}

bool CRestoreEngine::Uninit() {
    WakeWorkers();
    if (m_hFeedingThread.joinable()) m_hFeedingThread.join();
    for (std::thread& t : m_vecThreads)
        if (t.joinable()) t.join();
    return true;
}

bool CRestoreEngine::StartHandshake() {
    std::u16string json;
    if (!StatusText(json)) {
        SetRunError(eEngineErrorNotification);
        LOG_FAILURE_LINE();
        return false;
    }
    if (Notify(eRestoreStatusNotificationStarted, json) != kStatusCallbackContinue) {
        if (m_status.LastError() != eEngineErrorCancelled) {
            LogInfo("User Cancelled current backup!");
            SetRunError(eEngineErrorCancelled);
        }
        LOG_FAILURE_LINE();
        return false;
    }
    return true;
}

bool CRestoreEngine::StopRun() {
    // The workers are ended first, so that nothing they send (a Started
    // from a feeding thread just begun, a last Progress) follows Ended.
    m_queue.Close();
    m_bStop = true;
    Uninit();
    {
        // The run's error ends the run: the host hears it with Ended.
        CCritSecLock lock(m_status.Lock());
        ENGINESTATUS& f = m_status.Fields();
        if (f.iLastError == 0) f.iLastError = m_iHandedOutError;
    }
    if (m_pServer && m_pRestoreProfile) {
        std::u16string json;
        if (!StatusText(json)) json.clear();
        Notify(eRestoreStatusNotificationEnded, json);
    }
    return true;
}

bool CRestoreEngine::WaitWhilePaused() const {
    while (m_bPaused && !m_bStop) std::this_thread::sleep_for(kPauseStep);
    return !m_bStop;
}

void CRestoreEngine::Fail(int32_t code, const char* file, int line) {
    SetRunError(code);
    LogMessage(eLogError, "%s failed at line %i.", file, line);
}

void CRestoreEngine::CountFileError() {
    CCritSecLock lock(m_status.Lock());
    ++m_status.Fields().iFilesErrors;
}

bool CRestoreEngine::RefuseUnsafeName(const std::string& name, const std::string& remotePath) {
    if (IsSafeEntryName(name)) return false;
    LogMessage(eLogError, "Refused an unsafe name read from the backup: %s", remotePath.c_str());
    CountFileError();
    return true;
}

namespace {

// The job's target without a trailing "/" (but for "/" itself).
std::string TrimmedTarget(const RESTOREPROFILE* job) {
    std::string target = job ? job->destinationLocation : std::string();
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    return target;
}

}  // namespace

std::string CRestoreEngine::BelowTarget(const std::string& below, const std::string& name) {
    return below.empty() ? name : below + "/" + name;
}

std::string CRestoreEngine::TargetPath(const std::string& below) const {
    const std::string target = TrimmedTarget(m_pRestoreProfile.get());
    if (below.empty()) return target;
    return target == "/" ? "/" + below : target + "/" + below;
}

bool CRestoreEngine::OpenTarget() {
    const std::string target = TrimmedTarget(m_pRestoreProfile.get());
    if (target.empty() || target.front() != '/') {
        LOG_FAILURE_LINE();
        return false;
    }
    const auto as = platform::CurrentImpersonation();
    const uid_t uid = as ? as->uid : ::geteuid();
    localfs::TrustedFolder found;
    if (!localfs::OpenTrustedFolder(target, uid, found)) {
        if (errno == EPERM && !found.link.empty()) {
            std::string owner;
            if (!platform::LookUpUser(found.linkOwner, &owner, nullptr)) owner.clear();
            LogMessage(eLogError,
                       "The restore target %s is reached through the symbolic link %s of another account (%s, uid "
                       "%u); it is not followed and nothing is restored.",
                       target.c_str(), found.link.c_str(), owner.empty() ? "?" : owner.c_str(),
                       static_cast<unsigned>(found.linkOwner));
        } else {
            LogMessage(eLogError, "Cannot open the restore target %s: %s", target.c_str(), std::strerror(errno));
        }
        return false;
    }
    const std::string resolved = found.missing.empty() ? found.resolved
                                 : found.resolved == "/" ? "/" + found.missing
                                                         : found.resolved + "/" + found.missing;
    LogInfo("[i] Restoring into %s%s", resolved.c_str(),
            resolved == target ? "" : StrFormat(" (the target %s)", target.c_str()).c_str());
    std::lock_guard<std::mutex> lock(m_targetLock);
    m_targetMissing = std::move(found.missing);
    if (m_targetMissing.empty()) m_target = std::move(found.folder);
    else m_targetBase = std::move(found.folder);
    return true;
}

int CRestoreEngine::TargetFd(bool create) {
    std::lock_guard<std::mutex> lock(m_targetLock);
    if (m_target) return m_target.Get();
    if (!m_targetBase) {
        errno = m_targetMissing.empty() ? EBADF : ENOENT;
        return -1;
    }
    if (!create) {
        errno = ENOENT;
        return -1;
    }
    // Made below the folder opened at the start, following no link.
    m_target = localfs::OpenFolderPathAt(m_targetBase.Get(), m_targetMissing, true);
    return m_target ? m_target.Get() : -1;
}

localfs::UniqueFd CRestoreEngine::OpenTargetFolder(const std::string& below, bool create,
                                                     localfs::FolderWalker* walker) {
    const int base = TargetFd(create);
    if (base < 0) return {};
    if (walker && !walker->HasBase() && !walker->Reset(base)) return {};
    localfs::UniqueFd folder =
        walker ? walker->Open(below, create) : localfs::OpenFolderPathAt(base, below, create);
    if (folder || errno != ENOENT) return folder;
    const int error = errno;
    // The target itself removed: its path is not looked up again, as it may
    // name another folder now.
    struct stat st {};
    if (::fstat(base, &st) == 0 && st.st_nlink == 0 && !m_bTargetGone.exchange(true)) {
        LogMessage(eLogError, "The restore target %s was removed while the restore ran; the restore stops.",
                   TrimmedTarget(m_pRestoreProfile.get()).c_str());
        SetRunError(eEngineErrorInit);
    }
    errno = error;
    return folder;
}

bool CRestoreEngine::MakeTargetFolder(const std::string& below, bool count) {
    if (OpenTargetFolder(below, true, &m_walkTarget)) return true;
    const int error = errno;
    // Any other failure fails the files below it one by one.
    if (error != ELOOP && error != ENOTDIR) return true;
    LogMessage(eLogWarning, "Not restored, %s is where a folder goes: %s",
               error == ELOOP ? "a symbolic link" : "a file", TargetPath(below).c_str());
    if (count) CountFileError();
    return false;
}

bool CRestoreEngine::TargetFoldsCase() {
    if (m_nTargetFoldsCase >= 0) return m_nTargetFoldsCase == 1;
    const std::string target = m_pRestoreProfile ? m_pRestoreProfile->destinationLocation : std::string();
    localfs::FolderTraits traits;
    const localfs::UniqueFd folder = OpenTargetFolder(std::string(), true);
    const bool looked = folder && localfs::LookAtFolderAt(folder.Get(), m_pTempRecord.get(), traits);
    // Unknown: names are kept apart as on a case-folding disk.
    m_nTargetFoldsCase = !looked || traits.foldsCase ? 1 : 0;
    if (!looked)
        LogMessage(eLogWarning, "Cannot look at how %s keeps names: %s", target.c_str(), std::strerror(errno));
    else if (traits.foldsCase)
        LogInfo("[i] The restore target %s does not tell names apart by case", target.c_str());
    return m_nTargetFoldsCase == 1;
}

void CRestoreEngine::LeaveOutCaseCollision(const std::string& remotePath, const std::string& first) {
    LogMessage(eLogError, "Not restored, the target does not tell %s apart from %s", remotePath.c_str(),
               first.c_str());
    CountFileError();
}

void CRestoreEngine::RemoveLeftoverPartials(const std::string& below, const std::set<std::string>& names) {
    if (names.empty() || !m_pTempRecord) return;
    const localfs::UniqueFd dir = OpenTargetFolder(below, false, &m_walkTarget);
    const std::string folder = TargetPath(below);
    struct stat here {};
    if (!dir || ::fstat(dir.Get(), &here) != 0) return;
    // FAT and exFAT number their files anew at each mount: there the folder
    // is known by its path.
    const bool byName = !localfs::InodesLast(dir.Get());
    // The folder opened, not what its path names now.
    char real[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(dir.Get());
    const ssize_t length = byName ? ::readlink(self.c_str(), real, sizeof(real) - 1) : 0;
    if (length < 0) return;
    const std::string path(real, static_cast<size_t>(length));
    m_pTempRecord->SweepLeftovers([&](const localfs::TempEntry& entry) {
        // Only what was made in this very folder.
        if (byName ? entry.folderPath != path : entry.dev != here.st_dev || entry.folder != here.st_ino)
            return false;
        struct stat st {};
        // Whatever has that name now may no longer be the file a restore made.
        const bool noted =
            byName ? localfs::IsNotedFileByName(dir.Get(), entry, &st) : localfs::IsNotedFile(dir.Get(), entry, &st);
        if (!noted) return errno == ENOENT || errno == 0;
        if (st.st_ctim.tv_sec >= m_tStarted) return false;
        if (::unlinkat(dir.Get(), entry.name.c_str(), 0) == 0 || errno == ENOENT) {
            LogInfo("Removed the partial file of an unfinished restore: %s/%s", folder.c_str(), entry.name.c_str());
            return true;
        }
        LogMessage(eLogWarning, "Cannot remove the partial file of an unfinished restore: %s/%s: %s", folder.c_str(),
                   entry.name.c_str(), std::strerror(errno));
        return false;
    });
}

void CRestoreEngine::ProcessQueue(const std::function<void(BACKUPITEM*)>& process) {
    ProcessQueueInRuns(
        [&](std::vector<BACKUPITEM*>& run) {
            for (BACKUPITEM* item : run) process(item);
        },
        1);
}

bool CRestoreEngine::SameFolderRun(const BACKUPITEM& first, const BACKUPITEM& next) {
    return next.action == eActionRestoreFile && first.action == eActionRestoreFile && next.size <= kRunFileSize &&
           first.size <= kRunFileSize && GetParentPath(next.localPath) == GetParentPath(first.localPath) &&
           GetParentPath(next.remotePath) == GetParentPath(first.remotePath);
}

void CRestoreEngine::ProcessQueueInRuns(const std::function<void(std::vector<BACKUPITEM*>&)>& process, size_t most) {
    std::vector<BACKUPITEM*> run;
    while (!m_bStop) {
        // Taken before looking for work, so a change in between ends the wait.
        const uint64_t seen = m_queue.Generation();
        if (!WaitWhilePaused()) break;
        if (m_bFeedingDone && m_queue.Count() == 0) {
            MarkRunDone();
            break;
        }
        if (!m_workGate.PassOrWait()) continue;
        if (m_queue.TakeRun(run, most, SameFolderRun) && !run.empty()) {
            process(run);
        } else {
            m_queue.WaitForChange(seen, std::chrono::milliseconds(CWorkGate::kIdleWaitMs));
        }
    }
}

const std::string* CRestoreEngine::FindPassphrase(const std::string& item, const std::string& setRoot) const {
    const auto& phrases = m_pRestoreProfile->passphrases;
    auto phrase = phrases.find(item);
    if (phrase == phrases.end() && !setRoot.empty()) {
        phrase = phrases.find(setRoot);
        if (phrase == phrases.end()) phrase = phrases.find(setRoot.substr(1));
    }
    return phrase == phrases.end() ? nullptr : &phrase->second;
}

bool CRestoreEngine::FindSetOfItem(const std::string& item, const std::string& path,
                                   const std::function<int(const std::string& folder, uint32_t& word)>& readWord,
                                   uint32_t& word, std::string& root) {
    const auto found = m_pRestoreProfile->attributes.find(item);
    const bool ownWord =
        found != m_pRestoreProfile->attributes.end() && static_cast<uint32_t>(found->second) != eBackupAttrMissing;
    // The sets on the way down to the item, outermost first.
    std::vector<std::pair<std::string, uint32_t>> sets;
    for (std::string folder = GetParentPath(path); !folder.empty() && folder != "/"; folder = GetParentPath(folder)) {
        uint32_t read = eBackupAttrMissing;
        if (TakeSetWord(readWord(folder, read), read) != kBackupAttrOk) {
            // What the job says of the item is enough to go on.
            if (ownWord) {
                sets.clear();
                break;
            }
            LOG_FAILURE_LINE();
            return false;
        }
        if (read != eBackupAttrMissing) sets.emplace(sets.begin(), folder, read);
    }
    if (ownWord) sets.emplace_back(path, static_cast<uint32_t>(found->second));
    word = eBackupAttrMissing;
    root.clear();
    // A folder picked inside a set is read with the set's settings; a word
    // deeper in a set's tree than where sets are is a file of the user's.
    for (const auto& [folder, setWord] : sets) {
        if (!root.empty() && !CouldHoldSet(folder, root)) continue;
        word = setWord;
        root = folder;
    }
    return true;
}

bool CRestoreEngine::CouldHoldSet(const std::string& folder, const std::string& setRoot) {
    // Sets lie beside one another, or in another set's own folder (a
    // destination named there); never down in a set's backed-up tree.
    return setRoot.empty() || GetParentPath(folder) == setRoot;
}

int CRestoreEngine::TakeSetWord(int readResult, uint32_t& word) { return ::TakeSetWord(readResult, word); }

void CRestoreEngine::LeaveOutUnlisted(const std::string& remotePath, int count) {
    if (count <= 0) return;
    LogMessage(eLogError, "%d stored files in %s cannot be read from the backup; they are not restored",
               count, remotePath.c_str());
    for (int i = 0; i < count; ++i) CountFileError();
}

void CRestoreEngine::SkipUnreadableSet(const std::string& remotePath) {
    LogMessage(eLogError, "A backup set inside the restore cannot be read; nothing below it is restored: %s",
               remotePath.c_str());
    CountFileError();
}

bool CRestoreEngine::RefuseTargetInsideSource(const std::string& source, const std::string& target) {
    struct stat from {};
    if (::stat(source.c_str(), &from) != 0) return false;
    // The target may not exist yet: its nearest existing folder, as links
    // lead to it, and every folder above that are compared, by device and
    // inode.
    std::string folder = target;
    struct stat at {};
    while (!folder.empty() && ::stat(folder.c_str(), &at) != 0) folder = GetParentPath(folder);
    if (folder.empty()) return false;
    if (char* real = ::realpath(folder.c_str(), nullptr)) {
        folder = real;
        std::free(real);
    }
    for (; !folder.empty(); folder = GetParentPath(folder)) {
        if (::stat(folder.c_str(), &at) == 0 && at.st_dev == from.st_dev && at.st_ino == from.st_ino) {
            LogMessage(eLogError, "The restore target %s lies inside the backup it reads (%s); nothing is restored.",
                       target.c_str(), source.c_str());
            return true;
        }
        if (folder == "/") break;
    }
    return false;
}

int CRestoreEngine::StepProgress(std::optional<int64_t> position, bool heedAnswer) {
    std::u16string json;
    int32_t raised = 0;
    bool inconsistent = false;
    {
        CCritSecLock lock(m_status.Lock());
        ENGINESTATUS& f = m_status.Fields();
        if (position) f.i64CurrentFilePosition = *position;
        if (f.i64TotalSize <= 0 || !m_bFeedingDone) return 0;
        if (position) m_mapThreadProgress.Set(ThreadId(), *position);
        const double done = static_cast<double>(m_mapThreadProgress.GetTotal() + f.i64TotalProgress);
        // Never 100 before the processing loop ends the run.
        const int32_t p =
            std::min(static_cast<int32_t>(done / static_cast<double>(f.i64TotalSize + 1) * 99), int32_t{99});
        inconsistent = position && p < f.iProgress && m_mapThreadProgress.FirstDropOfFile(ThreadId());
        if (p >= 1 && p > f.iProgress) {
            f.iProgress = p;
            raised = p;
            if (SerializeProgressStatus(&f, json) != 0) return heedAnswer ? -1 : 0;
        }
    }
    // The log and the host are reached without the status lock held.
    if (inconsistent) WriteLog("Inconsistent progress detected and will not be updated.", 1);
    if (raised == 0) return 0;
    std::lock_guard<std::mutex> told(m_progressTellLock);
    // Another worker told the host of a later share while this one waited.
    if (raised <= m_iProgressTold) return 0;
    m_iProgressTold = raised;
    const int answer = Notify(eRestoreStatusNotificationProgress, json);
    return !heedAnswer || answer == kStatusCallbackContinue ? 0 : -1;
}

bool CRestoreEngine::QueueRestoreFile(const BACKUPITEM& work) { return QueueRestoreFiles({work}); }

bool CRestoreEngine::QueueRestoreFiles(std::vector<BACKUPITEM> works) {
    int64_t size = 0;
    for (const BACKUPITEM& work : works) size += work.size;
    {
        CCritSecLock lock(m_status.Lock());
        m_status.Fields().i64TotalSize += size;
    }
    if (!m_queue.AddItems(std::move(works))) return false;
    m_workGate.Queued(m_queue, size);
    return true;
}
