// The online engine's two layers of knowledge about the destination: the
// persistent remote-tree cache and the in-memory map of the folders this
// run touched (m_mapCacheInfo), with the status each action left.
#include <algorithm>
#include <cctype>

#include "core/FailureLine.h"
#include "core/GlobalSettings.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "drives/GenericDrive.h"
#include "engines/cache/RemoteTreeCache.h"
#include "engines/online/BackupOnline.h"
#include "platform/Format.h"
#include "platform/Time.h"
#include "records/BackupProfile.h"

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The folder key of the folder that holds an item, and the item's child key.
void ItemKeys(const std::string& path, std::string& folder, std::string& child) {
    folder = GetParentPath(path);
    if (folder.empty()) folder = "/";
    folder = Lower(folder);
    child = Lower(GetFileNameFromPath(path));
}

bool IsRemoval(int32_t action) { return action == eActionRemoveDirectory || action == eActionRemoveFile; }
bool IsRename(int32_t action) { return action == eActionRenameDirectory || action == eActionRenameFile; }

}  // namespace

bool CBackupOnline::InvalidateCachePath(BACKUPITEM* item) {
    if (!item || !m_bCacheReady) return true;
    CCritSecLock lock(m_csCache);
    const std::string path = item->directory ? item->remotePath : GetParentPath(item->remotePath);
    if (m_bCacheReady && m_pCache) {
        m_pCache->SetInvalid(path.empty() ? std::string("/") : path);
        WriteLog(StrFormat("cache SetInvalid at line %i.", __LINE__), 0);
    }
    return true;
}

bool CBackupOnline::InvalidateCacheParentPath(const std::string& remotePath) {
    if (!m_bCacheReady) return true;
    CCritSecLock lock(m_csCache);
    std::string path = GetParentPath(remotePath);
    if (path.empty()) path = "/";
    if (m_bCacheReady && m_pCache) {
        m_pCache->SetInvalid(path);
        WriteLog(StrFormat("cache SetInvalid at line %i.", __LINE__), 0);
    }
    return true;
}

void CBackupOnline::ValidateCachePath(const std::string& localPath, const std::string& remotePath) {
    if (!m_bCacheReady) return;
    BACKUPITEM item;
    item.localPath = localPath;
    item.remotePath = remotePath;
    item.action = eActionValidateCache;
    item.queueTime = Tick();
    m_queue.AddItem(item);
    WriteLog("ValidateCachePath", 2);
}

bool CBackupOnline::ListRemotePath(const std::string& remotePath, DriveItemList& items, CGenericDrive* drive) {
    items.clear();
    if (remotePath.empty()) {
        LOG_FAILURE_LINE();
        return false;
    }
    const int32_t media = m_pBackupProfile ? m_pBackupProfile->media : 0;
    {
        CCritSecLock lock(m_csCache);
        CacheItemList cached;
        if (m_bCacheReady && m_pCache && media != eMediaOneDrive && m_pCache->GetDirectory(remotePath, cached)) {
            for (const CACHEITEM& entry : cached) items.push_back(static_cast<const DRIVEITEM&>(entry));
            return true;
        }
    }
    CGenericDrive* use = drive ? drive : m_pFeedingDrive.get();
    if (!use) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (!use->ListDirectory(remotePath, items, 8, false)) {
        // Only a folder the service says is not there lists empty; any other
        // failure (without a code of its own too) is no listing at all.
        items.clear();
        if (use->m_nLastError == eDriveNotFound) return true;
        if (use->m_nLastError == eDriveOK) use->m_nLastError = eDriveNetwork;
        LOG_FAILURE_LINE();
        return false;
    }
    if (m_bCacheReady && media != eMediaDropbox) {
        CCritSecLock lock(m_csCache);
        if (m_bCacheReady && m_pCache) {
            m_pCache->SetDirectory(remotePath, items, std::string());
            WriteLog(StrFormat("ListRemotePath SetDirectory list size=%i.", static_cast<int>(items.size())), 0);
        }
    }
    MarkShellStatusNormal(true);
    return true;
}

bool CBackupOnline::LoadCachedDirectory(const std::string& keyIn, int32_t, bool normalized) {
    std::string key = keyIn;
    if (!normalized) NormalizeCachePath(key);
    if (key.empty()) {
        LOG_FAILURE_LINE();
        return false;
    }
    CacheItemList cached;
    bool loaded = false;
    {
        CCritSecLock lock(m_csCache);
        loaded = m_bCacheReady && m_pCache && m_pCache->GetDirectory(key, cached);
    }
    if (!loaded) {
        WriteLog("could not load from local cache", 2);
        return false;
    }
    CACHEDIRECTORY folder;
    folder.status = 1;
    for (const CACHEITEM& item : cached) {
        CACHEINFO info;
        info.status = 1;
        info.realName = item.realname;
        info.storedName = item.name;
        info.directory = item.directory;
        info.size = item.filesize;
        info.modifyTime = item.modifytime;
        folder.children[Lower(item.name)] = std::move(info);
    }
    CCritSecLock lock(m_csCacheInfo);
    m_mapCacheInfo[key] = std::move(folder);
    return true;
}

bool CBackupOnline::GetCachedDirectory(const std::string& keyIn, DriveItemList& items) {
    std::string key = keyIn;
    NormalizeCachePath(key);
    CCritSecLock lock(m_csCacheInfo);
    const auto folder = m_mapCacheInfo.find(key);
    if (folder == m_mapCacheInfo.end()) return false;
    for (const auto& [child, info] : folder->second.children) {
        DRIVEITEM item;
        item.name = info.storedName;
        item.realname = info.realName;
        items.push_back(std::move(item));
    }
    return true;
}

bool CBackupOnline::GetCacheInfo(const std::string& remotePath, CACHEKEY& entry, bool normalized) {
    std::string path = remotePath;
    if (!normalized) NormalizeCachePath(path);
    std::string folder, child;
    ItemKeys(path, folder, child);
    WriteLog(StrFormat("CBackupOnline::GetCacheInfo strMapIndex=%s", folder.c_str()), 2);
    CCritSecLock lock(m_csCacheInfo);
    if (m_mapCacheInfo.find(folder) == m_mapCacheInfo.end()) {
        if (!LoadCachedDirectory(folder, 0, true)) return false;
    }
    const auto found = m_mapCacheInfo.find(folder);
    if (found == m_mapCacheInfo.end()) return false;
    if (found->second.children.find(child) == found->second.children.end()) {
        WriteLog("CBackupOnline::GetCacheInfo failed", 2);
        return false;
    }
    entry = CACHEKEY{folder, child};
    return true;
}

bool CBackupOnline::GetCacheInfo(const std::string& directory, CacheChildMap& children) {
    std::string key = directory;
    NormalizeCachePath(key);
    key = Lower(key);
    WriteLog(StrFormat("CBackupOnline::GetCacheInfo strMapIndex=%s", key.c_str()), 2);
    CCritSecLock lock(m_csCacheInfo);
    if (m_mapCacheInfo.find(key) == m_mapCacheInfo.end() && !LoadCachedDirectory(key, 0, true)) {
        LOG_FAILURE_LINE();
        return false;
    }
    const auto found = m_mapCacheInfo.find(key);
    if (found == m_mapCacheInfo.end()) return false;
    children = found->second.children;
    return true;
}

bool CBackupOnline::FindCachedItem(const std::string& remotePath, const std::string& localPath, CACHEINFO& info,
                                   int32_t, bool normalized) {
    std::string path = remotePath;
    if (!normalized) NormalizeCachePath(path);
    std::string folder, child;
    ItemKeys(path, folder, child);
    CCritSecLock lock(m_csCacheInfo);
    if (m_mapCacheInfo.find(folder) == m_mapCacheInfo.end() && !LoadCachedDirectory(folder, 0, true)) return false;
    const auto found = m_mapCacheInfo.find(folder);
    if (found == m_mapCacheInfo.end()) return false;
    found->second.children[child] = info;
    EnsureCacheParentPaths(folder, GetParentPath(localPath), info.status);
    if (info.directory) {
        const std::string own = Lower(path);
        if (m_mapCacheInfo.find(own) == m_mapCacheInfo.end()) m_mapCacheInfo[own].status = info.status;
    }
    return true;
}

bool CBackupOnline::GetCacheItem(const std::string& remotePath, CHANGEITEM* change, int32_t newStatus, int32_t value,
                                 CACHEKEY& entry) {
    if (GetCacheInfo(remotePath, entry, false)) return true;
    const int32_t type = change ? change->changeType : eFCTUnknown;
    if (type == eFCTNew || type == eFCTChanged) {
        CACHEINFO info;
        info.status = newStatus;
        info.directory = PathExistsAs(change->path, true);
        info.realName = GetFileNameFromPath(change->path);
        if (!FindCachedItem(remotePath, change->path, info, value, false)) return false;
        if (!GetCacheInfo(remotePath, entry, false)) {
            LOG_FAILURE_LINE();
            return false;
        }
        return true;
    }
    // The target of a rename gets its entry by a second call as a new item.
    if (type == eFCTRenamed) return true;
    WriteLog("GetCacheInfo: item failed to load", 2);
    return false;
}

bool CBackupOnline::UpdateCacheInfo(const std::string& remotePath, BACKUPITEM* item, const CACHEINFO& info,
                                    const std::string& newRemotePath, bool success) {
    if (!item) return false;
    std::string path = remotePath;
    NormalizeCachePath(path);
    std::string folder, child;
    ItemKeys(path, folder, child);
    // A source's own entry is kept under its own key.
    bool source = false;
    if (m_pBackupProfile)
        for (const std::string& s : m_pBackupProfile->sourceItems) source = source || Lower(s) == Lower(item->localPath);
    if (source) folder = Lower(path);
    WriteLog(StrFormat("UpdateCacheInfo status=%d action=%s", static_cast<int>(info.status),
                       ActionName(item->action).c_str()),
             2);
    const std::string localParent = GetParentPath(item->localPath);

    CCritSecLock lock(m_csCacheInfo);
    CACHEKEY found;
    if (!GetCacheInfo(path, found, true)) {
        if (IsRemoval(item->action) || IsRename(item->action)) return true;
        const auto dir = m_mapCacheInfo.find(folder);
        if (dir == m_mapCacheInfo.end()) {
            LOG_FAILURE_LINE();
            return false;
        }
        dir->second.children[child] = info;
        EnsureCacheParentPaths(folder, localParent, info.status);
        return true;
    }
    if (item->action == eActionRemoveDirectory || item->action == eActionRenameDirectory) {
        const std::string own = Lower(path);
        const auto entry = m_mapCacheInfo.find(own);
        if (entry != m_mapCacheInfo.end()) {
            if (item->action == eActionRemoveDirectory) {
                RemoveCachedDirectories(own);
            } else if (!newRemotePath.empty()) {
                CACHEDIRECTORY moved;
                moved.status = info.status;
                moved.children = entry->second.children;
                m_mapCacheInfo.erase(entry);
                m_mapCacheInfo[Lower(newRemotePath)] = std::move(moved);
            }
        }
    }
    const auto dir = m_mapCacheInfo.find(folder);
    if (IsRemoval(item->action) || IsRename(item->action)) {
        if (dir == m_mapCacheInfo.end()) {
            LOG_FAILURE_LINE();
            return false;
        }
        // A rename keeps what is known of the item under its new name.
        CACHEINFO renamed = info;
        if (const auto record = dir->second.children.find(child); record != dir->second.children.end()) {
            renamed = record->second;
            renamed.lastError = info.lastError;
            renamed.lastProcessedTick = info.lastProcessedTick;
        }
        dir->second.children.erase(child);
        if (IsRename(item->action)) {
            // An encrypted folder keeps its stored name (and so its key).
            const std::string newName = GetFileNameFromPath(newRemotePath);
            // The item's local path is the path after the rename.
            renamed.realName = item->localPath.empty() ? newName : GetFileNameFromPath(item->localPath);
            if (!newRemotePath.empty()) renamed.storedName = newName;
            renamed.status = success ? 1 : 3;
            dir->second.children[newRemotePath.empty() ? child : Lower(newName)] = renamed;
        }
        EnsureCacheParentPaths(folder, localParent, success ? 1 : 2);
        return true;
    }
    if (dir != m_mapCacheInfo.end()) {
        const auto record = dir->second.children.find(child);
        if (record != dir->second.children.end()) {
            record->second.status = info.status;
            record->second.lastError = info.lastError;
            record->second.lastProcessedTick = info.lastProcessedTick;
        }
    }
    EnsureCacheParentPaths(folder, localParent, info.status);
    return true;
}

bool CBackupOnline::EnsureCacheParentPaths(const std::string& keyIn, const std::string& localPath, int32_t status) {
    CCritSecLock lock(m_csCacheInfo);
    std::string key = keyIn;
    std::string local = localPath;
    for (;;) {
        CACHEKEY entry;
        if (!GetCacheInfo(key, entry, true)) return false;
        WriteCacheEntry(entry, [status](CACHEINFO& info) { info.status = status; });
        m_pathStatusList.Add(local, status, true);
        const size_t slash = key.rfind('/');
        if (slash == std::string::npos || slash < 1) return true;
        key.resize(slash);
        const size_t localSlash = local.rfind('/');
        local = localSlash == std::string::npos ? std::string() : local.substr(0, localSlash);
    }
}

bool CBackupOnline::RemoveCachedDirectories(const std::string& key) {
    CCritSecLock lock(m_csCacheInfo);
    const std::string below = key == "/" ? key : key + "/";
    for (auto it = m_mapCacheInfo.begin(); it != m_mapCacheInfo.end();) {
        const bool match = it->first == key || it->first.compare(0, below.size(), below) == 0;
        it = match ? m_mapCacheInfo.erase(it) : std::next(it);
    }
    return true;
}
