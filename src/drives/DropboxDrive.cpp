#include "drives/DropboxDrive.h"

#include <vector>

#include "cloud/PagingGuard.h"
#include "core/EncryptedStream.h"
#include "core/FailureLine.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "drives/BackupLayout.h"
#include "drives/PathIdMap.h"

namespace {

constexpr int kCurlAbortedByCallback = 42;

bool IsNumber(const JsonValue& v) {
    return v.mValueType == JsonValue::IntVal || v.mValueType == JsonValue::Int64Val ||
           v.mValueType == JsonValue::DoubleVal;
}

const JsonValue& Member(const JsonValue& v, const char* name) {
    static const JsonValue null;
    return v.mValueType == JsonValue::ObjectVal ? v.mObjectValue.Find(name) : null;
}

// Whether the answer's "error" object names the tag along its chain of
// ".tag" members: {"error": {".tag": "path", "path": {".tag": "not_found"}}}.
bool ErrorHasTag(const JsonValue& answer, std::string_view tag) {
    const JsonValue* level = &Member(answer, "error");
    for (int depth = 0; depth < 4 && level->mValueType == JsonValue::ObjectVal; ++depth) {
        const JsonValue& t = Member(*level, ".tag");
        if (t.mValueType != JsonValue::StringVal) return false;
        if (t.mStringValue == tag) return true;
        const JsonValue& inner = Member(*level, t.mStringValue.c_str());
        // A tag's details may sit under "reason" instead of its own name.
        level = inner.mValueType == JsonValue::ObjectVal ? &inner : &Member(*level, "reason");
    }
    return false;
}

// A failed upload request whose session the service no longer holds or
// takes: expired or unknown, at another offset, or a refused precondition.
bool SessionLost(const CDropBoxRESTApi& rest) {
    if (rest.m_nCurlError != 0) return false;
    if (rest.m_nHttpStatus == 412) return true;
    if (rest.m_nHttpStatus != 409) return false;
    const JsonValue& tag = Member(Member(rest.m_jsonResponse, "error"), ".tag");
    if (tag.mValueType != JsonValue::StringVal) return false;
    return tag.mStringValue == "not_found" || tag.mStringValue == "lookup_failed" ||
           tag.mStringValue == "incorrect_offset" || tag.mStringValue == "closed";
}

// Folders below the account's root: "/" is 0, "/a" 1, "/a/b/c" 3.
int Depth(const std::string& folder) {
    int n = 0;
    for (size_t i = 0; i < folder.size(); ++i)
        if (folder[i] == '/' && i + 1 < folder.size()) ++n;
    return n;
}

std::string Child(const std::string& folder, const std::string& name) {
    return (folder.empty() || folder.back() != '/' ? folder + "/" : folder) + name;
}

// The backup's own files sit in the folders of the device, the user and the
// backup set; a user's file of such a name deeper down is the user's.
constexpr int kServiceFileDepth = 3;

}  // namespace

CDropboxDrive::CDropboxDrive() { AttachRestClient(m_RestClient); }

CDropboxDrive::~CDropboxDrive() = default;

int CDropboxDrive::RequestError() const {
    const CDropBoxRESTApi& rest = m_RestClient;
    if (rest.m_nCurlError == kCurlAbortedByCallback) return eDriveOK;  // the owner stopped it
    if (rest.m_nCurlError != 0) return eDriveNetwork;
    if (rest.m_nHttpStatus == 401) return eDriveNotAuthorized;
    if (rest.m_nHttpStatus == 409 && ErrorHasTag(rest.m_jsonResponse, "not_found")) return eDriveNotFound;
    if (rest.m_nHttpStatus == 409 && ErrorHasTag(rest.m_jsonResponse, "insufficient_space")) return eDriveFull;
    return eDriveNetwork;
}

// --- folders -------------------------------------------------------------

bool CDropboxDrive::CheckRemoteChanges(const std::string& /*path*/, bool& changed) {
    changed = false;
    return true;
}

bool CDropboxDrive::CreateFolder(const std::string& path) {
    m_nLastError = eDriveOK;
    if (path.empty() || !EnsureAccessToken()) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (m_RestClient.CreateFolder(UTF8ToUnicode(path))) return true;
    // The folder being there already is what was asked for.
    const JsonValue& error = Member(m_RestClient.m_jsonResponse, "error");
    if (m_RestClient.m_nHttpStatus == 409 && ErrorHasTag(m_RestClient.m_jsonResponse, "conflict")) {
        const JsonValue& inner = Member(Member(error, "path"), "conflict");
        if (Member(inner, ".tag").mStringValue == "folder") return true;
    }
    m_nLastError = RequestError();
    return false;
}

bool CDropboxDrive::CreateDirectory(const std::string& path, std::string_view realName) {
    if (path.empty() || !EnsureAccessToken() || !CreateFolder(path)) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (!m_pKey || realName.empty() || m_bUnencryptedNames) return true;
    std::vector<uint8_t> header(kMaxIndexRecordSize, 0);
    int length = static_cast<int>(header.size());
    if (!WriteEncryptionHeader(realName, header.data(), &length, m_pKey->bytes)) {
        LOG_FAILURE_LINE();
        return false;
    }
    m_RestClient.m_pUploadThrottleMgr = m_pUploadThrottleMgr;
    const std::string index = Child(path, kIndexFileName);
    if (!m_RestClient.PutFile(UTF8ToUnicode(index), header.data(), length)) {
        m_nLastError = RequestError();
        LOG_FAILURE_LINE();
        return false;
    }
    // Only a record the service holds whole names the folder.
    const JsonValue& size = Member(m_RestClient.m_jsonResponse, "size");
    if (!IsNumber(size) || size.mInt64Value != length) {
        LogMessage(eLogError, "Dropbox did not confirm the %i bytes of %s", length, index.c_str());
        m_nLastError = eDriveNetwork;
        return false;
    }
    return true;
}

bool CDropboxDrive::CreateFolderPath(const std::string& path) {
    std::vector<std::string> parts;
    SplitString(path, "/", parts);
    std::string built;
    for (const std::string& part : parts) {
        if (part.empty()) {
            built += "/";
            continue;
        }
        built += part;
        const bool known = m_pPathIdMap && !m_pPathIdMap->Get(UTF8ToUnicode(built)).empty();
        if (!known) {
            bool exists = true;
            // A check without an answer ends the walk: nothing below it
            // could be checked or made either.
            if (!ItemExists(built, exists, true) || (!exists && !CreateFolder(built))) return false;
        }
        built += "/";
    }
    return true;
}

bool CDropboxDrive::MoveFile(const std::string& from, const std::string& to) {
    m_nLastError = eDriveOK;
    if (RefusedEntryPath(from, "move") || RefusedEntryPath(to, "move to") || !EnsureAccessToken()) return false;
    if (m_RestClient.Move(UTF8ToUnicode(from), UTF8ToUnicode(to))) return true;
    m_nLastError = RequestError();
    return false;
}

bool CDropboxDrive::MoveDirectory(const std::string& from, const std::string& to) { return MoveFile(from, to); }

bool CDropboxDrive::RenameDirectory(const std::string& path, const std::string& newName) {
    // Encrypted names: the stored name stays, its "index" record changes.
    if (RefusedEntryPath(path, "rename")) return false;
    if (m_pKey && !m_bUnencryptedNames) return CreateDirectory(path, newName);
    return MoveFile(path, Child(GetParentPath(path), newName));
}

bool CDropboxDrive::RenameFile(const std::string& path, const std::string& newName) {
    return MoveDirectory(path, Child(GetParentPath(path), newName));
}

bool CDropboxDrive::DeleteDirectory(const std::string& path, int /*reserved*/) {
    m_nLastError = eDriveOK;
    if (RefusedEntryPath(path, "delete") || !EnsureAccessToken()) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (m_RestClient.Delete(UTF8ToUnicode(path))) return true;
    m_nLastError = RequestError();
    return false;
}

bool CDropboxDrive::DeleteFile(const std::string& path, int reserved) { return DeleteDirectory(path, reserved); }

// --- listings and items ----------------------------------------------------

bool CDropboxDrive::ReadNameHeader(const std::string& headerPath, std::string& hex) {
    hex.clear();
    std::vector<uint8_t> buffer(kHeaderSecondRead, 0);
    for (const int want : {kHeaderFirstRead, kHeaderSecondRead}) {
        int length = want;
        bool end = false;
        if (!DownloadRange(headerPath, 0, buffer.data(), &length, &end)) return false;
        if (EncryptionHeaderToHex(hex, buffer.data(), length) > 0) return true;
        hex.clear();
        // A file shorter than the first read holds no longer header.
        if (end) break;
    }
    return true;
}

CDropboxDrive::EntryOutcome CDropboxDrive::DescribeEntry(const std::string& folder, const JsonValue& entry,
                                                         bool rawNames, int depth, DRIVEITEM& item) {
    item = DRIVEITEM{};
    const JsonValue& tag = Member(entry, ".tag");
    const JsonValue& display = Member(entry, "path_display");
    if (tag.mValueType != JsonValue::StringVal || display.mValueType != JsonValue::StringVal) {
        LogMessage(eLogError, "Invalid entry in Dropbox folder contents");
        return EntryOutcome::Unreadable;
    }
    item.directory = tag.mStringValue == "folder";
    item.haschildren = true;
    item.name = item.realname = GetFileNameFromPath(display.mStringValue);
    if (!IsSafeEntryName(item.name)) {
        LogMessage(eLogError, "Left out the Dropbox entry \"%s\": its name cannot be a path component.",
                   display.mStringValue.c_str());
        return EntryOutcome::Unreadable;
    }
    const bool encryptedNames = m_pKey && !m_bUnencryptedNames;
    if (!item.directory) {
        const bool indexToo = encryptedNames && !rawNames;
        if (depth <= kServiceFileDepth ? IsCloudServiceFileName(item.name, indexToo)
                                       : indexToo && EqualsNoCase(item.name, kIndexFileName)) {
            return EntryOutcome::Skip;
        }
        const JsonValue& size = Member(entry, "size");
        if (IsNumber(size)) item.filesize = size.mInt64Value;
    }
    if (rawNames || m_bUnencryptedNames) return EntryOutcome::Keep;

    std::string hex;
    if (m_pKey) {
        const std::string entryPath = Child(folder, item.name);
        if (!ReadNameHeader(item.directory ? Child(entryPath, kIndexFileName) : entryPath, hex)) {
            // A folder without its record keeps its stored name; anything
            // else that cannot be read fails the listing rather than give a
            // wrong name.
            if (GetLastDriveError() != eDriveNotFound) return EntryOutcome::Failed;
            m_nLastError = eDriveOK;
        } else if (hex.empty()) {
            LogMessage(eLogError, "%s failed to read enc header at line %i.", "CDropboxDrive::ListDirectory",
                       __LINE__);
            return EntryOutcome::Unreadable;
        }
    }
    if (DetermineRealName(item, hex)) return EntryOutcome::Keep;
    if (m_nLastError == eDriveWrongKey) {
        LogMessage(eLogError, "Wrong key detected. Stopping backup/restore.");
        return EntryOutcome::WrongKey;
    }
    LogMessage(eLogError, "%s failed to determine real name at line %i.", "CDropboxDrive::ListDirectory", __LINE__);
    return EntryOutcome::Unreadable;
}

bool CDropboxDrive::List(const std::string& path, DriveItemList& items, int flags, bool rawNames, int& unreadable) {
    m_nLastError = eDriveOK;
    unreadable = 0;
    if (path.empty() || (flags & 3) == 3 || !EnsureAccessToken()) return false;
    if (!m_RestClient.ListFolder(UTF8ToUnicode(path))) {
        m_nLastError = RequestError();
        return false;
    }
    const int depth = Depth(path);
    CPagingGuard pages("Dropbox listing");
    for (;;) {
        // Copies: reading a header replaces the client's answer.
        const JsonValue answer = m_RestClient.m_jsonResponse;
        const JsonValue& entries = Member(answer, "entries");
        if (entries.mValueType != JsonValue::ArrayVal) {
            LogMessage(eLogError, "Invalid listing of Dropbox folder %s", path.c_str());
            m_nLastError = eDriveNetwork;
            return false;
        }
        for (const JsonValue& entry : entries.mArrayValue) {
            DRIVEITEM item;
            switch (DescribeEntry(path, entry, rawNames, depth, item)) {
                case EntryOutcome::Keep: items.push_back(std::move(item)); break;
                case EntryOutcome::Skip: break;
                case EntryOutcome::Unreadable: ++unreadable; break;
                case EntryOutcome::WrongKey: return false;
                case EntryOutcome::Failed: return false;
            }
        }
        const JsonValue& more = Member(answer, "has_more");
        if (more.mValueType != JsonValue::BoolVal || !more.mBoolValue) return true;
        const JsonValue& cursor = Member(answer, "cursor");
        if (cursor.mValueType != JsonValue::StringVal || cursor.mStringValue.empty()) {
            LogMessage(eLogError, "Invalid listing of Dropbox folder %s", path.c_str());
            m_nLastError = eDriveNetwork;
            return false;
        }
        if (!pages.Next(cursor.mStringValue)) {
            m_nLastError = eDriveNetwork;
            return false;
        }
        if (!EnsureAccessToken()) return false;
        if (!m_RestClient.GetDelta(cursor.mStringValue)) {
            // A page that went missing is no missing folder.
            m_nLastError = RequestError() == eDriveNotFound ? eDriveNetwork : RequestError();
            return false;
        }
    }
}

bool CDropboxDrive::ListDirectory(const std::string& path, DriveItemList& items, int flags, bool rawNames) {
    int unreadable = 0;
    return List(path, items, flags, rawNames, unreadable);
}

bool CDropboxDrive::IsDirectoryEmpty(const std::string& path, bool& empty, bool rawNames) {
    m_nLastError = eDriveOK;
    DriveItemList items;
    int unreadable = 0;
    if (List(path, items, 0, rawNames, unreadable)) {
        empty = items.empty() && unreadable == 0;
        return true;
    }
    if (GetLastDriveError() == eDriveNotFound) {
        empty = true;
        return true;
    }
    return false;
}

bool CDropboxDrive::GetItemInfo(const std::string& path, int flags, DRIVEITEM& item, bool rawNames, bool force) {
    item = DRIVEITEM{};
    if (path.empty() || ((flags & 8) && !force) || !EnsureAccessToken()) return false;
    m_nLastError = eDriveOK;
    if (!m_RestClient.GetMetadata(UTF8ToUnicode(path))) {
        // A deleted entry answers 200 with "is_deleted".
        m_nLastError = m_RestClient.m_nHttpStatus == 200 ? eDriveNotFound : RequestError();
        return false;
    }
    item.name = item.realname = GetFileNameFromPath(path);
    const JsonValue answer = m_RestClient.m_jsonResponse;
    const JsonValue& tag = Member(answer, ".tag");
    if (tag.mValueType != JsonValue::StringVal) {
        LogMessage(eLogError, "Invalid Dropbox metadata of %s", path.c_str());
        m_nLastError = eDriveNetwork;
        return false;
    }
    if (tag.mStringValue == "folder") {
        item.directory = true;
        item.haschildren = true;
    } else {
        const JsonValue& size = Member(answer, "size");
        if (size.mValueType == JsonValue::NullVal) {
            LogMessage(eLogError, "Invalid Dropbox metadata of %s", path.c_str());
            m_nLastError = eDriveNetwork;
            return false;
        }
        if (IsNumber(size)) item.filesize = size.mInt64Value;
    }
    if (rawNames || m_bUnencryptedNames) return true;
    std::string hex;
    if (m_pKey && !ReadNameHeader(item.directory ? Child(path, kIndexFileName) : path, hex)) {
        // No record (or the file went away meanwhile): the stored name
        // stands; a read that failed otherwise tells nothing.
        if (GetLastDriveError() != eDriveNotFound) return false;
        hex.clear();
    }
    m_nLastError = eDriveOK;
    DetermineRealName(item, hex);
    return true;
}

// --- changes and quota -----------------------------------------------------

std::string CDropboxDrive::GetChanges(const std::string& cursor, const std::string& /*path*/) {
    if (!EnsureAccessToken()) return std::string();
    m_RestClient.GetDelta(cursor);
    return m_RestClient.m_strResponse;
}

std::string CDropboxDrive::GetLatestCursor(const std::string& path) {
    if (!EnsureAccessToken()) return std::string();
    return m_RestClient.GetLatestCursor(path == "/" ? std::string() : path);
}

bool CDropboxDrive::GetQuota(int& total, int& used, bool cachedOnly) {
    m_nLastError = eDriveOK;
    if (cachedOnly) return CachedQuota(total, used);
    if (!EnsureAccessToken() || !m_RestClient.GetQuota()) return false;
    // The engines take the Dropbox quota from the export's own query.
    const JsonValue& answer = m_RestClient.m_jsonResponse;
    if (Member(answer, "used").mValueType == JsonValue::NullVal ||
        Member(answer, "allocation").mValueType == JsonValue::NullVal) {
        total = used = 0;
    }
    return false;
}

// --- transfers -------------------------------------------------------------

bool CDropboxDrive::BeginUploadSession(const std::string& /*path*/, int64_t /*total*/) {
    if (m_RestClient.BeginUpload()) return true;
    m_nLastError = RequestError();
    return false;
}

bool CDropboxDrive::PrepareSnapshotTarget(const std::string& path) {
    return CreateFolderPath(GetParentPath(path));
}

bool CDropboxDrive::_UploadFileChunk(const std::string& path, int64_t offset, const void* data, int size, bool last,
                                     int /*fileTime*/, bool /*zipped*/, int64_t /*reserved*/) {
    m_nLastError = eDriveOK;
    if (path.empty() || offset < 0 || !data || size < 0 || !EnsureAccessToken()) return false;
    m_RestClient.m_pUploadThrottleMgr = m_pUploadThrottleMgr;
    bool ok = m_RestClient.PutFileChunk(data, size, offset);
    if (ok && last) {
        const int64_t total = offset + size;
        ok = m_RestClient.FinishUpload(UTF8ToUnicode(path));
        if (ok) {
            // Done only when the service holds the whole file.
            const JsonValue& stored = Member(m_RestClient.m_jsonResponse, "size");
            if (!IsNumber(stored) || stored.mInt64Value != total) {
                LogMessage(eLogError, "Dropbox did not confirm the %lld bytes of %s", static_cast<long long>(total),
                           path.c_str());
                m_nLastError = eDriveNetwork;
                return false;
            }
        }
    }
    if (ok) return true;
    if (SessionLost(m_RestClient)) {
        LogMessage(eLogWarning, "Dropbox no longer takes the upload session of %s (%i)", path.c_str(),
                   m_RestClient.m_nHttpStatus);
        m_RestClient.m_strSessionId.clear();
        m_bUploadSessionLost = true;
        return false;
    }
    m_nLastError = RequestError();
    // A service that is busy or overloaded is asked again like a network
    // that failed, when the owner says so.
    const int status = m_RestClient.m_nHttpStatus;
    if (m_nLastError == eDriveNetwork && m_RestClient.m_nCurlError == 0 && status != 429 && status < 500) {
        m_nLastError = eDriveOK;
    }
    return false;
}

bool CDropboxDrive::DownloadRange(const std::string& path, int64_t offset, void* buffer, int* length,
                                  bool* endOfFile) {
    if (path.empty() || offset < 0 || !buffer || !length || *length <= 0 || !endOfFile || !EnsureAccessToken())
        return false;
    m_nLastError = eDriveOK;
    int32_t size = *length;
    bool end = false;
    if (!m_RestClient.Download(buffer, size, UTF8ToUnicode(path), end, offset)) {
        m_nLastError = RequestError();
        *length = 0;
        return false;
    }
    if (m_RestClient.m_nHttpStatus == 416) {
        *length = 0;
        *endOfFile = true;
        return true;
    }
    if (m_RestClient.m_nHttpStatus < 200 || m_RestClient.m_nHttpStatus > 399) {
        m_nLastError = eDriveNetwork;
        return false;
    }
    *length = size;
    *endOfFile = end;
    return true;
}
