#include "engines/restore/RestoreOnline.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/Configuration.h"
#include "core/Crypto.h"
#include "core/FailureLine.h"
#include "core/Log.h"
#include "core/ProcFile.h"
#include "core/Utils.h"
#include "drives/BackupAttr.h"
#include "drives/BackupLayout.h"
#include "drives/CloudDriveMaker.h"
#include "drives/GenericDrive.h"
#include "drives/GoogleDrive.h"
#include "drives/LocalFolderTraits.h"
#include "drives/LocalFs.h"
#include "drives/PathIdMap.h"
#include "engines/core/DriveOwnerEvents.h"
#include "engines/threads/Impersonation.h"
#include "platform/Format.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace {

// The operation word of a restore's drives.
constexpr int32_t kRestoreOperationFlags = 0x10003;
// Listing options by depth: near the backup's root, and below.
constexpr int32_t kListOptionsShallow = 160;
constexpr int32_t kListOptionsDeep = 136;
constexpr int32_t kMediaGoogleDrive = 6;
// Stored and local times closer than this are the same time.
constexpr int64_t kSameTimeSeconds = 2;
// The real-name field holds 259 UTF-16 code units and a terminator.
constexpr size_t kRealNameUnits = 259;

// "/" followed by the item, unless it starts with one already.
std::string Rooted(const std::string& item) { return !item.empty() && item.front() == '/' ? item : "/" + item; }

int32_t ListOptionsFor(const std::string& remotePath) {
    return std::count(remotePath.begin(), remotePath.end(), '/') <= 2 ? kListOptionsShallow : kListOptionsDeep;
}

std::string DriveLogName(int32_t media) {
    switch (media) {
    case 5:
        return "Dropbox drive";
    case 6:
        return "GDrive";
    case 7:
        return "OneDrive";
    default:
        return std::string();
    }
}

// The process's file-creation mask, read without changing it.
mode_t CurrentUmask() {
    std::string status;
    if (ReadProcFile("/proc/self/status", status)) {
        const size_t at = status.find("\nUmask:");
        if (at != std::string::npos) return static_cast<mode_t>(std::strtoul(status.c_str() + at + 7, nullptr, 8));
    }
    return 022;
}

// The maker of the library: the service's drive, lent the engine's map. A
// restore's Google Drive may look ids up by title: its map starts empty.
std::unique_ptr<CGenericDrive> MakeServiceDrive(int32_t media, CPathIdMap* pathIds) {
    std::unique_ptr<CGenericDrive> drive = MakeCloudDrive(media);
    if (drive) drive->m_pPathIdMap = pathIds;
    if (auto* google = dynamic_cast<CGoogleDrive*>(drive.get())) google->m_bLookupByTitle = true;
    return drive;
}

}  // namespace

// What the drives reach of the engine that owns them.
class CRestoreOnline::COwner final : public IDriveOwner {
public:
    explicit COwner(CRestoreOnline& engine) : m_engine(engine) {}
    bool RunsBackup() const override { return false; }
    bool RunsRestore() const override { return m_engine.m_pRestoreProfile != nullptr; }
    std::string GetOwnerId() const override {
        return m_engine.m_pRestoreProfile ? m_engine.m_pRestoreProfile->uniqueId : std::string();
    }
    int GetOwnerMedia() const override { return m_engine.m_pRestoreProfile ? m_engine.m_pRestoreProfile->media : 0; }
    void OnAuthorizationNeeded(std::string_view function) override {
        SendAuthorizationNeeded(m_engine.m_pServer, *this, function);
    }
    CSnapshotFunctions* GetSnapshotFunctions() override { return nullptr; }

private:
    CRestoreOnline& m_engine;
};

// The one processing thread is the only user of the workers' progress.
CRestoreOnline::CRestoreOnline()
    : CRestoreEngine(false), m_driveMaker(&MakeServiceDrive), m_owner(std::make_unique<COwner>(*this)) {}

CRestoreOnline::~CRestoreOnline() {
    m_bStop = true;
    m_queue.Close();
    CRestoreEngine::Uninit();
}

void CRestoreOnline::SetDriveMaker(DriveMaker maker) { m_driveMaker = std::move(maker); }

bool CRestoreOnline::Start() {
    return StartThreads(1, [this] { FeedingThread(); }, [this] { ProcessingThread(); });
}

// --- drives ----------------------------------------------------------------

CPathIdMap* CRestoreOnline::SharedPathIdMap() {
    std::lock_guard<std::mutex> guard(m_pathIdLock);
    if (!m_pPathIdMap) m_pPathIdMap = std::make_unique<CPathIdMap>();
    return m_pPathIdMap.get();
}

std::unique_ptr<CGenericDrive> CRestoreOnline::MakeDrive(bool feeding) {
    const int32_t media = m_pRestoreProfile->media;
    const std::string name = DriveLogName(media);
    std::unique_ptr<CGenericDrive> drive;
    if (!name.empty()) {
        WriteLog(StrFormat("Initializing %s for Restore%s", name.c_str(), feeding ? " (feeding)" : ""), 1);
        if (m_driveMaker) drive = m_driveMaker(media, media == kMediaGoogleDrive ? SharedPathIdMap() : nullptr);
    }
    if (!drive) {
        LOG_FAILURE_LINE();
        return nullptr;
    }
    drive->m_pEngine = m_owner.get();
    drive->m_nOperationFlags = kRestoreOperationFlags;
    drive->m_pfnCallback = &CRestoreOnline::SendHideProgress;
    drive->m_pCallbackContext = this;
    // Names that cannot be restored reach the walk, which counts them.
    if (feeding) drive->SetKeepsRefusedNames(true);
    return drive;
}

bool CRestoreOnline::SignIn(CGenericDrive& drive) {
    if (drive.ConfigureAuth(m_pRestoreProfile->accountName, &m_pRestoreProfile->authorizationResult)) return true;
    LogMessage(eLogError, "Failed to ConfigureAuth for user=%s", m_pRestoreProfile->accountName.c_str());
    return false;
}

void CRestoreOnline::ApplyBackupAttr(CGenericDrive& drive, const SetState& state, bool log) {
    // Exactly the set's settings: what it lacks is cleared.
    drive.m_bCompress = state.compressed;
    drive.SetKey(state.hasKey ? state.key.data() : nullptr);
    drive.m_bUnencryptedNames = state.hasKey && state.namesInClear;
    if (log && drive.m_bUnencryptedNames) LogMessage(eLogInfo, "Filenames are %s", "UNencrypted");
}

// --- feeding ---------------------------------------------------------------

void CRestoreOnline::FeedingThread() {
    // The host is asked once more, now that the restore really begins.
    if (!StartHandshake()) return;
    const int64_t started = platform::TickMs();
    WriteLog(StrFormat("CRestoreOnline.FeedingThread created id=%d", static_cast<int>(ThreadId())), 1);
    CRevertAtEnd revert;
    if (ImpersonateProcessUser(m_dwUserPid) != 0) {
        Fail(eEngineErrorInit, SOURCE_FILE, __LINE__);
        return;
    }
    std::unique_ptr<CGenericDrive> drive = MakeDrive(true);
    if (!drive || !SignIn(*drive)) {
        Fail(eEngineErrorInit, SOURCE_FILE, __LINE__);
        return;
    }
    if (!AddItems(*drive)) {
        Fail(eEngineErrorInit, SOURCE_FILE, __LINE__);
        return;
    }
    WriteLog(StrFormat("CRestoreOnline.FeedingThread id=%d finished in %llu ms", static_cast<int>(ThreadId()),
                       static_cast<unsigned long long>(platform::TickMs() - started)),
             1);
    m_bFeedingDone = true;
}

bool CRestoreOnline::AllItemsPresent(CGenericDrive& drive) {
    // Looked up before anything is queued: a job naming what the service no
    // longer holds fails whole rather than end as a success with less.
    bool present = true;
    for (const std::string& item : m_pRestoreProfile->items) {
        if (m_bStop) return true;
        const std::string path = Rooted(item);
        DRIVEITEM info;
        if (drive.GetItemInfo(path, 2, info, true, false)) continue;
        if (drive.m_nLastError != eDriveNotFound) {
            LOG_FAILURE_LINE();
            return false;
        }
        LogMessage(eLogError, "Not found on the service, not restored: %s", path.c_str());
        present = false;
    }
    return present;
}

bool CRestoreOnline::AddItems(CGenericDrive& drive) {
    const std::string& destination = m_pRestoreProfile->destinationLocation;
    // No destination would put the files below the file system's root.
    if (destination.empty() || destination.front() != '/' || destination.find('\0') != std::string::npos) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (!OpenTarget() || !AllItemsPresent(drive)) return false;
    SetState state;
    for (const std::string& item : m_pRestoreProfile->items) {
        if (m_bStop) return true;
        const std::string path = Rooted(item);
        SetState set = state;
        set.inIndexedSet = false;
        const auto readWord = [&drive](const std::string& folder, uint32_t& word) {
            return ReadBackupAttr(folder, word, drive);
        };
        if (!CRestoreEngine::FindSetOfItem(item, path, readWord, set.word, set.root)) return false;
        if (set.word != eBackupAttrMissing) {
            set.compressed = (set.word & eBackupAttrCompressed) != 0;
            set.namesInClear = (set.word & eBackupAttrUnencryptedFilenames) != 0;
            set.hasKey = false;
            set.key.fill(0);
            if (set.word & eBackupAttrEncrypted) {
                const std::string* phrase = FindPassphrase(item, set.root);
                if (!phrase) {
                    LOG_FAILURE_LINE();
                    return false;
                }
                const std::unique_ptr<SecretKey> key = UnwrapPassphraseKey(ANSIToUnicode(*phrase));
                if (!key) {
                    Notify(eRestoreStatusNotificationEncryptionKeyNeeded, u"{intermediate:\"bad\"}");
                    LOG_FAILURE_LINE();
                    return false;
                }
                std::memcpy(set.key.data(), key->bytes, set.key.size());
                set.hasKey = true;
            }
        }
        state = set;
        ApplyBackupAttr(drive, state, true);

        DRIVEITEM info;
        if (!drive.GetItemInfo(path, 2, info, false, false)) {
            if (drive.m_nLastError == eDriveNotFound)
                LogMessage(eLogError, "Not found on the service, not restored: %s", path.c_str());
            LOG_FAILURE_LINE();
            return false;
        }
        const auto realName = m_pRestoreProfile->realNames.find(item);
        if (realName != m_pRestoreProfile->realNames.end() && !realName->second.empty() &&
            realName->second != info.name && UTF8ToUnicode(std::string_view(realName->second)).size() <= kRealNameUnits)
            info.realname = realName->second;
        // A folder item makes its folders; a file item needs the target's.
        if (!info.directory) {
            MakeTargetFolder(std::string());
            RemoveLeftoverPartials(std::string(), {info.realname});
        }
        if (!EnumerateItem(drive, path, std::string(), info, state)) {
            LOG_FAILURE_LINE();
            return false;
        }
    }
    return true;
}

bool CRestoreOnline::IsLayoutFile(const std::string& folder, const RestoreEntry& child, const SetState& state) {
    return !child.directory && folder == state.root && state.inIndexedSet && !state.hasKey &&
           EqualsNoCase(child.name, kIndexFileName);
}

bool CRestoreOnline::AskForPassphrase() {
    // The host is told; nothing in this system can hand a pass phrase to a
    // running restore, so the walk ends here.
    RequestFromHost(eSpecialActionPassphrase, std::string());
    LOG_FAILURE_LINE();
    return false;
}

bool CRestoreOnline::CheckKey(CGenericDrive& drive, const std::string& folder) {
    DriveItemList probe;
    if (drive.ListDirectory(folder, probe, 0, false)) return true;
    if (drive.m_nLastError == eDriveWrongKey) return AskForPassphrase();
    LOG_FAILURE_LINE();
    return false;
}

bool CRestoreOnline::EnterNestedSet(CGenericDrive& drive, const std::string& folder, uint32_t word,
                                    const SetState& outer, SetState& state) {
    state.word = word;
    state.root = folder;
    state.inIndexedSet = outer.hasKey && !outer.namesInClear;
    state.compressed = (word & eBackupAttrCompressed) != 0;
    state.namesInClear = (word & eBackupAttrUnencryptedFilenames) != 0;
    if (!(word & eBackupAttrEncrypted)) {
        state.hasKey = false;
        state.key.fill(0);
        ApplyBackupAttr(drive, state, true);
        return true;
    }
    if (!outer.hasKey) {
        // The job holds no key for a set inside an unencrypted one.
        state.hasKey = false;
        return AskForPassphrase();
    }
    // The key of the set around it stays in force, if it opens this one.
    ApplyBackupAttr(drive, state, true);
    return CheckKey(drive, folder);
}

namespace {

RestoreEntry EntryOf(const DRIVEITEM& item) {
    RestoreEntry entry = EntryOfListing(item);
    entry.modifyTime = item.modifytime;
    return entry;
}

}  // namespace

// The backup as the walk reads it: through the feeding thread's drive.
class CRestoreOnline::CSource final : public IRestoreSource {
public:
    CSource(CRestoreOnline& engine, CGenericDrive& drive) : m_engine(engine), m_drive(drive) {}

    std::string RestoredName(const std::string&, const RestoreEntry& entry, const RestoreSet&) override {
        return entry.realname;
    }
    bool ReadNestedWord(const std::string& folder, uint32_t& word) override {
        word = eBackupAttrMissing;
        if (TakeSetWord(ReadBackupAttr(folder, word, m_drive), word) == kBackupAttrOk) return true;
        LOG_FAILURE_LINE();
        return false;
    }
    bool EnterNestedSet(const std::string& folder, uint32_t word, const RestoreSet& outer, RestoreSet& set) override {
        return m_engine.EnterNestedSet(m_drive, folder, word, outer, set);
    }
    void Apply(const RestoreSet& set) override { ApplyBackupAttr(m_drive, set, false); }
    bool ListFolder(const std::string& folder, const RestoreSet&, RestoreEntryList& entries) override {
        DriveItemList children;
        if (!m_drive.ListDirectory(folder, children, ListOptionsFor(folder), false)) {
            // Only a wrong key is reported as a bad pass phrase; any other
            // failure (the network, a missing folder) is a failure of the run.
            if (m_drive.m_nLastError == eDriveWrongKey)
                m_engine.Notify(eRestoreStatusNotificationEncryptionKeyNeeded, u"{passphrase:\"bad\"}");
            return false;
        }
        entries.reserve(children.size());
        for (const auto& child : children) entries.push_back(EntryOf(child));
        return true;
    }
    bool IsLayoutFile(const std::string& folder, const RestoreEntry& entry, const RestoreSet& set) const override {
        return CRestoreOnline::IsLayoutFile(folder, entry, set);
    }
    bool WalksBelowUnmadeFolders() const override { return false; }
    bool KeepsFoldedNamesApart() const override { return false; }

private:
    CRestoreOnline& m_engine;
    CGenericDrive& m_drive;
};

bool CRestoreOnline::EnumerateItem(CGenericDrive& drive, const std::string& remotePath, const std::string& destFolder,
                                   const DRIVEITEM& item, SetState& state) {
    CSource source(*this, drive);
    return WalkItem(source, remotePath, destFolder, EntryOf(item), state);
}

// --- processing ------------------------------------------------------------

bool CRestoreOnline::PrepareDrive(CGenericDrive& drive) {
    SetState state;
    const auto& items = m_pRestoreProfile->items;
    if (!items.empty() && !m_bStop) {
        // The first item's settings; every work item brings its own anyway.
        const auto word = m_pRestoreProfile->attributes.find(items.front());
        if (word != m_pRestoreProfile->attributes.end() &&
            static_cast<uint32_t>(word->second) != eBackupAttrMissing) {
            state.compressed = (word->second & eBackupAttrCompressed) != 0;
            state.namesInClear = (word->second & eBackupAttrUnencryptedFilenames) != 0;
            if (word->second & eBackupAttrEncrypted) {
                const std::string* phrase = FindPassphrase(items.front(), std::string());
                if (!phrase) {
                    Notify(eRestoreStatusNotificationEncryptionKeyNeeded, u"{}");
                    LOG_FAILURE_LINE();
                    return false;
                }
                const std::unique_ptr<SecretKey> key = UnwrapPassphraseKey(ANSIToUnicode(*phrase));
                if (!key) {
                    LOG_FAILURE_LINE();
                    return false;
                }
                std::memcpy(state.key.data(), key->bytes, state.key.size());
                state.hasKey = true;
            }
        }
    }
    ApplyBackupAttr(drive, state, false);
    return true;
}

void CRestoreOnline::ProcessingThread() {
    const int64_t started = platform::TickMs();
    WriteLog(StrFormat("CRestoreOnline.ProcessingThread id:%d created.", static_cast<int>(ThreadId())), 1);
    CRevertAtEnd revert;
    if (ImpersonateProcessUser(m_dwUserPid) != 0) {
        Fail(eEngineErrorWorkerThread, SOURCE_FILE, __LINE__);
        return;
    }
    std::unique_ptr<CGenericDrive> drive = MakeDrive(false);
    if (!drive || !PrepareDrive(*drive) || !SignIn(*drive)) {
        Fail(eEngineErrorWorkerThread, SOURCE_FILE, __LINE__);
        return;
    }
    ProcessQueue([&](BACKUPITEM* item) { ProcessItem(*drive, item); });
    WriteLog(StrFormat("CRestoreOnline.ProcessingThread id:%d finished in %llu ms", static_cast<int>(ThreadId()),
                       static_cast<unsigned long long>(platform::TickMs() - started)),
             1);
}

bool CRestoreOnline::ProcessItem(CGenericDrive& drive, BACKUPITEM* item) {
    const auto address = static_cast<unsigned>(reinterpret_cast<uintptr_t>(&drive));
    if (item->action == eActionNone) {
        m_queue.RemoveItem(item);
        return true;
    }
    WriteLog(StrFormat("Start ProcessItem, action:%i, pDrive=%x", item->action, address), 2);
    if (item->action == eActionRestoreFile && !DownloadItem(drive, item)) {
        CountFileError();
        if (m_nLogLevel > 0) LogMessage(eLogError, "ProcessItem failed, pDrive=%x", address);
    }
    WriteLog(StrFormat("End ProcessItem, action:%i, pDrive=%x", item->action, address), 2);
    m_queue.RemoveItem(item);
    return true;
}

bool CRestoreOnline::HasStoredLength(int fd, const BACKUPITEM& item) {
    // A file stored as it is must come back at the length the listing gave;
    // a compressed or encrypted one is checked by its stream's own end.
    if (item.compressed || item.hasKey || item.size < 0) return true;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (static_cast<int64_t>(st.st_size) == item.size) return true;
    LogMessage(eLogError, "Restored %s is %lld bytes long, the backup holds %lld", item.remotePath.c_str(),
               static_cast<long long>(st.st_size), static_cast<long long>(item.size));
    return false;
}

bool CRestoreOnline::DownloadInPlace(CGenericDrive& drive, const BACKUPITEM& item) {
    const std::string folder = GetParentPath(item.localPath);
    const std::string leaf = GetFileNameFromPath(item.localPath);
    const std::string shown = TargetPath(item.localPath);
    // The way to the file is opened without following links.
    localfs::UniqueFd dir = OpenTargetFolder(folder, false);
    if (!dir) {
        if (errno == ELOOP || errno == ENOTDIR)
            LogMessage(eLogWarning, "Not restored, a symbolic link or a file is where a folder goes: %s",
                       shown.c_str());
        return false;
    }
    // A FIFO, socket, device or folder in the target's place is not ours
    // to replace (opening a FIFO would block for ever).
    struct stat old {};
    const bool replaces = ::fstatat(dir.Get(), leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (replaces && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) {
        LogMessage(eLogWarning, "Not restored, the target is no regular file: %s", shown.c_str());
        return false;
    }
    // The download goes to a file beside the target that takes its place
    // only when complete: a cut-off download never carries the final name,
    // and a failed one leaves the old file as it was.
    // Noted in the record, so that the next restore removes what a cut-off
    // one left, and nothing else.
    localfs::PendingFile made;
    if (!made.Create(dir.Get(), leaf, m_pTempRecord.get(), true) || !made.Close()) return false;
    const std::string temp = made.TempName();
    // Named through the open folder, so no link on the way is followed.
    const std::string through = "/proc/self/fd/" + std::to_string(dir.Get()) + "/" + temp;
    bool ok = drive.DownloadFile(item.remotePath, through, false, false);
    if (ok) {
        localfs::UniqueFd done(::openat(dir.Get(), temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        ok = done.Valid() && HasStoredLength(done.Get(), item);
        if (ok) {
            // A file restored over another keeps its permission bits; a new
            // one gets what the user's mask gives new files.
            const mode_t mode = replaces && S_ISREG(old.st_mode) ? (old.st_mode & 07777) : (0666 & ~CurrentUmask());
            ::fchmod(done.Get(), mode);
            // The stored time, to the second. Both times are given: FAT and
            // exFAT through FUSE keep nothing of a change that leaves one out.
            struct timespec now {};
            ::clock_gettime(CLOCK_REALTIME, &now);
            const struct timespec times[2] = {now, {static_cast<time_t>(item.modifyTime), 0}};
            ok = ::futimens(done.Get(), times) == 0 && ::fsync(done.Get()) == 0;
        }
    }
    if (ok) ok = ::renameat(dir.Get(), temp.c_str(), dir.Get(), leaf.c_str()) == 0;
    if (ok) made.Committed();
    else made.Discard();
    if (ok && !localfs::RestampByName(dir.Get(), leaf, {static_cast<time_t>(item.modifyTime), 0}))
        LogMessage(eLogWarning, "Cannot give the restored file its stored time: %s", leaf.c_str());
    return ok;
}

bool CRestoreOnline::DownloadItem(CGenericDrive& drive, BACKUPITEM* item) {
    if (!item) return false;
    // Exactly the settings of the set the file was found in.
    drive.m_bCompress = item->compressed;
    drive.SetKey(item->hasKey ? item->key.data() : nullptr);
    drive.m_bUnencryptedNames = item->hasKey && item->namesInClear;
    {
        CCritSecLock lock(m_status.Lock());
        m_status.Fields().i64CurrentFileSize = item->size;
    }
    int64_t size = 0;
    int64_t time = 0;
    const std::string shown = TargetPath(item->localPath);
    const bool same = GetFileSizeAndTime(shown, size, time) && size == item->size &&
                      time >= int64_t{item->modifyTime} - kSameTimeSeconds &&
                      time <= int64_t{item->modifyTime} + kSameTimeSeconds;
    if (!same) {
        const bool downloaded = DownloadInPlace(drive, *item);
        drive.SetKey(nullptr);
        m_mapThreadProgress.Set(ThreadId(), 0);
        if (!downloaded) {
            LogMessage(eLogError, "Failed to download %s to %s", item->remotePath.c_str(), shown.c_str());
            LOG_FAILURE_LINE();
            return false;
        }
    }
    {
        CCritSecLock lock(m_status.Lock());
        ENGINESTATUS& f = m_status.Fields();
        f.strFileName = shown;
        f.strItemName = item->remotePath;
        f.i64TotalProgress += item->size;
    }
    // The host's answer is not read.
    StepProgress(std::nullopt, false);
    return true;
}

int CRestoreOnline::SendHideProgress(int code, unsigned lo, int hi, void* context) {
    auto* self = static_cast<CRestoreOnline*>(context);
    if (!self->WaitWhilePaused()) return -1;
    if (code == eDriveChunkNetworkFailed) {
        if (self->m_nLogLevel >= 1) LogMessage(eLogError, "ODS_TRANSFERERROR: %s failed at line %i.", SOURCE_FILE, __LINE__);
        return -1;
    }
    if (code != eDriveTransferPosition) return 0;
    return self->StepProgress(JoinDriveValue(lo, hi), true);
}
