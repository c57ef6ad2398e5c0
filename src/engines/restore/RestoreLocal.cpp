#include "engines/restore/RestoreLocal.h"

#include "engines/local/BackupLocal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include "core/Crypto.h"
#include "core/FailureLine.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "drives/BackupAttr.h"
#include "drives/LocalDrive.h"
#include "drives/LocalFolderTraits.h"
#include "engines/threads/Impersonation.h"
#include "platform/Format.h"
#include "platform/LongPath.h"
#include "platform/Time.h"
#include "platform/Token.h"

namespace {

constexpr int32_t kSourceMedia = 3;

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

bool CRestoreLocal::Start() {
    // Among the engine's own files: opened before a thread takes the user's identity.
    m_pBackupRecord = std::make_shared<localfs::TempRecord>(CBackupLocal::TempRecordPath());
    m_pBackupRecord->Open();
    return StartThreads(LocalProcessingThreadCount(), [this] { FeedingThread(); }, [this] { ProcessingThread(); });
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
    if (RefuseTargetInsideSource(m_pRestoreProfile->sourceLocation, destination)) return false;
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
        set.inKeyedSet = false;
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
            MakeTargetFolder(destination);
            RemoveLeftoverPartials(destination, {info.realname});
        }
        if (!EnumerateItem(drive, path, destination, info, state)) {
            LOG_FAILURE_LINE();
            return false;
        }
    }
    return true;
}

std::string CRestoreLocal::RestoredName(CLocalDrive& drive, const std::string& remotePath, const LOCALITEM& item,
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
    const std::string full = drive.GetFullPath(folder + "/" + kBackupAttrFileName);
    struct stat st {};
    if (full.empty() || platform::StatPath(full, &st, false) != 0 || !S_ISREG(st.st_mode)) return true;
    CLocalDrive reader;
    reader.SetRoot(drive.GetRoot());
    if (TakeSetWord(ReadLocalBackupAttr(folder, word, reader), word) != kBackupAttrOk) {
        LOG_FAILURE_LINE();
        return false;
    }
    return true;
}

bool CRestoreLocal::IsLayoutFile(const std::string& folder, const LOCALITEM& child, const SetState& state) {
    if (child.directory || state.root.empty()) return false;
    if (folder == state.root)
        return EqualsNoCase(child.name, kBackupAttrFileName) ||
               (state.inKeyedSet && !state.hasKey && EqualsNoCase(child.name, kIndexFileName));
    // A version folder lies beside "current" and names its run in "backup.version".
    return (state.word & eBackupAttrVersioned) && GetParentPath(folder) == state.root &&
           !EqualsNoCase(GetFileNameFromPath(folder), kCurrentFolderName) &&
           EqualsNoCase(child.name, kBackupVersionFileName);
}

bool CRestoreLocal::EnumerateItem(CLocalDrive& drive, const std::string& remotePath, const std::string& destFolder,
                                  const LOCALITEM& item, SetState& state) {
    if (!WaitWhilePaused()) return false;
    const std::string name = RestoredName(drive, remotePath, item, state);
    if (RefuseUnsafeName(name, remotePath)) return true;
    const std::string destination = destFolder + "/" + name;
    for (const std::string& exclude : m_pRestoreProfile->excludes)
        if (EqualsNoCase(exclude, remotePath)) return true;

    if (!item.directory) {
        BACKUPITEM work;
        work.localPath = destination;
        work.remotePath = remotePath;
        work.directory = false;
        work.size = item.filesize;
        work.action = eActionRestoreFile;
        work.compressed = state.compressed;
        work.hasKey = state.hasKey;
        work.key = state.key;
        return QueueRestoreFile(work);
    }

    // A folder that cannot be made is walked all the same: each file below
    // it is queued and fails on its own, counted and named, and nothing is
    // written through what stands in the folder's place.
    MakeTargetFolder(destination, false);
    // A folder holding its own word starts a set nested in this one, with
    // its own settings.
    const SetState outer = state;
    if (remotePath != state.root) {
        uint32_t word = eBackupAttrMissing;
        if (!ReadNestedWord(drive, remotePath, word)) {
            SkipUnreadableSet(remotePath);
            return true;
        }
        if (word != eBackupAttrMissing) {
            state.word = word;
            state.root = remotePath;
            state.inKeyedSet = outer.hasKey;
            state.compressed = (word & eBackupAttrCompressed) != 0;
            if (!(word & eBackupAttrEncrypted)) {
                state.hasKey = false;
                state.key.fill(0);
            } else if (!outer.hasKey) {
                // Nothing gives the key of a set found inside an unencrypted one.
                Notify(eRestoreStatusNotificationEncryptionKeyNeeded, u"{}");
                LOG_FAILURE_LINE();
                state = outer;
                return false;
            }
            Apply(drive, state);
        }
    }
    LocalItemList children;
    bool ok = drive.ListDirectory(remotePath, children);
    if (!ok) {
        // A key that fails the names' key check is the wrong pass phrase:
        // the host says so instead of leaving an empty restore unexplained.
        if (state.hasKey && drive.GetLastDriveError() == eLocalDriveWrongKey)
            Notify(eRestoreStatusNotificationEncryptionKeyNeeded, u"{}");
        LOG_FAILURE_LINE();
        if (state.root != outer.root) {
            // Only this nested set is lost; the rest of the restore goes on.
            SkipUnreadableSet(remotePath);
            state = outer;
            Apply(drive, state);
            return true;
        }
    }
    if (ok) {
        std::set<std::string> files;
        for (const LOCALITEM& child : children)
            if (!child.directory && !IsLayoutFile(remotePath, child, state)) files.insert(child.realname);
        RemoveLeftoverPartials(destination, files);
    }
    // Names a case-folding target takes for one, with the first entry that
    // took each.
    const bool foldsCase = ok && TargetFoldsCase();
    std::map<std::string, std::string> takenNames;
    for (auto child = children.begin(); ok && child != children.end(); ++child) {
        if (IsLayoutFile(remotePath, *child, state)) continue;
        if (foldsCase) {
            const std::string childPath = remotePath + "/" + child->name;
            const auto taken =
                takenNames.emplace(localfs::FoldedName(RestoredName(drive, childPath, *child, state)), childPath);
            if (!taken.second) {
                LeaveOutCaseCollision(remotePath + "/" + child->name, taken.first->second);
                continue;
            }
        }
        if (!EnumerateItem(drive, remotePath + "/" + child->name, destination, *child, state)) {
            LOG_FAILURE_LINE();
            ok = false;
        }
    }
    if (state.root != outer.root) {
        state = outer;
        Apply(drive, state);
    }
    return ok;
}

// --- processing ------------------------------------------------------------

void CRestoreLocal::ProcessingThread() {
    const int64_t started = platform::TickMs();
    WriteLog(StrFormat("CRestoreLocal.ProcessingThread id:%d created.", static_cast<int>(ThreadId())), 1);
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
    localfs::KeptFolder target;
    ProcessQueue([&](BACKUPITEM* item) { ProcessItem(drive, item, target); });
    if (!drive.FlushRestoredFileSystems()) Fail(eEngineErrorFlush, SOURCE_FILE, __LINE__);
    WriteLog(StrFormat("CRestoreLocal.ProcessingThread id:%d finished in %llu ms", static_cast<int>(ThreadId()),
                       static_cast<unsigned long long>(platform::TickMs() - started)),
             1);
}

bool CRestoreLocal::ProcessItem(CLocalDrive& drive, BACKUPITEM* item, localfs::KeptFolder& target) {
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
        // The way to the file is opened without following links.
        const localfs::UniqueFd folder = OpenTargetFolder(GetParentPath(item->localPath), false, &target);
        if (!folder && (errno == ELOOP || errno == ENOTDIR))
            LogMessage(eLogWarning, "Not restored, a symbolic link or a file is where a folder goes: %s",
                       item->localPath.c_str());
        const bool copied = folder && drive.GetFileAt(item->remotePath, folder.Get(),
                                                      GetFileNameFromPath(item->localPath), item->localPath);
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
    const int64_t value = JoinDriveValue(lo, hi);
    std::u16string json;
    bool inconsistent = false;
    bool raised = false;
    {
        CCritSecLock lock(self->m_status.Lock());
        ENGINESTATUS& f = self->m_status.Fields();
        f.i64CurrentFilePosition = value;
        if (f.i64TotalSize <= 0 || !self->m_bFeedingDone) return 0;
        self->m_mapThreadProgress.Set(ThreadId(), value);
        const double done = static_cast<double>(self->m_mapThreadProgress.GetTotal() + f.i64TotalProgress);
        const auto p = static_cast<int32_t>(done / static_cast<double>(f.i64TotalSize + 1) * 99);
        inconsistent = p < f.iProgress;
        if (p >= 1 && p <= 99 && p > f.iProgress) {
            f.iProgress = p;
            raised = true;
            if (SerializeProgressStatus(&f, json) != 0) return -1;
        }
    }
    // The log and the host are reached without the status lock held.
    if (inconsistent) self->WriteLog("Inconsistent progress detected and will not be updated.", 1);
    if (!raised) return 0;
    // The host is asked without the status lock held.
    return self->Notify(eRestoreStatusNotificationProgress, json) == kStatusCallbackContinue ? 0 : -1;
}
