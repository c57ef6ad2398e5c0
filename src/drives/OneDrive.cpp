#include "drives/OneDrive.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "cloud/TimeText.h"
#include "core/EncryptedStream.h"
#include "core/FailureLine.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "drives/BackupLayout.h"

namespace {

bool IsRoot(const std::string& path) { return path.empty() || path == "/"; }

// The parent of an item path; "/" for a top-level item.
std::string ParentOf(const std::string& path) {
    std::string parent = GetParentPath(path);
    return parent.empty() ? std::string("/") : parent;
}

std::string ChildPath(const std::string& folder, const std::string& name) {
    return (IsRoot(folder) ? std::string() : RemoveTrailingBackslash(folder)) + "/" + name;
}

const JsonValue& Member(const JsonValue& value, const char* name) {
    static const JsonValue null;
    return value.mValueType == JsonValue::ObjectVal ? value.mObjectValue.Find(name) : null;
}

bool HasMember(const JsonValue& value, const char* name) {
    if (value.mValueType != JsonValue::ObjectVal) return false;
    const auto& members = value.mObjectValue;
    return std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
}

bool IsNumber(const JsonValue& value) {
    return value.mValueType == JsonValue::IntVal || value.mValueType == JsonValue::Int64Val ||
           value.mValueType == JsonValue::FloatVal || value.mValueType == JsonValue::DoubleVal;
}

// "lastModifiedDateTime" ("2015-03-04T05:06:07.123Z", the fraction
// optional, UTC) as seconds since 1970, clamped as file times are; 0 when
// it does not read as a date and time.
int32_t ModifyTimeOf(const std::string& text) {
    TimeRecord record;
    if (!ParseTime(text.c_str(), "%Y-%m-%dT%H:%M:%S", record)) return 0;
    const int64_t seconds = UtcSecondsOf(record);
    constexpr int64_t kFileTimeEpoch = 11644473600;  // 1601 to 1970, in seconds
    return static_cast<int32_t>(FileTimeToUnixTime((seconds + kFileTimeEpoch) * 10000000));
}

}  // namespace

COneDrive::COneDrive() { AttachRestClient(m_rest); }

COneDrive::~COneDrive() = default;

void COneDrive::MapRequestFailure(bool upload) {
    const int curl = m_rest.m_nCurlError;
    const int status = m_rest.m_nHttpStatus;
    if (curl >= CURLE_COULDNT_RESOLVE_PROXY && curl <= CURLE_WEIRD_SERVER_REPLY) m_nLastError = eDriveNetwork;
    else if (status == 401) m_nLastError = eDriveNotAuthorized;
    else if (status == 507 && upload) m_nLastError = eDriveFull;
    else if (status == 404 && !upload) m_nLastError = eDriveNotFound;
}

// --- folders -----------------------------------------------------------------

bool COneDrive::CheckRemoteChanges(const std::string& /*path*/, bool& changed) {
    changed = false;
    return true;
}

bool COneDrive::CreateFolder(const std::string& path) {
    // The application's folder is always there.
    if (IsRoot(path)) return true;
    const std::string name = GetFileNameFromPath(path);
    if (!IsSafeEntryName(name)) {
        LogMessage(eLogError, "Refused to create a folder named %s", path.c_str());
        return false;
    }
    if (!EnsureAccessToken()) return false;
    if (m_rest.CreateFolder(UTF8ToUnicode(ParentOf(path)), UTF8ToUnicode(name))) return true;
    if (m_rest.m_nHttpStatus == 409) return true;  // the folder exists
    MapRequestFailure(false);
    return false;
}

bool COneDrive::CreateDirectory(const std::string& path, std::string_view realName) {
    if (path.empty() || !EnsureAccessToken() || !CreateFolder(path)) return false;
    const uint8_t* key = Key();
    if (!key || realName.empty() || m_bUnencryptedNames) return true;
    std::vector<uint8_t> header(static_cast<size_t>(kMaxIndexRecordSize), 0);
    int length = static_cast<int>(header.size());
    if (!WriteEncryptionHeader(realName, header.data(), &length, key)) {
        LOG_FAILURE_LINE();
        return false;
    }
    // One request that replaces an earlier record.
    if (!m_rest.PutFile(UTF8ToUnicode(ChildPath(path, kIndexFileName)), header.data(), length)) {
        MapRequestFailure(true);
        return false;
    }
    return true;
}

bool COneDrive::MoveFile(const std::string& from, const std::string& to) {
    m_nLastError = eDriveOK;
    if (RefusedEntryPath(from, "move") || RefusedEntryPath(to, "move to") || !EnsureAccessToken()) return false;
    const std::string fromParent = ParentOf(from), toParent = ParentOf(to);
    const std::string oldName = GetFileNameFromPath(from), newName = GetFileNameFromPath(to);
    if (!IsSafeEntryName(newName)) {
        LogMessage(eLogError, "Refused to move %s to %s", from.c_str(), to.c_str());
        return false;
    }
    bool ok = true;
    if (fromParent == toParent) {
        if (oldName == newName) return true;
        ok = m_rest.Rename(UTF8ToUnicode(from), UTF8ToUnicode(newName));
    } else if (oldName == newName) {
        ok = m_rest.Move(UTF8ToUnicode(from), UTF8ToUnicode(toParent));
    } else {
        const std::u16string parent = UTF8ToUnicode(toParent);
        ok = m_rest.Rename(UTF8ToUnicode(from), UTF8ToUnicode(newName), &parent);
    }
    if (!ok) MapRequestFailure(false);
    return ok;
}

bool COneDrive::MoveDirectory(const std::string& from, const std::string& to) { return MoveFile(from, to); }

bool COneDrive::RenameDirectory(const std::string& path, const std::string& newName) {
    if (RefusedEntryPath(path, "rename") || !IsSafeEntryName(newName)) {
        LOG_FAILURE_LINE();
        return false;
    }
    // Encrypted names: the stored name stays, the record takes the new name.
    if (Key() && !m_bUnencryptedNames) return CreateDirectory(path, newName);
    return MoveFile(path, ChildPath(ParentOf(path), newName));
}

bool COneDrive::RenameFile(const std::string& path, const std::string& newName) {
    if (RefusedEntryPath(path, "rename") || !IsSafeEntryName(newName)) {
        LOG_FAILURE_LINE();
        return false;
    }
    return MoveDirectory(path, ChildPath(ParentOf(path), newName));
}

bool COneDrive::DeleteDirectory(const std::string& path, int /*reserved*/) { return DeleteFile(path, 0); }

bool COneDrive::DeleteFile(const std::string& path, int /*reserved*/) {
    m_nLastError = eDriveOK;
    if (RefusedEntryPath(path, "delete") || !EnsureAccessToken()) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (m_rest.Delete(UTF8ToUnicode(path))) return true;
    MapRequestFailure(false);
    return false;
}

// --- items and listings --------------------------------------------------------

void COneDrive::ReadItemMembers(const JsonValue& answer, DRIVEITEM& item) const {
    item.directory = HasMember(answer, "folder");
    if (item.directory) return;  // folders get no size and no time
    const JsonValue& size = Member(answer, "size");
    if (IsNumber(size) && size.mInt64Value >= 0) item.filesize = size.mInt64Value;
    const JsonValue& modified = Member(answer, "lastModifiedDateTime");
    if (modified.mValueType == JsonValue::StringVal) {
        item.modifytime = ModifyTimeOf(modified.mStringValue);
        if (item.modifytime != 0) item.modifyMs = RFC3339Milliseconds(modified.mStringValue.c_str());
    }
}

COneDrive::HeaderRead COneDrive::ReadNameHeader(const std::string& path, std::string& hex) {
    hex.clear();
    std::vector<char> buffer(static_cast<size_t>(kHeaderSecondRead), 0);
    for (const int wanted : {kHeaderFirstRead, kHeaderSecondRead}) {
        int length = wanted;
        bool end = false;
        if (!DownloadRange(path, 0, buffer.data(), &length, &end)) return HeaderRead::kFailed;
        if (EncryptionHeaderToHex(hex, buffer.data(), length) > 0) return HeaderRead::kRead;
        if (end) break;  // the whole file was read: a second read gives no more
    }
    hex.clear();
    return HeaderRead::kNone;
}

bool COneDrive::FillListedName(DRIVEITEM& item, const std::string& folder, bool& keep) {
    keep = true;
    const std::string itemPath = ChildPath(folder, item.name);
    const std::string headerPath = item.directory ? ChildPath(itemPath, kIndexFileName) : itemPath;
    std::string hex;
    switch (ReadNameHeader(headerPath, hex)) {
        case HeaderRead::kRead: break;
        case HeaderRead::kNone:
            LogMessage(eLogError, "%s failed to read enc header at line %i.", "COneDrive::ListDirectory", __LINE__);
            keep = false;
            return true;
        case HeaderRead::kFailed:
            if (m_nLastError == eDriveNotFound) {
                // A folder without a record keeps its stored name; a file that
                // went away is not listed.
                m_nLastError = eDriveOK;
                keep = item.directory;
                return true;
            }
            // An unreadable header is no name: the listing fails rather than
            // hand out the stored name as the real one.
            LogMessage(eLogError, "%s failed to read enc header at line %i.", "COneDrive::ListDirectory", __LINE__);
            return false;
    }
    if (DetermineRealName(item, hex)) return true;
    if (m_nLastError == eDriveWrongKey) {
        LogMessage(eLogError, "Wrong key detected. Stopping backup/restore.");
        return false;
    }
    LogMessage(eLogError, "%s failed to determine real name at line %i.", "COneDrive::ListDirectory", __LINE__);
    keep = false;
    return true;
}

bool COneDrive::ListDirectory(const std::string& path, DriveItemList& items, int flags, bool rawNames) {
    m_nLastError = eDriveOK;
    if (path.empty() || (flags & 3) == 3 || !EnsureAccessToken()) return false;
    if (!m_rest.GetMetadata(UTF8ToUnicode(path), true)) {
        MapRequestFailure(false);
        return false;
    }
    // Kept aside: the header reads below reuse the client's answer members.
    const JsonValue answer = m_rest.m_jsonResponse;
    const JsonValue& children = Member(answer, "children");
    if (children.mValueType != JsonValue::ArrayVal) {
        LogMessage(eLogError, "OneDrive listing of %s without its children", path.c_str());
        return false;
    }
    const bool key = Key() != nullptr;
    for (const JsonValue& child : children.mArrayValue) {
        DRIVEITEM item;
        if (!HasMember(child, "parentReference")) {
            // Without its place the entry names nothing in this folder.
            LogMessage(eLogError, "Invalid entry in One folder contents");
            continue;
        }
        const JsonValue& name = Member(child, "name");
        if (name.mValueType == JsonValue::StringVal) item.name = name.mStringValue;
        if (!IsSafeEntryName(item.name)) {
            LogMessage(eLogError, "Left out of the listing of %s: an entry whose name cannot be a path component",
                       path.c_str());
            continue;
        }
        item.realname = item.name;
        item.haschildren = true;
        ReadItemMembers(child, item);
        if (!item.directory &&
            IsCloudServiceFileName(item.name, key && !m_bUnencryptedNames && !rawNames)) {
            continue;
        }
        if (rawNames || m_bUnencryptedNames) {
            items.push_back(std::move(item));
            continue;
        }
        if (!key) {
            if (DetermineRealName(item, {})) {
                items.push_back(std::move(item));
            } else {
                LogMessage(eLogError, "%s failed to determine real name at line %i.", "COneDrive::ListDirectory",
                           __LINE__);
            }
            continue;
        }
        bool keep = false;
        if (!FillListedName(item, path, keep)) return false;
        if (keep) items.push_back(std::move(item));
    }
    return true;
}

bool COneDrive::GetItemInfo(const std::string& path, int flags, DRIVEITEM& item, bool rawNames, bool force) {
    item = DRIVEITEM{};
    if (path.empty() || ((flags & 8) && !force) || !EnsureAccessToken()) return false;
    if (!m_rest.GetMetadata(UTF8ToUnicode(path), false)) {
        MapRequestFailure(false);
        return false;
    }
    const JsonValue& answer = m_rest.m_jsonResponse;
    item.name = item.realname = IsRoot(path) ? std::string() : GetFileNameFromPath(RemoveTrailingBackslash(path));
    if (HasMember(answer, "folder")) {
        item.directory = true;
        item.haschildren = true;
    } else if (!HasMember(answer, "size")) {
        LogMessage(eLogError, "OneDrive answered for %s without the item's size", path.c_str());
        return false;
    } else {
        const JsonValue& size = Member(answer, "size");
        if (IsNumber(size) && size.mInt64Value >= 0) item.filesize = size.mInt64Value;
    }
    if (rawNames || m_bUnencryptedNames) return true;
    std::string hex;
    if (Key()) {
        // A folder without its record is no failure of the query.
        const int error = m_nLastError;
        ReadNameHeader(item.directory ? ChildPath(path, kIndexFileName) : path, hex);
        m_nLastError = error;
    }
    // The record keeps what the name's reading left in it.
    DetermineRealName(item, hex);
    return true;
}

std::string COneDrive::GetChanges(const std::string& cursor, const std::string& path) {
    if (!EnsureAccessToken()) return std::string();
    m_rest.GetDelta(cursor, UTF8ToUnicode(path));
    return m_rest.m_strResponse;
}

bool COneDrive::GetQuota(int& total, int& used, bool cachedOnly) {
    m_nLastError = eDriveOK;
    if (cachedOnly) return CachedQuota(total, used);
    EnsureAccessToken();
    return false;
}

// --- transfers -----------------------------------------------------------------

bool COneDrive::DownloadRange(const std::string& path, int64_t offset, void* buffer, int* length, bool* endOfFile) {
    m_nLastError = eDriveOK;
    if (path.empty() || offset < 0 || !buffer || !length || *length <= 0 || !endOfFile || !EnsureAccessToken())
        return false;
    *endOfFile = false;
    // The address belongs to one path: a read of another path asks again.
    if (offset == 0 || path != m_strDownloadPath || m_rest.m_strDownloadUrl.empty()) {
        m_strDownloadPath.clear();
        m_rest.m_strDownloadUrl.clear();
        if (!m_rest.GetFile(UTF8ToUnicode(path), m_rest.m_strDownloadUrl)) {
            MapRequestFailure(false);
            *length = 0;
            return false;
        }
        m_strDownloadPath = path;
    }
    int32_t size = *length;
    bool end = false;
    if (!m_rest.Download(buffer, size, m_rest.m_strDownloadUrl, end, offset)) {
        MapRequestFailure(false);
        *length = 0;
        return false;
    }
    *length = size;
    *endOfFile = end;
    return true;
}

bool COneDrive::BeginUploadSession(const std::string& path, int64_t total) {
    const std::string parent = ParentOf(path);
    if (!IsRoot(parent)) {
        bool exists = false;
        if (!ItemExists(parent, exists, true) || (!exists && !CreateFolder(parent))) {
            LOG_FAILURE_LINE();
            return false;
        }
    }
    m_rest.m_i64UploadSize = total;
    return true;
}

bool COneDrive::_UploadFileChunk(const std::string& path, int64_t offset, const void* data, int size, bool /*last*/,
                                 int /*fileTime*/, bool /*zipped*/, int64_t /*reserved*/) {
    m_nLastError = eDriveOK;
    if (path.empty() || IsRoot(path) || offset < 0 || !data || size < 0 || !EnsureAccessToken()) return false;
    const int64_t total = m_rest.m_i64UploadSize >= 0 ? m_rest.m_i64UploadSize : size;
    const std::string name = GetFileNameFromPath(path);
    const std::u16string wideName = UTF8ToUnicode(name);
    const bool longName = wideName.size() >= kLongNameUnits || name.size() > kLongNameBytes;

    // A file that fits one chunk, when it is empty or its name too long for
    // a session: one request. A file of more chunks always takes a session.
    if (offset == 0 && size == total && (total == 0 || longName)) {
        if (!m_rest.PutFile(UTF8ToUnicode(path), data, size)) {
            MapRequestFailure(true);
            return false;
        }
        // Stored only when the service answered with the item.
        if (!HasMember(m_rest.m_jsonResponse, "id")) {
            LogMessage(eLogError, "OneDrive stored %s without answering with the item", path.c_str());
            return false;
        }
        return true;
    }
    // The file is complete: an empty chunk at its end sends nothing.
    if (offset >= total && size == 0) return true;
    if (offset == 0) {
        std::string url;
        if (!m_rest.BeginUpload(UTF8ToUnicode(ParentOf(path)), wideName, url)) {
            MapRequestFailure(true);
            return false;
        }
        if (url.empty()) {
            LogMessage(eLogError, "OneDrive opened an upload session for %s without its address", path.c_str());
            return false;
        }
    }
    if (!m_rest.PutFileChunk(total, data, size, offset, m_rest.m_strUploadUrl)) {
        MapRequestFailure(true);
        return false;
    }
    return true;
}
