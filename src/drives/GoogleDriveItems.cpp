// Google Drive: listings, item queries, name headers and the parts of the
// transfers particular to the service (download address, upload sessions,
// chunk errors).
#include <ctime>
#include <vector>

#include "cloud/TimeText.h"
#include "core/EncryptedStream.h"
#include "core/FailureLine.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "drives/BackupLayout.h"
#include "drives/GoogleDrive.h"

namespace {

constexpr int kFirstHeaderRead = CGenericDrive::kHeaderFirstRead;
constexpr int kSecondHeaderRead = CGenericDrive::kHeaderSecondRead;

const JsonValue& Member(const JsonValue& value, std::string_view name) {
    static const JsonValue kNull;
    return value.mValueType == JsonValue::ObjectVal ? value.mObjectValue.Find(name) : kNull;
}

bool IsTrashed(const JsonValue& metadata) {
    const JsonValue& trashed = Member(Member(metadata, "labels"), "trashed");
    return trashed.mValueType == JsonValue::BoolVal && trashed.mBoolValue;
}

bool HasText(const JsonValue& metadata, std::string_view name) {
    return Member(metadata, name).mValueType == JsonValue::StringVal;
}

// "fileSize" as a decimal text; 0 when missing or unreadable.
int64_t FileSizeOf(const JsonValue& metadata) {
    uint64_t size = 0;
    const JsonValue& text = Member(metadata, "fileSize");
    if (text.mValueType != JsonValue::StringVal || !CGoogleDriveRESTAPI::ParseDecimal(text.mStringValue, size) ||
        size > static_cast<uint64_t>(INT64_MAX)) {
        return 0;
    }
    return static_cast<int64_t>(size);
}

// "modifiedDate" (RFC 3339, UTC) as seconds since 1970; 0 when unreadable.
int32_t ModifyTimeOf(const JsonValue& metadata) {
    const JsonValue& text = Member(metadata, "modifiedDate");
    SYSTEMTIME st;
    if (text.mValueType != JsonValue::StringVal || !ParseRFC3339Time(text.mStringValue.c_str(), st)) return 0;
    struct tm broken {};
    broken.tm_year = st.wYear - 1900;
    broken.tm_mon = st.wMonth - 1;
    broken.tm_mday = st.wDay;
    broken.tm_hour = st.wHour;
    broken.tm_min = st.wMinute;
    broken.tm_sec = st.wSecond;
    const time_t seconds = ::timegm(&broken);
    if (seconds < 0 || seconds > INT32_MAX) return 0;
    return static_cast<int32_t>(seconds);
}

std::string ParentOf(const std::string& path) {
    std::string parent = GetParentPath(path);
    return parent.empty() ? std::string("/") : parent;
}

std::string ChildPath(const std::string& folder, const std::string& name) {
    return (folder == "/" ? std::string() : RemoveTrailingBackslash(folder)) + "/" + name;
}

// Folders below the drive's root: the device's, the user's and the set's
// hold the backup's own files; deeper down such names are users' files.
int FolderDepth(const std::string& path) {
    int depth = 0;
    std::vector<std::string> parts;
    SplitString(path, "/", parts);
    for (const std::string& part : parts) depth += part.empty() ? 0 : 1;
    return depth;
}

}  // namespace

CGoogleDrive::Lookup CGoogleDrive::ReadNameHeader(const std::string& fileId, std::string& hex) {
    hex.clear();
    std::vector<char> buffer(kSecondHeaderRead);
    for (const int wanted : {kFirstHeaderRead, kSecondHeaderRead}) {
        int64_t size = 0;
        std::u16string url;
        m_strPrimedPath.clear();
        if (!m_rest.GetFile(fileId, size, url)) return AnsweredNotFound() ? Lookup::kAbsent : Lookup::kFailed;
        int32_t length = wanted;
        bool end = false;
        if (!m_rest.Download(buffer.data(), length, end, 0)) {
            return AnsweredNotFound() ? Lookup::kAbsent : Lookup::kFailed;
        }
        if (EncryptionHeaderToHex(hex, buffer.data(), length) > 0) return Lookup::kFound;
        hex.clear();
        // The whole file was read: it holds no header.
        if (length >= m_rest.m_i64DownloadSize) break;
    }
    return Lookup::kFound;
}

CGoogleDrive::Lookup CGoogleDrive::FindIndexRecord(const std::string& folderPath, const std::string& folderId,
                                                   std::string& id) {
    id.clear();
    const std::u16string key = UTF8ToUnicode(ChildPath(folderPath, kIndexFileName));
    if (m_pPathIdMap) id = m_pPathIdMap->Get(key);
    if (!id.empty()) return Lookup::kFound;
    // Asked under the folder's own id whatever the lookup setting: a record
    // missed here would leave a second one behind after a rename.
    const Lookup found = FindByTitle(kIndexFileName, folderId, id);
    if (found == Lookup::kFound && m_pPathIdMap) m_pPathIdMap->Set(key, id);
    return found;
}

CGoogleDrive::Lookup CGoogleDrive::FillRealName(DRIVEITEM& item, const std::string& itemPath,
                                                const std::string& itemId, const char* caller) {
    std::string hex;
    if (Key()) {
        std::string headerId = itemId;
        Lookup found = Lookup::kFound;
        if (item.directory) found = FindIndexRecord(itemPath, itemId, headerId);
        if (found == Lookup::kFound) found = ReadNameHeader(headerId, hex);
        if (found == Lookup::kFailed) {
            LogMessage(eLogError, "%s failed to read enc header at line %i.", caller, __LINE__);
            MapRequestFailure();
            ClearNotFound();
            return Lookup::kFailed;
        }
        if (found == Lookup::kFound && hex.empty()) {
            LogMessage(eLogError, "%s failed to read enc header at line %i.", caller, __LINE__);
            return Lookup::kAbsent;
        }
        if (found == Lookup::kAbsent && !item.directory) return Lookup::kAbsent;  // gone meanwhile
    }
    if (!DetermineRealName(item, hex)) {
        if (m_nLastError == eDriveWrongKey) {
            LogMessage(eLogError, "Wrong key detected. Stopping backup/restore.");
            return Lookup::kFailed;
        }
        LogMessage(eLogError, "%s failed to determine real name at line %i.", caller, __LINE__);
        return Lookup::kAbsent;
    }
    if (!IsSafeEntryName(item.realname) && !m_bKeepsRefusedNames) {
        LogMessage(eLogError, "%s: the name of %s is not usable as a file name; left out", caller,
                   item.name.c_str());
        return Lookup::kAbsent;
    }
    return Lookup::kFound;
}

bool CGoogleDrive::ListDirectory(const std::string& path, DriveItemList& items, int flags, bool rawNames) {
    m_nLastError = eDriveOK;
    if (path.empty() || (flags & 3) == 3 || !EnsureAccessToken()) return false;
    std::string folderId;
    switch (Resolve(path, folderId)) {
        case Lookup::kFound: break;
        case Lookup::kAbsent: m_nLastError = eDriveNotFound; return false;
        case Lookup::kFailed: MapRequestFailure(); return false;
    }
    std::list<std::string> children;
    if (!m_rest.ListFolder(folderId, children)) {
        MapRequestFailure();
        return false;
    }
    const bool realNames = !rawNames && !m_bUnencryptedNames;
    const bool serviceFolder = FolderDepth(path) <= 3;
    for (const std::string& childId : children) {
        if (childId.empty()) continue;
        if (!m_rest.GetMetadata(childId)) {
            LogMessage(eLogError, "Failed to get metadata for child");
            if (AnsweredNotFound()) continue;  // deleted since the listing
            // Leaving it out would pass a failed read for a missing entry.
            MapRequestFailure();
            ClearNotFound();
            return false;
        }
        const JsonValue metadata = m_rest.m_jsonResponse;
        if (IsTrashed(metadata) || !HasText(metadata, "title")) continue;
        DRIVEITEM item;
        item.directory = Member(metadata, "mimeType").mStringValue == kFolderMimeType;
        item.name = Member(metadata, "title").mStringValue;
        if (!IsSafeEntryName(item.name)) {
            LogMessage(eLogError, "Google Drive entry titled %s is not usable as a file name; left out",
                       item.name.c_str());
            continue;
        }
        item.realname = item.name;
        item.haschildren = true;
        if (!item.directory) {
            if (serviceFolder && IsCloudServiceFileName(item.name, false)) continue;
            if (Key() && !m_bUnencryptedNames && !rawNames && EqualsNoCase(item.name, kIndexFileName)) continue;
            item.filesize = FileSizeOf(metadata);
            item.modifytime = ModifyTimeOf(metadata);
        }
        if (realNames) {
            const Lookup named = FillRealName(item, ChildPath(path, item.name), childId, "CGoogleDrive::ListDirectory");
            if (named == Lookup::kFailed) {
                ClearNotFound();
                return false;
            }
            if (named == Lookup::kAbsent) continue;
        }
        items.push_back(std::move(item));
    }
    return true;
}

bool CGoogleDrive::GetItemInfo(const std::string& path, int flags, DRIVEITEM& item, bool rawNames, bool force) {
    item = DRIVEITEM();
    if (path.empty() || ((flags & 8) && !force)) return false;
    m_nLastError = eDriveOK;
    std::string id;
    switch (Resolve(path, id)) {
        case Lookup::kFound: break;
        case Lookup::kAbsent: m_nLastError = eDriveNotFound; return false;
        case Lookup::kFailed: MapRequestFailure(); return false;
    }
    if (!EnsureAccessToken()) return false;
    if (!m_rest.GetMetadata(id)) {
        MapRequestFailure();
        return false;
    }
    const JsonValue metadata = m_rest.m_jsonResponse;
    if (IsTrashed(metadata)) {
        m_nLastError = eDriveNotFound;
        return false;
    }
    item.name = GetFileNameFromPath(path);
    item.realname = item.name;
    if (!HasText(metadata, "mimeType")) return false;
    if (Member(metadata, "mimeType").mStringValue == kFolderMimeType) {
        item.directory = true;
        item.haschildren = true;
    } else {
        if (!HasText(metadata, "fileSize")) return false;
        item.filesize = FileSizeOf(metadata);
    }
    if (!rawNames && !m_bUnencryptedNames && path != "/") {
        // The record answers whatever the name decodes to (a wrong key stays
        // in the last error), but a failed read is no answer.
        if (FillRealName(item, path, id, "CGoogleDrive::GetItemInfo") == Lookup::kFailed &&
            m_nLastError != eDriveWrongKey) {
            return false;
        }
    }
    return true;
}

bool CGoogleDrive::GetDownloadInfo(const std::string& path) {
    m_strPrimedPath.clear();
    std::string id;
    switch (Resolve(path, id)) {
        case Lookup::kFound: break;
        case Lookup::kAbsent: m_nLastError = eDriveNotFound; return false;
        case Lookup::kFailed: MapRequestFailure(); return false;
    }
    int64_t size = 0;
    std::u16string url;
    if (!m_rest.GetFile(id, size, url)) {
        MapRequestFailure();
        return false;
    }
    m_strPrimedPath = path;
    return true;
}

bool CGoogleDrive::PrepareDownload(const std::string& path) { return GetDownloadInfo(path); }

bool CGoogleDrive::DownloadRange(const std::string& path, int64_t offset, void* buffer, int* length,
                                 bool* endOfFile) {
    if (path.empty() || offset < 0 || !buffer || !length || *length <= 0 || !endOfFile || !EnsureAccessToken()) {
        return false;
    }
    // The address GetDownloadInfo primed serves the reads of that path only.
    if (path != m_strPrimedPath && !GetDownloadInfo(path)) return false;
    int32_t size = *length;
    bool end = false;
    if (!m_rest.Download(buffer, size, end, offset)) {
        if (AnsweredNotFound()) m_nLastError = eDriveNotFound;
        else MapRequestFailure();
        *length = 0;
        return false;
    }
    *length = size;
    // The end is where the file's size says, not where an answer claims: a
    // short answer is read on from where it stopped.
    *endOfFile = offset + size >= m_rest.m_i64DownloadSize;
    return true;
}

// --- uploads -------------------------------------------------------------------

bool CGoogleDrive::BeginUploadSession(const std::string& path, int64_t total) {
    m_upload = Upload();
    const std::string title = GetFileNameFromPath(path);
    if (path.empty() || path == "/" || total < 0 || !IsSafeEntryName(title)) {
        LOG_FAILURE_LINE();
        return false;
    }
    const std::string parent = ParentOf(path);
    if (parent != "/" && !CreateFolderPath(parent)) {
        LOG_FAILURE_LINE();
        return false;
    }
    std::string parentId, oldId;
    if (Resolve(parent, parentId) != Lookup::kFound) {
        MapRequestFailure();
        ClearNotFound();
        LOG_FAILURE_LINE();
        return false;
    }
    // The copy this upload replaces, deleted only once the new one stands.
    if (Resolve(path, oldId) == Lookup::kFailed) {
        MapRequestFailure();
        LOG_FAILURE_LINE();
        return false;
    }
    Upload upload;
    upload.path = path;
    upload.oldId = oldId;
    if (total == 0) {
        // Nothing to send: the file is made from its metadata alone.
        if (!m_rest.InsertFile(title, parentId, upload.id) || upload.id.empty()) {
            MapUploadFailure();
            LOG_FAILURE_LINE();
            return false;
        }
        upload.empty = true;
    } else {
        if (m_pPathIdMap && !m_pPathIdMap->PopSpareId(&m_rest, upload.id)) {
            MapRequestFailure();
            LOG_FAILURE_LINE();
            return false;
        }
        if (!m_rest.BeginUpload(title, parentId, upload.id, total)) {
            MapUploadFailure();
            LOG_FAILURE_LINE();
            return false;
        }
    }
    upload.active = true;
    m_upload = std::move(upload);
    return true;
}

bool CGoogleDrive::_UploadFileChunk(const std::string& path, int64_t offset, const void* data, int size, bool last,
                                    int /*fileTime*/, bool /*zipped*/, int64_t /*reserved*/) {
    m_nLastError = eDriveOK;
    if (path.empty() || offset < 0 || !data || size < 0 || !EnsureAccessToken()) return false;
    if (!m_upload.active || m_upload.path != path) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (m_upload.empty) {
        if (size != 0 || offset != 0) {
            LOG_FAILURE_LINE();
            return false;
        }
    } else if (size == 0 && m_upload.confirmed && offset == m_rest.m_i64UploadSize) {
        // The chunk before reached the total: nothing is left to send.
    } else {
        if (!m_rest.PutFileChunk(data, size, offset, m_rest.m_strUploadUrl)) {
            MapUploadFailure();
            return false;
        }
        if (offset + size == m_rest.m_i64UploadSize) {
            // The file exists only once the service answered with it.
            const std::string& id = Member(m_rest.m_jsonResponse, "id").mStringValue;
            if (id.empty()) {
                LOG_FAILURE_LINE();
                return false;
            }
            m_upload.id = id;
            m_upload.confirmed = true;
        }
    }
    if (!last) return true;
    if (!m_upload.empty && !m_upload.confirmed) {
        LOG_FAILURE_LINE();
        return false;
    }
    return FinishUpload();
}

bool CGoogleDrive::FinishUpload() {
    Upload upload = std::move(m_upload);
    m_upload = Upload();
    const std::u16string key = UTF8ToUnicode(upload.path);
    // What the map holds now is the copy this one replaces: another thread
    // may have stored the path since this upload began.
    const std::string replaced = m_pPathIdMap ? m_pPathIdMap->Exchange(key, upload.id) : upload.oldId;
    if (!replaced.empty() && replaced != upload.id && !DeleteId(replaced)) {
        // Two copies would stand under one name; the new one is taken back
        // and the previous copy stays.
        MapRequestFailure();
        ClearNotFound();
        DeleteId(upload.id);
        if (m_pPathIdMap) m_pPathIdMap->Set(key, replaced);
        LOG_FAILURE_LINE();
        return false;
    }
    return true;
}
