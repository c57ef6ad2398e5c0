// Continuous runs: a watcher report becomes a change, a taken change at
// most one work item, and a finished item settles its change. The
// engine-specific steps go through the path and cache slots.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>

#include "core/FailureLine.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "engines/core/BackupEngine.h"
#include "engines/core/LocalPathRules.h"
#include "platform/Format.h"
#include "platform/Time.h"


namespace {

constexpr int32_t kCacheDone = 1;
constexpr int32_t kCacheWaiting = 2;
constexpr int32_t kCacheFailed = 3;
constexpr int32_t kCacheRemoved = 0;
constexpr int32_t kPathRemoved = 4;

// A link is what it is, never what it points to.
bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsEmptyFolder(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    bool empty = true;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

bool CBackupEngine::AddChangeToQueue(std::vector<CHANGEITEM>& changes, const std::string& path, int32_t changeType,
                                     const std::string& newPath) {
    WriteLog(StrFormat("CBackupEngine::AddChangeToQueue new change signaled, change=%s",
                       ChangeTypeName(changeType).c_str()),
             2);
    CHANGEITEM change;
    change.changeType = changeType;
    change.path = path;
    if (changeType == eFCTRenamed) change.newPath = newPath;
    change.seenTick = static_cast<uint64_t>(platform::TickMs());
    const std::string& checked = changeType == eFCTRenamed ? change.newPath : change.path;
    if (changeType != eFCTDeleted && !IsFolder(checked)) {
        int64_t size = 0;
        int64_t time = 0;
        if (GetFileSizeAndTime(checked, size, time)) change.smallFile = size <= kSmallFileLimit;
    }
    WriteLog(StrFormat("AddChangeToQueue, change=%s", ChangeTypeName(changeType).c_str()), 2);
    changes.push_back(std::move(change));
    return true;
}

bool CBackupEngine::BuildChangeRemotePath(void* drive, const std::string& localPath, std::string& remotePath,
                                          int32_t changeType, bool directory) {
    const bool suffix = !(changeType == eFCTDeleted || (changeType == eFCTRenamed && !directory));
    if (!BuildRemotePath(drive, localPath, remotePath, changeType, directory, suffix)) {
        LOG_FAILURE_LINE();
        return false;
    }
    return true;
}

bool CBackupEngine::ClaimStoredName(const std::string& stored, const std::string& local, bool directory) {
    if (IsLeftOutPath(local)) return true;
    std::string holder;
    bool first = false;
    if (m_claims.Claim(stored, local, &holder, &first)) return true;
    if (first) LeaveOutClaimedName(local, directory, holder);
    return false;
}

bool CBackupEngine::IncrementalBackup(CHANGEITEM* change, void* drive) {
    if (!change || change->changeType == eFCTUnknown || !m_pBackupProfile) return false;
    const int32_t type = change->changeType;
    const bool online = (m_dwFlags & eEngineFlagOnline) != 0;
    // Only the online engine keeps a cache of the destination; a local
    // backup has nothing to record there and goes on without it.
    const bool cached = online;
    BACKUPITEM item;
    std::string remote;
    std::string target;
    bool directory = false;
    WriteLog(StrFormat("CBackupOnline::IncrementalBackup signaled ChangeType=%s", ChangeTypeName(type).c_str()), 0);

    if (type != eFCTDeleted) {
        const std::string& path = type == eFCTRenamed ? change->newPath : change->path;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            WriteLog("[CBackupEngine::InspectLocalPath] LocalPath doesn't exists", 0);
            return false;
        }
        if (IsIgnoredChangeName(GetFileNameFromPath(path))) {
            WriteLog("[CBackupEngine::InspectLocalPath] Ignore file", 0);
            return false;
        }
        // FIFOs, sockets and device files would block a copy.
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return false;
        directory = S_ISDIR(st.st_mode);
    }

    if (!BuildChangeRemotePath(drive, change->path, remote, type, directory)) {
        LOG_FAILURE_LINE();
        return false;
    }
    // A stored name belongs to one source path, whichever way its copy is
    // asked for: a twin the destination takes for a stored name is counted
    // and never written.
    if ((type == eFCTNew || type == eFCTChanged) && !ClaimStoredName(remote, change->path, directory))
        return false;
    CACHEKEY entryKey;
    const CACHEKEY* entry = nullptr;
    if (cached) {
        if (!GetCacheItem(remote, change, kCacheWaiting, 0, entryKey)) {
            LOG_FAILURE_LINE();
            return false;
        }
        // A rename's entry is the one of its target, looked up below.
        if (type != eFCTRenamed) entry = &entryKey;
    }
    if (change->notBefore) {
        CCritSecLock lock(m_changeQueue.Lock());
        change->notBefore = false;
        change->notBeforeTick = 0;
    }
    item.localPath = change->path;
    item.fromChange = true;
    if (!IsPathForProcessing(drive, &item, remote, type, directory)) {
        WriteLog(StrFormat("CBackupOnline::IncrementalBackup path not for proccessing ChangeType=%s",
                           ChangeTypeName(type).c_str()),
                 2);
        return false;
    }
    WriteLog(StrFormat("CBackupOnline::IncrementalBackup go to process ChangeType=%s", ChangeTypeName(type).c_str()),
             0);
    item.remotePath = remote;
    item.change = change;

    auto setStatus = [this, &entry](int32_t status) {
        if (entry) WriteCacheEntry(*entry, [status](CACHEINFO& info) { info.status = status; });
    };
    auto addPathStatus = [this](const std::string& path, int32_t status) {
        m_pathStatusList.Expire();
        m_pathStatusList.Add(path, status, true);
    };

    if (type != eFCTRenamed) {
        setStatus(kCacheWaiting);
        if (!item.directory) {
            addPathStatus(change->path, kCacheWaiting);
            if (cached) {
                bool source = false;
                for (const std::string& s : m_pBackupProfile->sourceItems) source = source || s == change->path;
                std::string key = source ? remote : GetParentPath(remote);
                if (key.empty()) key.push_back('/');
                key = Lower(key);
                NormalizeCachePath(key);
                EnsureCacheParentPaths(key, GetParentPath(change->path), kCacheWaiting);
            }
        }
    }
    if (type == eFCTNew || type == eFCTChanged) {
        struct stat st {};
        if (::lstat(change->path.c_str(), &st) == 0) {
            item.directory = S_ISDIR(st.st_mode);
            if (!item.directory) item.size = st.st_size;
            const int64_t seconds = std::clamp<int64_t>(st.st_mtime, 10, INT32_MAX - 10);
            item.modifyTime = static_cast<int32_t>(seconds);
        }
    }
    const bool plain = !m_pBackupProfile->compressed && !m_pBackupProfile->encrypted;
    const int32_t fileAction = plain && item.replacesCopy ? eActionPatchFile : eActionUploadFile;

    switch (type) {
    case eFCTNew:
        if (directory) {
            // The creation settles the change when it ends: answered as
            // queued, the change is not freed under it.
            bool queued = false;
            if (online) {
                if (!m_pBackupProfile->encrypted && IsEmptyFolder(change->path)) {
                    BACKUPITEM create = item;
                    create.action = eActionCreateDirectory;
                    create.directory = true;
                    queued = m_queue.AddItem(create, false);
                }
                InvalidateCachePath(&item);
            }
            return queued;
        } else {
            item.action = fileAction;
            const bool queued = AddDataToProcess(&item, entry, eFCTNew);
            if (queued) {
                ENGINESTATUS status;
                {
                    CCritSecLock lock(m_status.Lock());
                    m_status.Fields().i64TotalSize += item.size;
                    m_status.Fields().i64FilesInspected += 1;
                    status = m_status.Fields();
                }
                if (m_pBackupLog) {
                    CCritSecLock lock(m_pBackupLog->Lock());
                    m_pBackupLog->m_i64TotalData = status.i64TotalSize;
                    m_pBackupLog->m_nFilesTransferred = static_cast<int32_t>(status.i64FilesBackedUp);
                    m_pBackupLog->m_nTotalFiles = static_cast<int32_t>(status.i64FilesInspected);
                    m_pBackupLog->Save(false);
                }
            }
            return queued;
        }
    case eFCTChanged:
        if (directory) {
            if (online) InvalidateCachePath(&item);
            return false;
        }
        item.action = fileAction;
        return AddDataToProcess(&item, entry, eFCTChanged);
    case eFCTDeleted: {
        if (!m_pBackupProfile->syncMode) return false;
        // A twin's removal never takes the copy its stored name's holder has.
        if (!m_claims.MayRemove(item.remotePath, change->path)) {
            WriteLog("[CBackupEngine::IncrementalBackup] the stored copy is another path's, nothing removed", 0);
            return false;
        }
        setStatus(kCacheRemoved);
        item.action = item.directory ? eActionRemoveDirectory : eActionRemoveFile;
        return AddDataToProcess(&item, entry, eFCTDeleted);
    }
    case eFCTRenamed:
        break;
    default:
        return false;
    }

    // A rename: the item is the new path; its target is built from it.
    directory = IsFolder(change->newPath);
    item.localPath = change->newPath;
    if (!change->newPath.empty()) {
        if (!(directory && m_pBackupProfile->encrypted)) {
            if (!BuildChangeRemotePath(drive, change->newPath, target, eFCTRenamed, directory)) {
                LOG_FAILURE_LINE();
                return false;
            }
            if (cached) {
                change->changeType = eFCTNew;
                const bool found = GetCacheItem(target, change, kCacheWaiting, 0, entryKey);
                if (!found) {
                    change->changeType = eFCTRenamed;
                    LOG_FAILURE_LINE();
                    return false;
                }
                change->changeType = eFCTRenamed;
                entry = &entryKey;
            }
        }
        item.newRemotePath = target;
        setStatus(kCacheWaiting);
        addPathStatus(change->newPath, kCacheWaiting);
    }
    if (!change->newPath.empty() && !target.empty() && !ClaimStoredName(target, change->newPath, directory))
        return false;
    if (directory) {
        item.action = eActionRenameDirectory;
        item.directory = true;
        const bool queued = AddDataToProcess(&item, entry, eFCTRenamed);
        if (online) InvalidateCachePath(&item);
        return queued;
    }
    if (!item.replacesCopy) {
        item.action = eActionUploadFile;
        item.remotePath = target;
        const bool queued = AddDataToProcess(&item, entry, eFCTChanged);
        setStatus(kCacheWaiting);
        return queued;
    }
    if (VerifyRemotePath(drive, target)) {
        // Renamed over a file that has a copy (an editor's save): that copy
        // takes the content, and the old name's copy goes as the old name
        // would if it were deleted.
        if (m_pBackupProfile->syncMode) {
            BACKUPITEM removal = item;
            removal.action = eActionRemoveFile;
            removal.localPath = change->path;
            removal.newRemotePath.clear();
            removal.fromChange = false;
            removal.change = nullptr;
            if (!m_queue.AddItem(removal, false)) LOG_FAILURE_LINE();
        }
        item.action = eActionPatchFile;
        item.remotePath = target;
    } else {
        item.action = eActionRenameFile;
    }
    return AddDataToProcess(&item, entry, eFCTRenamed);
}

bool CBackupEngine::FinishChangeItem(BACKUPITEM* item, bool success) {
    if (!item) return false;
    if (!item->fromChange || !item->change) {
        CompleteChangeItem(item, success);
        return false;
    }
    CHANGEITEM* change = item->change;
    CACHEINFO record;
    record.lastError = change->lastError;
    if (item->action == eActionPartialUpload || item->action == eActionPatchFile ||
        item->action == eActionUploadFile) {
        const uint64_t now = static_cast<uint64_t>(platform::TickMs());
        change->lastTransferTick = now;
        if (success) record.lastProcessedTick = now;
    }
    const bool removal = item->action == eActionRemoveDirectory || item->action == eActionRemoveFile;
    record.status = success ? (removal ? kCacheRemoved : kCacheDone) : kCacheFailed;
    if (m_dwFlags & eEngineFlagOnline)
        UpdateCacheInfo(item->remotePath, item, record, item->newRemotePath, success);
    m_pathStatusList.Expire();
    m_pathStatusList.Add(item->localPath, item->action == eActionRemoveDirectory ? kPathRemoved : record.status, true);
    if (item->action == eActionRenameDirectory || item->action == eActionRenameFile) {
        const std::string newLocal = GetParentPath(item->localPath) + "/" + GetFileNameFromPath(item->newRemotePath);
        m_pathStatusList.Expire();
        m_pathStatusList.Add(newLocal, success ? kCacheDone : kCacheFailed, true);
    }
    CompleteChangeItem(item, success);
    return true;
}
