#include "engines/restore/RestoreLocal.h"

#include "engines/local/BackupLocal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/CompressionPool.h"
#include "core/Crypto.h"
#include "core/FailureLine.h"
#include "core/Log.h"
#include "core/ParallelInflatedStream.h"
#include "core/Utils.h"
#include "drives/BackupAttr.h"
#include "drives/LocalDrive.h"
#include "drives/LocalFolderTraits.h"
#include "drives/LocalWriteOut.h"
#include "engines/threads/Impersonation.h"
#include "platform/Format.h"
#include "platform/LongPath.h"
#include "platform/Time.h"
#include "platform/Token.h"

namespace {

constexpr int32_t kSourceMedia = 3;
// How often the restored files' file system is flushed while the run goes on.
constexpr std::chrono::milliseconds kWriteOutStep{100};

// "/" followed by the item, unless it starts with one already.
std::string Rooted(const std::string& item) { return !item.empty() && item.front() == '/' ? item : "/" + item; }

// A set made on a system of drive letters holds a drive ("C:") at its top.
bool IsDriveLetterName(const std::string& name) {
    return name.size() == 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

}  // namespace

CRestoreLocal::~CRestoreLocal() {
    m_bStop = true;
    m_queue.Close();
    CRestoreEngine::Uninit();
}

std::unique_ptr<CCompressionPool> CRestoreLocal::MakePoolAsUser(int threads) const {
    // The walk opens and reads stored files on the pool's threads: made
    // under the user's identity, they keep it, as the walk and the workers
    // do. Without it there is no pool, and the walk looks at each file itself.
    std::optional<platform::CUserToken> user;
    if (GetProcessUserToken(m_dwUserPid, &user) != 0 || !user) return nullptr;
    const platform::CScopedSelfIdentity own;
    const platform::CScopedImpersonation as(*user);
    if (as.Result() != 0) return nullptr;
    return std::make_unique<CCompressionPool>(threads);
}

bool CRestoreLocal::Start() {
    // Among the engine's own files: opened before a thread takes the user's identity.
    m_pBackupRecord = std::make_shared<localfs::TempRecord>(CBackupLocal::TempRecordPath());
    m_pBackupRecord->Open();
    const int threads = LocalProcessingThreadCount();
    const int poolThreads = std::max(threads, CCompressionPool::UsableCores());
    if (CParallelInflatedStream::Worthwhile(poolThreads)) m_pInflatePool = MakePoolAsUser(poolThreads);
    m_pWriteOut = std::make_unique<localfs::BackgroundWriteOut>(
        m_pRestoreProfile ? m_pRestoreProfile->destinationLocation : std::string(), kWriteOutStep);
    return StartThreads(threads, [this] { FeedingThread(); }, [this] { ProcessingThread(); });
}

// --- feeding ---------------------------------------------------------------

void CRestoreLocal::FeedingThread() {
    const int64_t started = platform::TickMs();
    WriteLog(StrFormat("CRestoreLocal.FeedingThread created id=%d", static_cast<int>(ThreadId())), 1);
    CRevertAtEnd revert;
    if (ImpersonateProcessUser(m_dwUserPid) != 0) {
        Fail(eEngineErrorInit, SOURCE_FILE, __LINE__);
        return;
    }
    CLocalDrive drive;
    if (!InitLocalDrive(drive)) {
        Fail(eEngineErrorInit, SOURCE_FILE, __LINE__);
        return;
    }
    // Names that cannot be restored reach the walk, which counts them.
    drive.SetKeepsRefusedNames(true);
    // The walk looks at the entries of large stored folders on the pool:
    // the workers wait on it while it does.
    drive.SetCompressionPool(m_pInflatePool.get());
    if (!AddItems(drive)) {
        Fail(eEngineErrorInit, SOURCE_FILE, __LINE__);
        return;
    }
    m_bFeedingDone = true;
    WriteLog(StrFormat("CRestoreLocal.FeedingThread id=%d finished in %llu ms", static_cast<int>(ThreadId()),
                       static_cast<unsigned long long>(platform::TickMs() - started)),
             1);
}

bool CRestoreLocal::InitLocalDrive(CLocalDrive& drive) {
    const std::string& source = m_pRestoreProfile->sourceLocation;
    struct stat st {};
    if (m_pRestoreProfile->media != kSourceMedia || source.size() < 2 || source.back() == '/' ||
        source.find('\0') != std::string::npos || ::stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        LOG_FAILURE_LINE();
        return false;
    }
    drive.SetRoot(source);
    drive.SetCallback(&CRestoreLocal::SendHideProgress, this);
    drive.SetTempRecord(m_pTempRecord);
    // What a cut-off backup copy left in the set is no file of it.
    drive.SetHiddenRecord(m_pBackupRecord);
    drive.SetNamedTempFiles(m_bNamedTempFiles);
    drive.SetWalksFolders(true);
    // The first item with a word sets the drive up; every work item then
    // brings its own settings.
    for (const std::string& item : m_pRestoreProfile->items) {
        const auto word = m_pRestoreProfile->attributes.find(item);
        if (word == m_pRestoreProfile->attributes.end()) continue;
        drive.SetCompress((word->second & eBackupAttrCompressed) != 0);
        if (!(word->second & eBackupAttrEncrypted)) return true;
        const auto phrase = m_pRestoreProfile->passphrases.find(item);
        if (phrase == m_pRestoreProfile->passphrases.end()) continue;
        const std::unique_ptr<SecretKey> key = UnwrapPassphraseKey(ANSIToUnicode(phrase->second));
        if (!key) {
            LOG_FAILURE_LINE();
            return false;
        }
        drive.SetKey(key->bytes);
        return true;
    }
    return true;
}

void CRestoreLocal::Apply(CLocalDrive& drive, const SetState& state) {
    drive.SetCompress(state.compressed);
    drive.SetKey(state.hasKey ? state.key.data() : nullptr);
}

bool CRestoreLocal::TakeItemKey(const std::string& item, const std::string& setRoot, SetState& state) {
    const std::string* phrase = FindPassphrase(item, setRoot);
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
    return true;
}

bool CRestoreLocal::AddItems(CLocalDrive& drive) {
    const std::string& destination = m_pRestoreProfile->destinationLocation;
    // No destination would put the files below the file system's root.
    if (destination.empty() || destination.front() != '/' || destination.find('\0') != std::string::npos) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (RefuseTargetInsideSource(m_pRestoreProfile->sourceLocation, destination) || !OpenTarget()) return false;
    SetState state;
    state.compressed = drive.GetCompress();
    // The words of the sets above a picked folder, read with no set's settings.
    CLocalDrive reader;
    reader.SetRoot(m_pRestoreProfile->sourceLocation);
    const auto readWord = [&reader](const std::string& folder, uint32_t& word) {
        return ReadLocalBackupAttr(folder, word, reader);
    };
    for (const std::string& item : m_pRestoreProfile->items) {
        const std::string path = Rooted(item);
        SetState set = state;
        set.inIndexedSet = false;
        if (!CRestoreEngine::FindSetOfItem(item, path, readWord, set.word, set.root)) return false;
        if (set.word != eBackupAttrMissing) {
            set.compressed = (set.word & eBackupAttrCompressed) != 0;
            set.hasKey = false;
            set.key.fill(0);
            if ((set.word & eBackupAttrEncrypted) && !TakeItemKey(item, set.root, set)) return false;
        }
        state = set;
        Apply(drive, state);

        LOCALITEM info;
        if (!drive.GetItemInfo(path, info)) {
            LOG_FAILURE_LINE();
            return false;
        }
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

std::string CRestoreLocal::RestoredName(CLocalDrive& drive, const std::string& remotePath, const RestoreEntry& item,
                                        const SetState& state) {
    // Any other name, a ":" in it or not, comes back as stored.
    if (!item.directory || state.root.empty() || !IsDriveLetterName(item.realname)) return item.realname;
    const std::string parent = GetParentPath(remotePath);
    const bool top = parent == state.root || ((state.word & eBackupAttrVersioned) && GetParentPath(parent) == state.root &&
                                              EqualsNoCase(GetFileNameFromPath(parent), kCurrentFolderName));
    if (!top) return item.realname;
    const std::string folder = item.realname.substr(0, 1);
    // "C:" becomes the folder "C" only where no "C" of its own lies beside it.
    LocalItemList siblings;
    if (!drive.ListDirectory(parent, siblings)) return item.realname;
    for (const LOCALITEM& sibling : siblings)
        if (sibling.realname == folder) return item.realname;
    return folder;
}

bool CRestoreLocal::ReadNestedWord(CLocalDrive& drive, const std::string& folder, uint32_t& word) {
    word = eBackupAttrMissing;
    // Most folders hold no set: only a word that is there is read.
    if (!drive.HoldsRegularFile(folder + "/" + kBackupAttrFileName)) return true;
    CLocalDrive reader;
    reader.SetRoot(drive.GetRoot());
    if (TakeSetWord(ReadLocalBackupAttr(folder, word, reader), word) != kBackupAttrOk) {
        LOG_FAILURE_LINE();
        return false;
    }
    return true;
}

bool CRestoreLocal::IsLayoutFile(const std::string& folder, const RestoreEntry& child, const SetState& state) {
    if (child.directory || state.root.empty()) return false;
    if (folder == state.root)
        return EqualsNoCase(child.name, kBackupAttrFileName) ||
               (state.inIndexedSet && !state.hasKey && EqualsNoCase(child.name, kIndexFileName));
    // A version folder lies beside "current" and names its run in "backup.version".
    return (state.word & eBackupAttrVersioned) && GetParentPath(folder) == state.root &&
           !EqualsNoCase(GetFileNameFromPath(folder), kCurrentFolderName) &&
           EqualsNoCase(child.name, kBackupVersionFileName);
}

bool CRestoreLocal::EnterNestedSet(CLocalDrive& drive, const std::string& folder, uint32_t word,
                                   const SetState& outer, SetState& state) {
    state.word = word;
    state.root = folder;
    state.inIndexedSet = outer.hasKey;
    state.compressed = (word & eBackupAttrCompressed) != 0;
    if (!(word & eBackupAttrEncrypted)) {
        state.hasKey = false;
        state.key.fill(0);
    } else if (!outer.hasKey) {
        // Nothing gives the key of a set found inside an unencrypted one.
        Notify(eRestoreStatusNotificationEncryptionKeyNeeded, u"{}");
        LOG_FAILURE_LINE();
        return false;
    }
    Apply(drive, state);
    return true;
}

// The backup as the walk reads it: through the feeding thread's drive.
class CRestoreLocal::CSource final : public IRestoreSource {
public:
    CSource(CRestoreLocal& engine, CLocalDrive& drive) : m_engine(engine), m_drive(drive) {}

    std::string RestoredName(const std::string& path, const RestoreEntry& entry, const RestoreSet& set) override {
        return CRestoreLocal::RestoredName(m_drive, path, entry, set);
    }
    bool ReadNestedWord(const std::string& folder, uint32_t& word) override {
        return m_engine.ReadNestedWord(m_drive, folder, word);
    }
    bool EnterNestedSet(const std::string& folder, uint32_t word, const RestoreSet& outer, RestoreSet& set) override {
        return m_engine.EnterNestedSet(m_drive, folder, word, outer, set);
    }
    void Apply(const RestoreSet& set) override { CRestoreLocal::Apply(m_drive, set); }
    bool ListFolder(const std::string& folder, const RestoreSet& set, RestoreEntryList& entries) override {
        LocalItemList children;
        if (!m_drive.ListDirectory(folder, children)) {
            // A key that fails the names' key check is the wrong pass phrase:
            // the host says so instead of leaving an empty restore unexplained.
            if (set.hasKey && m_drive.GetLastDriveError() == eLocalDriveWrongKey)
                m_engine.Notify(eRestoreStatusNotificationEncryptionKeyNeeded, u"{}");
            return false;
        }
        entries.reserve(children.size());
        for (const LOCALITEM& child : children) entries.push_back(EntryOfListing(child));
        return true;
    }
    int LeftOutOfListing() const override { return m_drive.LeftOutOfLastListing(); }
    void ListAhead(std::vector<std::string> folders) override { m_drive.ListAhead(std::move(folders)); }
    bool IsLayoutFile(const std::string& folder, const RestoreEntry& entry, const RestoreSet& set) const override {
        return CRestoreLocal::IsLayoutFile(folder, entry, set);
    }
    // A folder that cannot be made is walked all the same: each file below
    // it is queued and fails on its own, counted and named.
    bool WalksBelowUnmadeFolders() const override { return true; }
    bool KeepsFoldedNamesApart() const override { return true; }

private:
    CRestoreLocal& m_engine;
    CLocalDrive& m_drive;
};

bool CRestoreLocal::EnumerateItem(CLocalDrive& drive, const std::string& remotePath, const std::string& destFolder,
                                  const LOCALITEM& item, SetState& state) {
    CSource source(*this, drive);
    return WalkItem(source, remotePath, destFolder, EntryOfListing(item), state);
}

// --- processing ------------------------------------------------------------

void CRestoreLocal::ProcessingThread() {
    const int64_t started = platform::TickMs();
    WriteLog(StrFormat("CRestoreLocal.ProcessingThread id:%d created.", static_cast<int>(ThreadId())), 1);
    // However a worker ends, the run's write-out ends with it.
    struct StopWriteOut {
        localfs::BackgroundWriteOut& writeOut;
        ~StopWriteOut() { writeOut.Stop(); }
    } const stopWriteOut{*m_pWriteOut};
    CRevertAtEnd revert;
    if (ImpersonateProcessUser(m_dwUserPid) != 0) {
        Fail(eEngineErrorWorkerThread, SOURCE_FILE, __LINE__);
        return;
    }
    CLocalDrive drive;
    if (!InitLocalDrive(drive)) {
        Fail(eEngineErrorWorkerThread, SOURCE_FILE, __LINE__);
        return;
    }
    // The restored files are flushed together once the worker is done, before
    // Ended says they are restored.
    drive.SetFlushEachFile(false);
    drive.SetCompressionPool(m_pInflatePool.get());
    localfs::FolderWalker target;
    ProcessQueueInRuns([&](std::vector<BACKUPITEM*>& run) { ProcessRun(drive, run, target); }, kRunFiles);
    m_pWriteOut->Stop();
    if (!drive.FlushRestoredFileSystems()) Fail(eEngineErrorFlush, SOURCE_FILE, __LINE__);
    WriteLog(StrFormat("CRestoreLocal.ProcessingThread id:%d finished in %llu ms", static_cast<int>(ThreadId()),
                       static_cast<unsigned long long>(platform::TickMs() - started)),
             1);
}

void CRestoreLocal::ProcessRun(CLocalDrive& drive, std::vector<BACKUPITEM*>& run, localfs::FolderWalker& target) {
    // The target folder of the run's files, opened for its first file: one
    // lookup of the way for the whole run.
    localfs::UniqueFd folder;
    int folderError = 0;
    bool opened = false;
    drive.BeginRun();
    for (BACKUPITEM* item : run) {
        // What is left of a run once the restore stops is not restored.
        if (m_bStop) {
            m_queue.RemoveItem(item);
            continue;
        }
        if (!opened && item->action == eActionRestoreFile) {
            folder = OpenTargetFolder(GetParentPath(item->localPath), false, &target);
            folderError = folder ? 0 : errno;
            opened = true;
        }
        ProcessItem(drive, item, folder, folderError);
    }
    drive.EndRun();
}

bool CRestoreLocal::ProcessItem(CLocalDrive& drive, BACKUPITEM* item, const localfs::UniqueFd& folder,
                                int folderError) {
    const auto address = static_cast<unsigned>(reinterpret_cast<uintptr_t>(&drive));
    if (item->action == eActionNone) {
        m_queue.RemoveItem(item);
        return true;
    }
    WriteLog(StrFormat("Start ProcessItem, action:%i, pLocalDrive=%x", item->action, address), 2);
    if (item->action == eActionRestoreFile) {
        // Exactly the settings of the set the file was found in.
        drive.SetCompress(item->compressed);
        drive.SetKey(item->hasKey ? item->key.data() : nullptr);
        {
            CCritSecLock lock(m_status.Lock());
            m_status.Fields().i64CurrentFileSize = item->size;
        }
        // The way to the file was opened without following links.
        const std::string shown = TargetPath(item->localPath);
        if (!folder && (folderError == ELOOP || folderError == ENOTDIR))
            LogMessage(eLogWarning, "Not restored, a symbolic link or a file is where a folder goes: %s",
                       shown.c_str());
        const bool copied =
            folder && drive.GetFileAt(item->remotePath, folder.Get(), GetFileNameFromPath(item->localPath), shown);
        {
            CCritSecLock lock(m_status.Lock());
            if (copied) m_status.Fields().i64TotalProgress += item->size;
            m_mapThreadProgress.Set(ThreadId(), 0);
            if (!copied) ++m_status.Fields().iFilesErrors;
        }
        drive.SetKey(nullptr);
        if (!copied) {
            LOG_FAILURE_LINE();
            WriteLog(StrFormat("ProcessItem failed, pLocalDrive=%x", address), 1);
        }
    }
    WriteLog(StrFormat("End ProcessItem, action:%i, pLocalDrive=%x", item->action, address), 2);
    m_queue.RemoveItem(item);
    return true;
}

int CRestoreLocal::SendHideProgress(int code, unsigned lo, int hi, void* context) {
    auto* self = static_cast<CRestoreLocal*>(context);
    if (!self->WaitWhilePaused()) return -1;
    if (code != eLocalDrivePosition) return 0;
    return self->StepProgress(JoinDriveValue(lo, hi), true);
}
