// The walk of a profile's sources against what the cloud destination holds:
// each source's top-level entry, the comparison of each file with its remote
// entry, the missing-source report, and in sync mode the removal of remote
// entries that have no local counterpart.
//
// Sync never removes because a read failed: an unreadable local folder and
// a missing source remove nothing.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/FailureLine.h"
#include "core/Log.h"
#include "drives/LocalFolderTraits.h"
#include "core/Utils.h"
#include "drives/BackupLayout.h"
#include "drives/GenericDrive.h"
#include "engines/local/BackupLocal.h"
#include "engines/online/OnlineEngine.h"
#include "engines/online/OnlineRules.h"
#include "engines/devices/DeviceNotificationMgr.h"
#include "platform/Format.h"
#include "platform/Text.h"
#include "records/BackupProfile.h"

namespace {

constexpr int kNotifySourceMissing = 6;
constexpr int kHostContinue = 3;
constexpr int kHostSkip = 4;
constexpr int64_t kResumableSize = 0x80000;
constexpr char kIncomplete[] = ".incomplete";
constexpr size_t kIncompleteLength = sizeof(kIncomplete) - 1;

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The name without a ".incomplete" ending, or empty when it has none.
std::string WithoutIncomplete(const std::string& name) {
    if (!EndsWithNoCase(name, kIncomplete)) return {};
    return name.substr(0, name.size() - kIncompleteLength);
}


}  // namespace

uint32_t CBackupOnlineEngine::RootListingRetryMs(int driveError) {
    if (driveError == eDriveNetwork) return 60000;
    if (driveError == -7 || driveError == -8) return 900000;
    return 3600000;
}

bool CBackupOnlineEngine::WaitWhilePausedOrStop() {
    while (m_bPaused && !m_bStop) SleepMs(100);
    return !m_bStop;
}

bool CBackupOnlineEngine::IsExcluded(const std::string& localPath) const {
    const BACKUPPROFILE& p = *m_pBackupProfile;
    // Local names are case-sensitive: an exclusion names one path exactly.
    for (const std::string& exclude : p.excludes)
        if (exclude == localPath) return true;
    return BACKUPPROFILE::IsFilteredOut(localPath, p);
}

void CBackupOnlineEngine::ReportWalkProgress() {
    if (!m_sizeCalculator.IsDone() && !m_bFeedingDone) return;
    int32_t percent = 0;
    {
        CCritSecLock lock(m_status.Lock());
        const ENGINESTATUS& f = m_status.Fields();
        if (f.i64TotalSize <= 0) return;
        percent = static_cast<int32_t>(static_cast<double>(f.i64TotalProgress) / static_cast<double>(f.i64TotalSize) *
                                       99.0);
    }
    if (percent < 1) return;
    RaiseProgress(std::min(percent, 99));
    SendProgressNotification();
}

// --- the whole walk ---

bool CBackupOnlineEngine::ReindexBackup(const std::string* path) {
    const BACKUPPROFILE& p = *m_pBackupProfile;
    if (!IsContinuousRun()) {
        {
            CCritSecLock lock(m_status.Lock());
            m_status.Fields().eProcessingStatus = eProcessingSnapshots;
        }
        CreateBackupSnapshots();
        CCritSecLock lock(m_status.Lock());
        m_status.Fields().eProcessingStatus = 0;
    } else if (ImpersonateUser() != 0) {
        LOG_FAILURE_LINE();
        return false;
    }
    {
        CCritSecLock lock(m_status.Lock());
        m_status.Fields().eProcessingStatus = eProcessingBeforeScan;
    }
    DriveItemList root;
    while (!ListRemotePath(m_strBackupRoot, root, nullptr)) {
        if (!IsContinuousRun()) {
            LOG_FAILURE_LINE();
            return false;
        }
        WriteLog(StrFormat("ReindexBackup failed, line %i", __LINE__), 0);
        if (m_bStop) {
            root.clear();
            break;
        }
        const int error = m_pFeedingDrive ? m_pFeedingDrive->GetLastDriveError() : eDriveNetwork;
        if (error == eDriveNotFound) {
            FailRun(109);
            LOG_FAILURE_LINE();
            return false;
        }
        if (WaitStop(RootListingRetryMs(error)) || m_bStop) {
            LOG_FAILURE_LINE();
            return false;
        }
    }
    if (!root.empty()) {
        CCritSecLock lock(m_status.Lock());
        m_status.Fields().eProcessingStatus = eProcessingDestinationHasEntries;
    }
    if (p.syncMode && SyncRootFolder(m_strBackupRoot, root) != 0)
        ValidateCachePath(path ? *path : std::string(), m_strBackupRoot);

    int folderCounter = 1;
    int fileCounter = 1;
    bool changed = false;
    // A re-pass walks only the sources missing in the pass before, so that
    // nothing is counted, queued or registered twice.
    std::set<std::string> only;
    for (int pass = 0;;) {
        std::vector<std::vector<std::string>> missing;
        for (const std::string& source : p.sourceItems) {
            if (m_bStop) break;
            if (path && source != *path) continue;
            if (pass > 0 && !only.count(source)) continue;
            // A mount point left behind by an unplugged device is no source:
            // walked, it would look empty and sync would clear its copy.
            if (!PathExists(source) || !IsProfilePathAvailable(source)) {
                {
                    CCritSecLock lock(m_status.Lock());
                    ++m_status.Fields().iFilesAutoSkip;
                }
                missing.push_back(MissingSourceEntry(source));
                WriteLog("ReindexBackup item does not exists and was skipped", 0);
                continue;
            }
            const std::string topLevel = p.completedItems.count(source) ? std::string() : source;
            if (!topLevel.empty()) RegisterTopLevelItem(topLevel);
            if (m_pendingPaths.Contains(source)) continue;
            const bool isFolder = PathExistsAs(source, true);
            const std::string name = SourceEntryName(source, isFolder, p);
            const DRIVEITEM* listed = nullptr;
            const std::string lowerName = Lower(name);
            // The entry of this very spelling first, else one equal but for case.
            for (const DRIVEITEM& e : root) {
                if (e.realname == name) {
                    listed = &e;
                    break;
                }
                if (!listed && Lower(e.realname) == lowerName) listed = &e;
            }
            std::string remoteName = name;
            if (p.compressed && !isFolder) remoteName += ".gz";
            if (listed && !(p.encrypted && !p.unencryptedFileNames)) remoteName = listed->name;
            if (p.encrypted) {
                if (!p.unencryptedFileNames) {
                    remoteName = AllocateStoredName(name, isFolder, root, isFolder ? &folderCounter : &fileCounter);
                    if (remoteName.empty()) {
                        LOG_FAILURE_LINE();
                        return false;
                    }
                }
                const std::string stripped = WithoutIncomplete(remoteName);
                if (!stripped.empty()) {
                    remoteName = stripped;
                    listed = nullptr;
                }
            }
            int32_t count = 0;
            if (!ReindexBackupRecursive(source, m_strBackupRoot, remoteName, topLevel, listed, true, nullptr, changed,
                                        count)) {
                if (IsContinuousRun()) {
                    WriteLog(StrFormat("ReindexBackupRecursive failed, line %i", __LINE__), 0);
                    continue;
                }
                LOG_FAILURE_LINE();
                return false;
            }
            if (!topLevel.empty()) AddTopLevelItems(topLevel, count);
            if (!listed || changed) ValidateCachePath(source, m_strBackupRoot);
        }
        bool again = !missing.empty();
        if (again) {
            if (m_pServer) {
                const std::u16string wide = platform::Utf8ToUtf16Lenient(CBackupLocal::MissingSourceReport(missing));
                const int answer = m_pServer->SendBackupStatus(kNotifySourceMissing, p.uniqueId, wide);
                if (answer == kHostSkip) {
                    LogInfo("[i] Skip missing sources");
                    again = false;
                } else if (answer == kHostContinue) {
                    LogInfo("[i] Continue after response for missing sources");
                } else {
                    LogMessage(eLogError, "[e] Notification action incorrect for sourceMissing");
                }
            } else {
                again = false;
            }
        }
        ++pass;
        if (pass == 3) LogInfo("[i] Source Missing retries reach out(3)");
        if (!again || pass > 3 || m_bStop) return true;
        only.clear();
        for (const auto& e : missing) only.insert(e[0]);
    }
}

// --- one item ---

bool CBackupOnlineEngine::ReindexBackupRecursive(const std::string& localPath, const std::string& remoteParent,
                                                 const std::string& remoteName, const std::string& topLevel,
                                                 const DRIVEITEM* listed, bool listChildren,
                                                 const LOCALDIRITEM* entry, bool& changed, int32_t& count) {
    if (!WaitWhilePausedOrStop() || !m_pBackupProfile) return false;
    const BACKUPPROFILE& p = *m_pBackupProfile;
    const std::string remotePath = remoteParent + "/" + remoteName;
    if (IsExcluded(localPath)) {
        if (p.syncMode && listed) {
            BACKUPITEM item;
            SetItemQueueData(localPath, &item, entry);
            item.action = PathExistsAs(localPath, true) ? eActionRemoveDirectory : eActionRemoveFile;
            item.remotePath = remotePath;
            item.localPath = localPath;
            m_queue.AddItem(item);
        }
        return true;
    }
    if (Lower(GetFileNameFromPath(localPath)) == ".htaccess") return true;

    BACKUPITEM item;
    SetItemQueueData(localPath, &item, entry);
    item.localPath = localPath;
    if (!item.directory) {
        if (!item.rescan) {
            CCritSecLock lock(m_status.Lock());
            ++m_status.Fields().i64FilesRemaining;
        }
        RefreshLogTotals();
        const bool plain = !p.compressed && !p.encrypted;
        if (listed) {
            const int64_t t = item.modifyTime != 0 ? item.modifyTime : GetFileModifiedTime(localPath);
            // The services stamp an upload with their own clock: a newer
            // remote time is the same time.
            const bool sameTime = static_cast<int64_t>(listed->modifytime) >= t - 2;
            const bool unchanged = plain ? (item.size == listed->filesize && sameTime) : sameTime;
            if (unchanged) {
                {
                    CCritSecLock lock(m_status.Lock());
                    m_status.Fields().i64TotalProgress += item.size;
                }
                ReportWalkProgress();
                return true;
            }
        }
        item.remotePath = remotePath;
        bool resumable = false;
        if (!listed && plain && item.size >= kResumableSize && listChildren && m_pFeedingDrive) {
            DRIVEITEM partial;
            if (m_pFeedingDrive->GetItemInfo(remotePath + kIncomplete, 2, partial, false, false) &&
                partial.filesize <= item.size) {
                const int64_t local = GetFileModifiedTime(localPath);
                resumable = partial.modifytime >= local - 2 && partial.modifytime <= local + 2;
                if (resumable) item.removalSize = partial.filesize;
            }
        }
        if (resumable) {
            item.action = eActionPartialUpload;
            item.replacesCopy = false;
            WriteLog(StrFormat("Resuming file at %u", static_cast<unsigned>(item.removalSize & 0xffffffffu)), 0);
        } else {
            WriteLog("Modified file found", 0);
            if (listed && plain) {
                item.action = eActionPatchFile;
                item.replacesCopy = true;
            } else {
                item.action = eActionUploadFile;
                item.replacesCopy = listed != nullptr;
                if (!listed) item.newRemotePath = remotePath;
            }
        }
        if (!topLevel.empty()) {
            item.topLevelItem = topLevel;
            ++count;
        }
        m_queue.AddItem(item);
        changed = true;
        return true;
    }

    // A folder.
    const std::string remoteFolder = remotePath;
    if (p.encrypted && !listed) {
        BACKUPITEM create = item;
        create.action = eActionCreateEncryptedDirectory;
        create.remotePath = remoteFolder;
        m_queue.AddItem(create);
    }
    DriveItemList listing;
    bool folderChanged = false;
    if (listChildren) {
        if (!ListRemotePath(remoteFolder, listing, nullptr)) {
            if (m_bStop) return false;
            // A failed folder: nothing in it is removed or sent again on its
            // account, and its files count as failed.
            const int32_t files = CountLocalFiles(localPath);
            WriteLog("[Sync]Folder cannot be listed at the destination, nothing sent or removed: " + remoteFolder, 0);
            LogMessage(eLogError, "The destination's listing of %s failed; its %d files count as failed",
                       remoteFolder.c_str(), static_cast<int>(files));
            {
                CCritSecLock lock(m_status.Lock());
                m_status.Fields().iFilesErrors += files;
            }
            return true;
        }
        if (p.syncMode) {
            bool removed = false;
            if (!SyncFolder(remoteFolder, localPath, listing, m_bUseSnapshots, removed)) {
                LOG_FAILURE_LINE();
                return false;
            }
            folderChanged = removed;
        }
    }
    std::vector<LOCALDIRITEM> children;
    bool snapshots = m_bUseSnapshots;
    bool readable = true;
    if (!EnumerateDirItems(localPath, &snapshots, children, &readable)) return false;
    if (!snapshots) m_bUseSnapshots = false;

    // The destination and the caches match names without regard to case:
    // of local names equal but for case one keeps the entry, and a listed
    // entry of another spelling is taken only as that one renamed in case.
    // A left-out child claims no name: it only takes its own stored entry
    // away in sync mode, before the others are sent, and a stored entry of
    // its exact spelling is no other child's renamed in case.
    std::set<std::string> leftOut;
    for (const LOCALDIRITEM& child : children)
        if (IsExcluded(localPath + "/" + child.strName)) leftOut.insert(child.strName);
    std::map<std::string, const DRIVEITEM*> byName;
    std::map<std::string, const DRIVEITEM*> exact;
    for (const DRIVEITEM& e : listing) {
        exact.emplace(e.realname, &e);
        if (!leftOut.count(e.realname)) byName[Lower(e.realname)] = &e;
    }
    // Folded name -> the local name that keeps it: the one whose spelling
    // is stored, else the first in byte order.
    std::map<std::string, std::string> keeper;
    std::vector<std::string> names;
    for (const LOCALDIRITEM& child : children) {
        if (leftOut.count(child.strName) || Lower(child.strName) == ".htaccess") continue;
        names.push_back(child.strName);
        if (listChildren && exact.count(child.strName))
            keeper.emplace(localfs::FoldedName(child.strName), child.strName);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) keeper.emplace(localfs::FoldedName(name), name);
    std::vector<const LOCALDIRITEM*> order;
    order.reserve(children.size());
    for (const LOCALDIRITEM& child : children)
        if (leftOut.count(child.strName)) order.push_back(&child);
    for (const LOCALDIRITEM& child : children)
        if (!leftOut.count(child.strName)) order.push_back(&child);
    int folderCounter = 1;
    int fileCounter = 1;
    for (const LOCALDIRITEM* at : order) {
        const LOCALDIRITEM& child = *at;
        const std::string childPath = localPath + "/" + child.strName;
        const std::string lower = Lower(child.strName);
        const bool excluded = leftOut.count(child.strName) != 0;
        const auto kept = excluded ? keeper.end() : keeper.find(localfs::FoldedName(child.strName));
        if (kept != keeper.end() && kept->second != child.strName) {
            FailCaseTwin(childPath, child.bDirectory, kept->second);
            continue;
        }
        const DRIVEITEM* listedChild = nullptr;
        if (listChildren) {
            const auto same = exact.find(child.strName);
            const auto found = byName.find(lower);
            if (same != exact.end()) listedChild = same->second;
            else if (found != byName.end() && !excluded) listedChild = found->second;
        }
        std::string childRemote = child.strName;
        if (p.compressed && !child.bDirectory) childRemote += ".gz";
        // A name matched without regard to case goes to the entry it
        // matched, not beside it.
        if (listedChild && !(p.encrypted && !p.unencryptedFileNames)) childRemote = listedChild->name;
        if (p.encrypted) {
            if (!p.unencryptedFileNames) {
                // Renamed in case, it keeps its stored name: a second entry
                // would leave the old one behind as if it were another file.
                const std::string& real = listedChild ? listedChild->realname : child.strName;
                childRemote = AllocateStoredName(real, child.bDirectory, listing,
                                                 child.bDirectory ? &folderCounter : &fileCounter);
                if (childRemote.empty()) {
                    LOG_FAILURE_LINE();
                    return false;
                }
            }
            const std::string stripped = WithoutIncomplete(childRemote);
            if (!stripped.empty()) {
                childRemote = stripped;
                listedChild = nullptr;
            }
        }
        std::string holder;
        if (!excluded && !m_claims.Claim(remoteFolder + "/" + childRemote, childPath, &holder)) {
            FailCaseTwin(childPath, child.bDirectory, holder);
            continue;
        }
        if (!ReindexBackupRecursive(childPath, remoteFolder, childRemote, topLevel, listedChild, !listing.empty(),
                                    m_bUseSnapshots ? &child : nullptr, changed, count)) {
            if (IsContinuousRun() && !m_bStop) {
                WriteLog(StrFormat("ReindexBackupRecursive failed, line %i", __LINE__), 0);
                continue;
            }
            if (!m_bStop) LOG_FAILURE_LINE();
            return false;
        }
        folderChanged = folderChanged || changed;
        if (!folderChanged && listing.empty()) folderChanged = true;
    }
    if (!p.encrypted && children.empty() && p.filters.empty() && !listed && readable) {
        BACKUPITEM create = item;
        create.action = eActionCreateDirectory;
        create.remotePath = remoteFolder;
        m_queue.AddItem(create);
        folderChanged = true;
    }
    if (folderChanged) {
        ValidateCachePath(localPath, remoteFolder);
        changed = false;
    }
    return true;
}

bool CBackupOnlineEngine::EnumerateDirItems(const std::string& folder, bool* useSnapshots,
                                            std::vector<LOCALDIRITEM>& list, bool* readable) {
    list.clear();
    if (readable) *readable = true;
    if (!WaitWhilePausedOrStop()) return false;
    if (useSnapshots && *useSnapshots) {
        if (m_fQMVSS_EnumerateDirectory && m_fQMVSS_EnumerateDirectory(m_pVss, folder, &list)) return true;
        list.clear();
        *useSnapshots = false;
    }
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        if (readable) *readable = false;
        return true;
    }
    while (dirent* e = ::readdir(dir)) {
        if (!WaitWhilePausedOrStop()) {
            ::closedir(dir);
            return false;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        const std::string child = folder + "/" + e->d_name;
        struct stat st {};
        if (::lstat(child.c_str(), &st) != 0) continue;  // gone since the listing
        if (S_ISLNK(st.st_mode)) {
            if (m_pBackupLog) m_pBackupLog->AddItemStatus("Reparse point skipped", child, 4);
            continue;
        }
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
        LOCALDIRITEM item;
        item.bDirectory = S_ISDIR(st.st_mode);
        item.i64Size = item.bDirectory ? 0 : static_cast<int64_t>(st.st_size);
        item.iTime = item.bDirectory ? 0 : static_cast<int32_t>(st.st_mtime);
        item.strName = e->d_name;
        list.push_back(std::move(item));
        if (UpdateThreadThrottling()) SleepMs(50);
    }
    ::closedir(dir);
    return true;
}

int32_t CBackupOnlineEngine::CountLocalFiles(const std::string& folder) {
    return static_cast<int32_t>(LocalFilesBelow(folder).size());
}

std::vector<std::string> CBackupOnlineEngine::LocalFilesBelow(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    std::vector<std::string> files;
    // Symbolic links are not followed, as the walk does not follow them.
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error) && !it->is_symlink(error) && !IsExcluded(it->path().string()))
            files.push_back(it->path().string());
    }
    return files;
}

void CBackupOnlineEngine::FailCaseTwin(const std::string& path, bool folder, const std::string& kept) {
    const std::string name = GetFileNameFromPath(path);
    const std::vector<std::string> files = folder ? LocalFilesBelow(path) : std::vector<std::string>{path};
    const std::string reason = StrFormat("Not backed up: the destination cannot keep %s apart from %s", name.c_str(),
                                         kept.c_str());
    LogMessage(eLogError, "%s: %s (%d files)", path.c_str(), reason.c_str(), static_cast<int>(files.size()));
    {
        CCritSecLock lock(m_status.Lock());
        m_status.Fields().iFilesErrors += static_cast<int32_t>(files.size());
    }
    if (m_pBackupLog)
        for (const std::string& file : files) m_pBackupLog->AddItemStatus(reason, file, 11);
}

// --- sync ---

bool CBackupOnlineEngine::IsRemovableEntry(const std::string& folder, const DRIVEITEM& entry) {
    // An entry the sync could remove names one thing strictly inside the
    // listed folder: never the folder itself, its parent or something else.
    if (IsSafeEntryName(entry.name) && IsSafeEntryName(entry.realname)) return true;
    WriteLog("[Sync]An entry of " + folder + " without a usable name is left alone", 0);
    return false;
}

int32_t CBackupOnlineEngine::SyncRootFolder(const std::string& root, const DriveItemList& listing) {
    const BACKUPPROFILE& p = *m_pBackupProfile;
    std::set<std::string> keep;
    for (const std::string& source : p.sourceItems) {
        if (!PathExists(source)) {
            // A deleted source looks like an unreachable mount: its folder
            // stays, in whichever form its name took.
            keep.insert(Lower(SourceEntryName(source, true, p)));
            keep.insert(Lower(SourceEntryName(source, false, p)));
            continue;
        }
        keep.insert(Lower(SourceEntryName(source, PathExistsAs(source, true), p)));
    }
    int32_t result = 0;
    for (const DRIVEITEM& entry : listing) {
        if (!WaitWhilePausedOrStop()) return 0;
        if (!IsRemovableEntry(root, entry)) continue;
        const std::string lower = Lower(entry.realname);
        if (keep.count(lower)) continue;
        const std::string stripped = WithoutIncomplete(lower);
        if (!stripped.empty() && keep.count(stripped)) continue;
        BACKUPITEM item;
        item.action = entry.directory ? eActionRemoveDirectory : eActionRemoveFile;
        item.directory = entry.directory;
        item.remotePath = root + "/" + entry.name;
        m_queue.AddItem(item);
        result = 1;
    }
    return result;
}

bool CBackupOnlineEngine::SyncFolder(const std::string& remoteFolder, const std::string& localFolder,
                                     const DriveItemList& listing, bool useSnapshots, bool& removed) {
    std::vector<LOCALDIRITEM> entries;
    bool readable = true;
    if (!EnumerateDirItems(localFolder, &useSnapshots, entries, &readable)) return false;
    if (!readable) {
        WriteLog("[Sync]Folder cannot be read, nothing removed: " + localFolder, 0);
        return true;
    }
    std::map<std::string, bool> local;
    for (const LOCALDIRITEM& e : entries) local[Lower(e.strName)] = e.bDirectory;
    for (const DRIVEITEM& entry : listing) {
        if (!WaitWhilePausedOrStop()) return false;
        if (!IsRemovableEntry(remoteFolder, entry)) continue;
        const std::string lower = Lower(entry.realname);
        BACKUPITEM item;
        item.action = entry.directory ? eActionRemoveDirectory : eActionRemoveFile;
        item.directory = entry.directory;
        item.remotePath = remoteFolder + "/" + entry.name;
        item.localPath = localFolder + "/" + entry.name;
        const auto found = local.find(lower);
        if (found != local.end()) {
            if (found->second == entry.directory) continue;
            // The new item takes the name: the old kind goes at once.
            LogInfo("[Sync]Deleting in progress");
            removed = true;
            if (m_pFeedingDrive) ProcessItem(m_pFeedingDrive.get(), &item);
            LogInfo("[Sync]Deleting finished");
            continue;
        }
        const std::string stripped = WithoutIncomplete(lower);
        if (!stripped.empty() && local.count(stripped)) continue;
        m_queue.AddItem(item);
        removed = true;
    }
    return true;
}
