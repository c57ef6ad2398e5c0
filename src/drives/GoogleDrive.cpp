// Google Drive: ids of paths, the backup's root, folders, moves, renames,
// deletes, changes and quota. Listings, item queries and transfers are in
// GoogleDriveItems.cpp.
#include "drives/GoogleDrive.h"

#include <vector>

#include "core/EncryptedStream.h"
#include "core/FailureLine.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "drives/BackupLayout.h"

namespace {

const JsonValue& Member(const JsonValue& value, std::string_view name) {
    static const JsonValue kNull;
    return value.mValueType == JsonValue::ObjectVal ? value.mObjectValue.Find(name) : kNull;
}

// The parent of a remote path, "/" for an entry at the top.
std::string ParentOf(const std::string& path) {
    std::string parent = GetParentPath(path);
    return parent.empty() ? std::string("/") : parent;
}

std::string ChildPath(const std::string& folder, const std::string& name) {
    return (folder == "/" ? std::string() : RemoveTrailingBackslash(folder)) + "/" + name;
}

}  // namespace

CGoogleDrive::CGoogleDrive() { AttachRestClient(m_rest); }

CGoogleDrive::~CGoogleDrive() = default;

bool CGoogleDrive::AnsweredNotFound() const { return m_rest.m_nCurlError == 0 && m_rest.m_nHttpStatus == 404; }

void CGoogleDrive::MapRequestFailure() {
    if (AnsweredNotFound()) {
        m_nLastError = eDriveNotFound;
    } else if (m_rest.m_nCurlError >= 5 && m_rest.m_nCurlError <= 8) {
        m_nLastError = eDriveNetwork;
    }
}

void CGoogleDrive::MapUploadFailure() {
    const JsonValue& errors = Member(Member(m_rest.m_jsonResponse, "error"), "errors");
    if (errors.mValueType == JsonValue::ArrayVal && !errors.mArrayValue.empty()) {
        const JsonValue& first = errors.mArrayValue.front();
        if (Member(first, "domain").mStringValue == "usageLimits" &&
            Member(first, "reason").mStringValue == "quotaExceeded") {
            m_nLastError = eDriveFull;
        }
    }
    if (m_rest.m_nCurlError >= 5 && m_rest.m_nCurlError <= 8) m_nLastError = eDriveNetwork;
}

CGoogleDrive::Lookup CGoogleDrive::FindByTitle(const std::string& title, const std::string& parentId,
                                               std::string& id) {
    Lookup result = Lookup::kFailed;
    std::u16string wide;
    if (!UTF8ToUnicode(title, wide)) return Lookup::kFailed;
    // A title just given may take a moment to show in the service's search.
    for (int query = 0; query < kTitleQueries; ++query) {
        if (m_rest.FindChildByTitle(wide, parentId, id)) return Lookup::kFound;
        // Nothing found in a whole answer that could be read (or the parent
        // is gone) is absence; anything else is a failure, never taken for
        // absence: a folder made again on it would split the backup.
        result = m_rest.m_bTitleAbsent || AnsweredNotFound() ? Lookup::kAbsent : Lookup::kFailed;
    }
    return result;
}

CGoogleDrive::Lookup CGoogleDrive::Resolve(const std::string& path, std::string& id) {
    id.clear();
    if (!m_pPathIdMap || path.empty()) return Lookup::kAbsent;
    id = m_pPathIdMap->Get(UTF8ToUnicode(path));
    if (!id.empty()) return Lookup::kFound;
    if (!m_bLookupByTitle) return Lookup::kAbsent;

    std::string parentId, title;
    // Every question to the service carries a fresh token, whichever
    // operation asks it.
    if (!EnsureAccessToken()) return Lookup::kFailed;
    if (path == "/") {
        if (!m_rest.GetRootFolderId(parentId)) return Lookup::kFailed;
        title = kRootTitle;
    } else {
        title = GetFileNameFromPath(path);
        const Lookup parent = Resolve(ParentOf(path), parentId);
        if (parent != Lookup::kFound) return parent;
    }
    const Lookup found = FindByTitle(title, parentId, id);
    if (found == Lookup::kFound) {
        m_pPathIdMap->Set(UTF8ToUnicode(path), id);
        return found;
    }
    // A path not stored yet (every new item of a first backup) is no error.
    LogMessage(found == Lookup::kAbsent ? eLogInfo : eLogError, "Could not find id for the path %s", path.c_str());
    id.clear();
    return found;
}

bool CGoogleDrive::GetIdForPath(const std::string& path, std::string& id) {
    return Resolve(path, id) == Lookup::kFound;
}

bool CGoogleDrive::InitRootFolder() {
    if (!EnsureAccessToken()) return false;
    CCritSecLock creation(m_pPathIdMap ? &m_pPathIdMap->FolderCreationLock() : nullptr);
    std::string rootId, id;
    if (!m_rest.GetRootFolderId(rootId)) {
        LOG_FAILURE_LINE();
        return false;
    }
    switch (FindByTitle(kRootTitle, rootId, id)) {
        case Lookup::kFound:
            if (m_pPathIdMap) m_pPathIdMap->Set(u"/", id);
            return true;
        case Lookup::kAbsent:
            return CreateFolderLocked("/");
        case Lookup::kFailed:
            break;
    }
    // The search failed: making a second root now could split the backup.
    LOG_FAILURE_LINE();
    return false;
}

bool CGoogleDrive::CreateFolder(const std::string& path) {
    if (path.empty()) return false;
    return CreateFolderLocked(path);
}

bool CGoogleDrive::CreateFolderLocked(const std::string& path) {
    CCritSecLock creation(m_pPathIdMap ? &m_pPathIdMap->FolderCreationLock() : nullptr);
    std::string title, parentId, id;
    if (!EnsureAccessToken()) return false;
    if (path == "/") {
        if (!m_rest.GetRootFolderId(parentId)) return false;
        title = kRootTitle;
    } else {
        // Another thread may have made it while this one waited.
        switch (Resolve(path, id)) {
            case Lookup::kFound: return true;
            case Lookup::kFailed: return false;
            case Lookup::kAbsent: break;
        }
        title = GetFileNameFromPath(path);
        if (title.empty()) return false;
        const std::string parent = ParentOf(path);
        Lookup found = Resolve(parent, parentId);
        if (found == Lookup::kAbsent && parent != "/") {
            if (!CreateFolderPath(parent)) return false;
            found = Resolve(parent, parentId);
        }
        if (found != Lookup::kFound) return false;
    }
    if (!m_rest.CreateFolder(title, parentId, id) || id.empty()) {
        MapRequestFailure();
        return false;
    }
    if (m_pPathIdMap) m_pPathIdMap->Set(UTF8ToUnicode(path), id);
    return true;
}

bool CGoogleDrive::CreateFolderPath(const std::string& path) {
    std::vector<std::string> components;
    SplitString(path, "/", components);
    std::string running;
    for (const std::string& component : components) {
        if (!component.empty()) {
            running += component;
            std::string id;
            switch (Resolve(running.front() == '/' ? running : "/" + running, id)) {
                case Lookup::kFound: break;
                case Lookup::kFailed: return false;
                case Lookup::kAbsent:
                    if (!CreateFolderLocked(running.front() == '/' ? running : "/" + running)) return false;
                    break;
            }
        }
        running += "/";
    }
    return true;
}

bool CGoogleDrive::CreateDirectory(const std::string& path, std::string_view realName) {
    if (path.empty() || !EnsureAccessToken()) return false;
    const bool record = m_pKey && !m_bUnencryptedNames && !realName.empty();
    if (!record) return CreateFolder(path);
    // Folder and record are made under one lock, so that two threads making
    // the same folder leave one record in it.
    CCritSecLock creation(m_pPathIdMap ? &m_pPathIdMap->FolderCreationLock() : nullptr);
    std::string id;
    const Lookup before = Resolve(path, id);
    if (before == Lookup::kFailed || !CreateFolderLocked(path)) return false;
    // A folder made just now holds no record yet.
    return WriteIndexRecord(path, realName, before == Lookup::kFound);
}

bool CGoogleDrive::WriteIndexRecord(const std::string& folderPath, std::string_view realName, bool replaces) {
    CCritSecLock creation(m_pPathIdMap ? &m_pPathIdMap->FolderCreationLock() : nullptr);
    std::vector<char> header(kMaxIndexRecordSize);
    int length = static_cast<int>(header.size());
    if (!WriteEncryptionHeader(realName, header.data(), &length, Key())) {
        LOG_FAILURE_LINE();
        return false;
    }
    const std::string indexPath = ChildPath(folderPath, kIndexFileName);
    std::string folderId, oldId, freshId;
    if (Resolve(folderPath, folderId) != Lookup::kFound) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (replaces && FindIndexRecord(folderPath, folderId, oldId) == Lookup::kFailed) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (m_pPathIdMap && !m_pPathIdMap->PopSpareId(&m_rest, freshId)) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (!m_rest.BeginUpload(kIndexFileName, folderId, freshId, length)) {
        MapUploadFailure();
        LOG_FAILURE_LINE();
        return false;
    }
    if (!m_rest.PutFileChunk(header.data(), length, 0, m_rest.m_strUploadUrl)) {
        MapUploadFailure();
        return false;
    }
    std::string storedId = Member(m_rest.m_jsonResponse, "id").mStringValue;
    if (storedId.empty()) storedId = freshId;
    // The new record stands; the old one goes. Should that fail, two records
    // would name the folder, so the new one is taken back.
    if (!oldId.empty() && oldId != storedId && !DeleteId(oldId)) {
        DeleteId(storedId);
        LOG_FAILURE_LINE();
        return false;
    }
    if (m_pPathIdMap) m_pPathIdMap->Set(UTF8ToUnicode(indexPath), storedId);
    return true;
}

bool CGoogleDrive::DeleteId(const std::string& id) {
    if (m_rest.Delete(id)) return true;
    return AnsweredNotFound();
}

bool CGoogleDrive::RenameFile(const std::string& path, const std::string& newName) {
    m_nLastError = eDriveOK;
    if (RefusedEntryPath(path, "rename") || !IsSafeEntryName(newName) || !EnsureAccessToken()) return false;
    std::string id;
    switch (Resolve(path, id)) {
        case Lookup::kFound: break;
        case Lookup::kAbsent: m_nLastError = eDriveNotFound; return false;
        case Lookup::kFailed: MapRequestFailure(); return false;
    }
    const std::string target = ChildPath(ParentOf(path), newName);
    std::string existing;
    if (Resolve(target, existing) != Lookup::kAbsent && existing != id) {
        LogMessage(eLogError, "Not renamed: %s is there already", target.c_str());
        LOG_FAILURE_LINE();
        return false;
    }
    if (!m_rest.Rename(id, newName)) {
        MapRequestFailure();
        return false;
    }
    if (m_pPathIdMap) m_pPathIdMap->MoveTree(UTF8ToUnicode(path), UTF8ToUnicode(target));
    return true;
}

bool CGoogleDrive::RenameDirectory(const std::string& path, const std::string& newName) {
    // With encrypted names the folder keeps its stored title; only its
    // record changes, so a real name never reaches the service as a title.
    if (m_pKey && !m_bUnencryptedNames) {
        m_nLastError = eDriveOK;
        if (RefusedEntryPath(path, "rename") || newName.empty() || !EnsureAccessToken()) return false;
        return WriteIndexRecord(path, newName, true);
    }
    return RenameFile(path, newName);
}

bool CGoogleDrive::MoveFile(const std::string& from, const std::string& to) {
    m_nLastError = eDriveOK;
    if (RefusedEntryPath(from, "move") || RefusedEntryPath(to, "move to") || !EnsureAccessToken()) {
        LOG_FAILURE_LINE();
        return false;
    }
    const std::string newTitle = GetFileNameFromPath(to);
    if (!IsSafeEntryName(newTitle)) {
        LOG_FAILURE_LINE();
        return false;
    }
    std::string id, newParentId, existing;
    switch (Resolve(from, id)) {
        case Lookup::kFound: break;
        case Lookup::kAbsent: m_nLastError = eDriveNotFound; return false;
        case Lookup::kFailed: MapRequestFailure(); return false;
    }
    // The service would keep both under one name; a move never replaces.
    if (Resolve(to, existing) != Lookup::kAbsent && existing != id) {
        LogMessage(eLogError, "Not moved: %s is there already", to.c_str());
        LOG_FAILURE_LINE();
        return false;
    }
    if (!m_rest.GetMetadata(id)) {
        MapRequestFailure();
        return false;
    }
    std::list<std::string> oldParents;
    const JsonValue& parents = Member(m_rest.m_jsonResponse, "parents");
    if (parents.mValueType == JsonValue::ArrayVal) {
        for (const JsonValue& parent : parents.mArrayValue) {
            const std::string& parentId = Member(parent, "id").mStringValue;
            if (!parentId.empty()) oldParents.push_back(parentId);
        }
    }
    const std::string oldTitle = Member(m_rest.m_jsonResponse, "title").mStringValue;
    const std::string newParent = ParentOf(to);
    Lookup parent = Resolve(newParent, newParentId);
    if (parent == Lookup::kAbsent && newParent != "/") {
        if (!CreateFolderPath(newParent)) return false;
        parent = Resolve(newParent, newParentId);
    }
    if (parent != Lookup::kFound) {
        MapRequestFailure();
        LOG_FAILURE_LINE();
        return false;
    }
    const bool sameParent = oldParents.size() == 1 && oldParents.front() == newParentId;
    if (!sameParent && !m_rest.Move(id, newParentId, oldParents)) {
        MapRequestFailure();
        return false;
    }
    if (oldTitle != newTitle && !m_rest.Rename(id, newTitle)) {
        MapRequestFailure();
        // It did move: the map follows the item to where it now is.
        if (!sameParent && m_pPathIdMap) {
            m_pPathIdMap->MoveTree(UTF8ToUnicode(from), UTF8ToUnicode(ChildPath(newParent, oldTitle)));
        }
        return false;
    }
    if (m_pPathIdMap) m_pPathIdMap->MoveTree(UTF8ToUnicode(from), UTF8ToUnicode(to));
    return true;
}

bool CGoogleDrive::MoveDirectory(const std::string& from, const std::string& to) { return MoveFile(from, to); }

bool CGoogleDrive::DeleteItem(const std::string& path) {
    m_nLastError = eDriveOK;
    if (RefusedEntryPath(path, "delete") || !EnsureAccessToken()) {
        LOG_FAILURE_LINE();
        return false;
    }
    std::string id;
    switch (Resolve(path, id)) {
        case Lookup::kFound: break;
        case Lookup::kAbsent:
            m_nLastError = eDriveNotFound;
            LOG_FAILURE_LINE();
            return false;
        case Lookup::kFailed:
            MapRequestFailure();
            LOG_FAILURE_LINE();
            return false;
    }
    if (!m_rest.Delete(id)) {
        MapRequestFailure();
        // Gone already: the map forgets it all the same.
        if (AnsweredNotFound() && m_pPathIdMap) m_pPathIdMap->RemoveTree(UTF8ToUnicode(path));
        return false;
    }
    if (m_pPathIdMap) m_pPathIdMap->RemoveTree(UTF8ToUnicode(path));
    return true;
}

bool CGoogleDrive::DeleteDirectory(const std::string& path, int) { return DeleteItem(path); }
bool CGoogleDrive::DeleteFile(const std::string& path, int) { return DeleteItem(path); }

bool CGoogleDrive::CheckRemoteChanges(const std::string&, bool& changed) {
    changed = false;
    return true;
}

std::string CGoogleDrive::GetChanges(const std::string& cursor, const std::string&) {
    // A failed listing of changes gives nothing, never an error text that
    // could read as "no changes".
    if (!EnsureAccessToken() || !m_rest.GetDelta(cursor)) return {};
    return m_rest.m_strResponse;
}

std::string CGoogleDrive::GetLatestCursor(const std::string&) {
    if (!EnsureAccessToken()) return {};
    return m_rest.GetLatestCursor();
}

bool CGoogleDrive::GetQuota(int& total, int& used, bool cachedOnly) {
    m_nLastError = eDriveOK;
    if (cachedOnly) return CachedQuota(total, used);
    if (!EnsureAccessToken() || !m_rest.AccountInfo()) return false;
    const JsonValue& totalText = Member(m_rest.m_jsonResponse, "quotaBytesTotal");
    const JsonValue& usedText = Member(m_rest.m_jsonResponse, "quotaBytesUsed");
    uint64_t totalBytes = 0, usedBytes = 0;
    if (totalText.mValueType != JsonValue::StringVal || usedText.mValueType != JsonValue::StringVal) return false;
    const bool read = CGoogleDriveRESTAPI::ParseDecimal(totalText.mStringValue, totalBytes) &&
                      CGoogleDriveRESTAPI::ParseDecimal(usedText.mStringValue, usedBytes);
    if (!read || totalBytes / 1024 > INT32_MAX || usedBytes / 1024 > INT32_MAX) {
        LOG_FAILURE_LINE();
        total = 0;
        used = 0;
        return false;
    }
    total = static_cast<int>(totalBytes / 1024);
    used = static_cast<int>(usedBytes / 1024);
    return true;
}
