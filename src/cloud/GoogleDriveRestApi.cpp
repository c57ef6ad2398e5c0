#include "cloud/GoogleDriveRestApi.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "cloud/PagingGuard.h"
#include "core/Configuration.h"
#include "core/Log.h"
#include "core/Utils.h"

namespace {

const JsonValue& Member(const JsonValue& value, std::string_view name) {
    return value.mObjectValue.Find(name);
}

bool HasMember(const JsonValue& value, std::string_view name) {
    if (value.mValueType != JsonValue::ObjectVal) return false;
    const auto& members = value.mObjectValue;
    return std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
}

std::string StringOf(const JsonValue& value) {
    return value.mValueType == JsonValue::StringVal ? value.mStringValue : std::string();
}

bool IsObject(const JsonValue& value) { return value.mValueType == JsonValue::ObjectVal; }

// "bytes=0-N" of a session's answer: the count of bytes it holds; 0 when
// the header is absent (nothing held yet), -1 when it cannot be read.
int64_t HeldBytes(const std::string& range) {
    if (range.empty()) return 0;
    const std::string prefix = "bytes=0-";
    if (range.compare(0, prefix.size(), prefix) != 0) return -1;
    uint64_t last = 0;
    if (!CGoogleDriveRESTAPI::ParseDecimal(range.substr(prefix.size()), last) || last >= INT64_MAX) return -1;
    return static_cast<int64_t>(last) + 1;
}

}  // namespace

CGoogleDriveRESTAPI::CGoogleDriveRESTAPI() : CRestClientBase(kGoogleRestPolicy) {}

bool CGoogleDriveRESTAPI::OAuth(const std::u16string& userName, std::u16string& accessToken,
                                std::u16string& refreshToken) {
    return RelayOAuth(userName, accessToken, refreshToken);
}

std::string CGoogleDriveRESTAPI::Url(const std::string& target) const {
    return ServiceUrl(EndpointHost::GoogleApi, target);
}

bool CGoogleDriveRESTAPI::ParseDecimal(const std::string& text, uint64_t& value) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end;
}

std::string CGoogleDriveRESTAPI::BuildGoogleFileMetadata(const std::string& title, const std::string& parentId,
                                                         const std::string& mimeType, const std::string& id) {
    JsonValue meta{JsonObject()};
    if (!id.empty()) meta["id"] = id;
    if (!mimeType.empty()) meta["mimeType"] = mimeType;
    JsonValue parent{JsonObject()};
    parent["id"] = parentId;
    meta["parents"] = JsonArray{parent};
    meta["title"] = title;
    return meta.Serialize();
}

bool CGoogleDriveRESTAPI::AccountInfo() {
    CHttpRequest request;
    PrepareRequest(request, true);
    request.m_strUrl = Url("/drive/v2/about");
    return SendRequest(request);
}

bool CGoogleDriveRESTAPI::GetMetadata(const std::string& fileId) {
    CHttpRequest request;
    PrepareRequest(request, true);
    request.m_strUrl = Url("/drive/v2/files/" + fileId);
    return SendRequest(request);
}

bool CGoogleDriveRESTAPI::GetDelta(const std::string& startChangeId) {
    CHttpRequest request;
    PrepareRequest(request, true);
    request.m_strUrl =
        Url("/drive/v2/changes?includeDeleted=true&startChangeId=" + (startChangeId.empty() ? "1" : startChangeId));
    request.AddHeader("Content-Type: application/json");
    return SendRequest(request);
}

std::string CGoogleDriveRESTAPI::GetLatestCursor() {
    CHttpRequest request;
    PrepareRequest(request, true);
    request.m_strUrl = Url("/drive/v2/changes?maxResults=1");
    request.AddHeader("Content-Type: application/json");
    if (!SendRequest(request) || !IsObject(m_jsonResponse)) return {};
    const JsonValue& largest = Member(m_jsonResponse, "largestChangeId");
    uint64_t value = 0;
    if (largest.mValueType != JsonValue::StringVal || !ParseDecimal(largest.mStringValue, value) ||
        value == UINT64_MAX) {
        return {};
    }
    return std::to_string(value + 1);
}

bool CGoogleDriveRESTAPI::PostMetadata(const std::string& target, const std::string& body, std::string& id) {
    CHttpRequest request;
    PrepareRequest(request, true);
    request.m_strUrl = Url(target);
    request.AddHeader("Content-Type: application/json");
    request.m_pBody = body.data();
    request.m_nBodySize = static_cast<int64_t>(body.size());
    if (!SendRequest(request) || !IsObject(m_jsonResponse)) return false;
    id = StringOf(Member(m_jsonResponse, "id"));
    return true;
}

bool CGoogleDriveRESTAPI::CreateFolder(const std::string& title, const std::string& parentId, std::string& id) {
    return PostMetadata("/drive/v2/files",
                        BuildGoogleFileMetadata(title, parentId, "application/vnd.google-apps.folder", ""), id);
}

bool CGoogleDriveRESTAPI::InsertFile(const std::string& title, const std::string& parentId, std::string& id) {
    return PostMetadata("/drive/v2/files", BuildGoogleFileMetadata(title, parentId, "", ""), id);
}

bool CGoogleDriveRESTAPI::ListChildren(const std::string& folderId, const std::string& query,
                                       std::list<std::string>& ids) {
    std::list<std::string> found;
    std::string pageToken;
    CPagingGuard pages(query.empty() ? "Google Drive listing" : "Google Drive title query");
    do {
        CHttpRequest request;
        PrepareRequest(request, true);
        std::string target = "/drive/v2/files/" + folderId + "/children";
        char sep = '?';
        if (!query.empty()) {
            target += "?q=" + query;
            sep = '&';
        }
        if (!pageToken.empty()) {
            const std::string escaped = request.Escape(pageToken);
            if (escaped.empty()) return false;
            target += sep + std::string("pageToken=") + escaped;
        }
        request.m_strUrl = Url(target);
        if (!SendRequest(request) || !IsObject(m_jsonResponse)) return false;
        if (HasMember(m_jsonResponse, "items")) {
            const JsonValue& items = Member(m_jsonResponse, "items");
            if (items.mValueType != JsonValue::ArrayVal) return false;
            for (const JsonValue& item : items.mArrayValue) {
                // An entry that cannot be read may be the one asked for: a
                // title query, like a listing, must be whole.
                if (!IsObject(item) || StringOf(Member(item, "id")).empty()) return false;
                found.push_back(StringOf(Member(item, "id")));
            }
        } else {
            // An answer without its items is no empty folder.
            LogMessage(eLogError, "Google Drive answered a %s without its items",
                       query.empty() ? "listing" : "title query");
            return false;
        }
        pageToken = StringOf(Member(m_jsonResponse, "nextPageToken"));
        if (!pageToken.empty() && !pages.Next(pageToken)) return false;
    } while (!pageToken.empty());
    ids.splice(ids.end(), found);
    return true;
}

bool CGoogleDriveRESTAPI::ListFolder(const std::string& folderId, std::list<std::string>& ids) {
    return ListChildren(folderId, "", ids);
}

bool CGoogleDriveRESTAPI::BeginUpload(const std::string& title, const std::string& parentId, const std::string& id,
                                      int64_t totalSize) {
    const std::string body = BuildGoogleFileMetadata(title, parentId, "", id);
    CHttpRequest request;
    PrepareRequest(request, true);
    request.m_strUrl = Url("/upload/drive/v2/files?uploadType=resumable");
    request.AddHeader("Content-Type: application/json");
    request.AddHeader("X-Upload-Content-Type: image/jpeg");
    request.AddHeader("X-Upload-Content-Length: " + std::to_string(static_cast<uint64_t>(totalSize)));
    request.m_pBody = body.data();
    request.m_nBodySize = static_cast<int64_t>(body.size());
    if (!SendRequest(request)) return false;
    const std::string location = request.GetResponseHeader("Location");
    if (location.empty()) {
        LogMessage(eLogError, "Google Drive upload session without an address");
        return false;
    }
    m_strUploadUrl = location;
    m_i64UploadSize = totalSize;
    m_i64PendingOffset = -1;
    m_vecPending.clear();
    m_i64Accepted = 0;
    m_i64Persisted = 0;
    m_bUploadDone = false;
    return true;
}

bool CGoogleDriveRESTAPI::PutChunk(const void* data, int64_t offset, int32_t length, const std::string& sessionUrl) {
    static const char kNothing = 0;
    CHttpRequest request;
    PrepareRequest(request, true);
    LinkUpload(request);
    request.m_strUrl = sessionUrl;
    request.m_bSessionAddress = true;
    request.m_bPut = true;
    request.m_pBody = length > 0 ? data : &kNothing;
    request.m_nBodySize = length;
    request.AddHeader("Content-Range: bytes " + std::to_string(offset) + "-" + std::to_string(offset + length - 1) +
                      "/" + std::to_string(m_i64UploadSize));
    // A piece is never repeated blindly: the session says what it holds.
    m_nSendAttempts = 1;
    const bool sent = SendRequest(request);
    m_nSendAttempts = kAttempts;
    if (!sent) return false;
    return PieceConfirmed(request, offset + length, offset + length == m_i64UploadSize);
}

bool CGoogleDriveRESTAPI::PieceConfirmed(const CHttpRequest& request, int64_t end, bool last) const {
    if (last) {
        // The file is complete only when the service answers with its resource.
        return (m_nHttpStatus == 200 || m_nHttpStatus == 201) && HasMember(m_jsonResponse, "id");
    }
    return m_nHttpStatus == 308 && HeldBytes(request.GetResponseHeader("Range")) == end;
}

bool CGoogleDriveRESTAPI::QuerySession(int64_t& persisted, bool& complete) {
    static const char kNothing = 0;
    CHttpRequest request;
    PrepareRequest(request, true);
    request.m_strUrl = m_strUploadUrl;
    request.m_bSessionAddress = true;
    request.m_bPut = true;
    request.m_pBody = &kNothing;
    request.m_nBodySize = 0;
    request.AddHeader("Content-Range: bytes */" + std::to_string(m_i64UploadSize));
    if (!SendRequest(request)) return false;
    complete = (m_nHttpStatus == 200 || m_nHttpStatus == 201) && HasMember(m_jsonResponse, "id");
    if (complete) {
        persisted = m_i64UploadSize;
        return true;
    }
    if (m_nHttpStatus != 308) return false;
    persisted = HeldBytes(request.GetResponseHeader("Range"));
    return persisted >= 0;
}

bool CGoogleDriveRESTAPI::SendPiece(const char* data, int64_t offset, int64_t length) {
    const int64_t end = offset + length;
    const bool last = end == m_i64UploadSize;
    for (int round = 0; round < 2; ++round) {
        if (m_i64Persisted < 0) {
            int64_t held = 0;
            bool complete = false;
            if (!QuerySession(held, complete)) return false;
            if (complete) {
                m_bUploadDone = last;
                m_i64Persisted = held;
                if (!last) LogMessage(eLogError, "Google Drive upload session finished early");
                return last;
            }
            if (held < offset || held > end || (last && held == end)) {
                LogMessage(eLogError, "Google Drive upload session holds %lld bytes, expected %lld to %lld",
                           static_cast<long long>(held), static_cast<long long>(offset),
                           static_cast<long long>(end));
                return false;
            }
            m_i64Persisted = held;
        }
        if (m_i64Persisted == end) return true;  // an earlier attempt stored it
        const int64_t skip = m_i64Persisted - offset;
        if (skip < 0 || skip > length) return false;
        if (PutChunk(data + skip, offset + skip, static_cast<int32_t>(length - skip), m_strUploadUrl)) {
            m_i64Persisted = end;
            m_bUploadDone = last;
            return true;
        }
        // Unknown what arrived: the next attempt asks the session first.
        m_i64Persisted = -1;
        if (m_nCurlError == CURLE_ABORTED_BY_CALLBACK) return false;
    }
    return false;
}

bool CGoogleDriveRESTAPI::PutFileChunk(const void* data, int64_t length, int64_t offset,
                                       const std::string& sessionUrl) {
    if (sessionUrl != m_strUploadUrl || m_strUploadUrl.empty()) {
        LogMessage(eLogError, "Google Drive upload chunk for an unknown session");
        return false;
    }
    if (length < 0 || offset != m_i64Accepted || offset + length > m_i64UploadSize || m_bUploadDone ||
        length > INT32_MAX) {
        LogMessage(eLogError, "Google Drive upload chunk of %lld bytes at %lld out of order (next %lld of %lld)",
                   static_cast<long long>(length), static_cast<long long>(offset),
                   static_cast<long long>(m_i64Accepted), static_cast<long long>(m_i64UploadSize));
        return false;
    }
    const char* bytes = static_cast<const char*>(data);
    const bool last = offset + length == m_i64UploadSize;
    const int64_t pending = static_cast<int64_t>(m_vecPending.size());
    if (pending + length < kPieceUnit && !last) {
        if (m_vecPending.empty()) m_i64PendingOffset = offset;
        m_vecPending.insert(m_vecPending.end(), bytes, bytes + length);
        m_i64Accepted = offset + length;
        return true;
    }
    if (m_vecPending.empty() && (last || length % kPieceUnit == 0)) {
        if (!SendPiece(bytes, offset, length)) return false;
        m_i64Accepted = offset + length;
        return true;
    }
    // Only the last piece may end between units; what is left of a unit
    // waits for the next chunk.
    const int64_t start = m_vecPending.empty() ? offset : m_i64PendingOffset;
    const int64_t total = pending + length;
    const int64_t whole = total < kPieceUnit ? total : total / kPieceUnit * kPieceUnit;
    const int64_t taken = whole - pending;
    // The piece is built aside: the pending bytes change only once the
    // service holds the piece.
    std::vector<char> piece;
    piece.reserve(static_cast<size_t>(whole));
    piece.insert(piece.end(), m_vecPending.begin(), m_vecPending.end());
    piece.insert(piece.end(), bytes, bytes + taken);
    if (!SendPiece(piece.data(), start, whole)) return false;
    std::vector<char> rest(bytes + taken, bytes + length);
    m_vecPending.clear();
    m_i64PendingOffset = start + whole;
    if (last && !rest.empty()) {
        if (!SendPiece(rest.data(), m_i64PendingOffset, static_cast<int64_t>(rest.size()))) {
            // The piece before is held by the session; the rest waits to be sent again.
            m_vecPending = std::move(rest);
            m_i64Accepted = m_i64PendingOffset + static_cast<int64_t>(m_vecPending.size());
            return false;
        }
        rest.clear();
    }
    m_vecPending = std::move(rest);
    m_i64Accepted = offset + length;
    return true;
}

bool CGoogleDriveRESTAPI::GetFile(const std::string& fileId, int64_t& size, std::u16string& downloadUrl) {
    if (!GetMetadata(fileId)) return false;
    if (!HasMember(m_jsonResponse, "downloadUrl") || !HasMember(m_jsonResponse, "fileSize")) return false;
    uint64_t fileSize = 0;
    const JsonValue& sizeValue = Member(m_jsonResponse, "fileSize");
    if (sizeValue.mValueType == JsonValue::StringVal &&
        (!ParseDecimal(sizeValue.mStringValue, fileSize) || fileSize > static_cast<uint64_t>(INT64_MAX))) {
        LogMessage(eLogError, "Google Drive file size not readable: %s", sizeValue.mStringValue.c_str());
        return false;
    }
    m_strDownloadUrl = StringOf(Member(m_jsonResponse, "downloadUrl"));
    downloadUrl = UTF8ToUnicode(m_strDownloadUrl);
    m_i64DownloadSize = static_cast<int64_t>(fileSize);
    size = m_i64DownloadSize;
    return true;
}

bool CGoogleDriveRESTAPI::Download(void* buffer, int32_t& size, bool& endOfFile, int64_t offset) {
    const int32_t wanted = size;
    for (int attempt = 1;; ++attempt) {
        size = wanted;
        bool wrongRange = false;
        const bool read = DownloadOnce(buffer, size, endOfFile, offset, wrongRange);
        if (!wrongRange) return read;
        if (attempt >= kAttempts) return false;
    }
}

bool CGoogleDriveRESTAPI::DownloadOnce(void* buffer, int32_t& size, bool& endOfFile, int64_t offset,
                                       bool& wrongRange) {
    endOfFile = false;
    wrongRange = false;
    if (offset < 0 || size < 0) return false;
    if (offset >= m_i64DownloadSize) {
        // Nothing left to read (an empty file included): no request.
        size = 0;
        endOfFile = true;
        return true;
    }
    int64_t end = offset + size;
    if (end >= m_i64DownloadSize) {
        end = m_i64DownloadSize;
        size = static_cast<int32_t>(end - offset);
        endOfFile = true;
    }
    if (size == 0) return true;
    CHttpRequest request;
    request.m_pBuffer = buffer;
    request.m_nBufferCapacity = size;
    PrepareRequest(request, true);
    request.m_strUrl = m_strDownloadUrl;
    request.m_bSessionAddress = true;
    request.AddHeader("Range: bytes=" + std::to_string(offset) + "-" + std::to_string(end - 1));
    const int32_t wanted = size;
    size = 0;
    if (!SendRequest(request)) return false;
    if (m_nHttpStatus != 200 && m_nHttpStatus != 206) {
        LogMessage(eLogError, "GoogleDrive error %u << download >> %s", static_cast<unsigned>(m_nHttpStatus),
                   m_strResponse.c_str());
        return false;
    }
    const int64_t received = std::min<int64_t>(request.m_nBufferUsed, wanted);
    // Bytes of another place of the file, or a page that is no part of it,
    // must never pass as these.
    if (!AnswersRange(request, m_nHttpStatus, offset, received, m_i64DownloadSize)) {
        const std::string header = request.GetResponseHeader("Content-Range");
        uint64_t first = 0, last = 0, total = 0;
        if (m_nHttpStatus == 206 && !ParseContentRange(header, first, last, total)) {
            LogMessage(eLogError, "Failed to parse Content Header:%s", header.c_str());
        }
        LogMessage(eLogError, "Google Drive answered a read at %lld with other bytes than the range asked for",
                   static_cast<long long>(offset));
        endOfFile = false;
        wrongRange = true;
        return false;
    }
    size = static_cast<int32_t>(received);
    uint64_t first = 0, last = 0, total = 0;
    if (m_nHttpStatus == 206 && ParseContentRange(request.GetResponseHeader("Content-Range"), first, last, total)) {
        endOfFile = total != 0 && total == last + 1;
    }
    return true;
}

bool CGoogleDriveRESTAPI::Move(const std::string& fileId, const std::string& newParentId,
                               const std::list<std::string>& oldParentIds) {
    if (oldParentIds.empty()) return true;
    std::string remove;
    for (const std::string& parent : oldParentIds) remove += parent + ",";
    CHttpRequest request;
    PrepareRequest(request, true);
    request.m_strMethod = "PATCH";
    request.m_strUrl = Url("/drive/v2/files/" + fileId + "?addParents=" + newParentId + "&removeParents=" + remove);
    request.AddHeader("Content-Type: application/json");
    // No body, but a declared empty one: a PATCH without a length can keep
    // the server waiting for a body.
    static const char kNothing = 0;
    request.m_pBody = &kNothing;
    request.m_nBodySize = 0;
    return SendRequest(request);
}

bool CGoogleDriveRESTAPI::Rename(const std::string& fileId, const std::string& newTitle) {
    JsonValue body{JsonObject()};
    body["title"] = newTitle;
    const std::string text = body.Serialize();
    CHttpRequest request;
    PrepareRequest(request, true);
    request.m_strMethod = "PATCH";
    request.m_strUrl = Url("/drive/v2/files/" + fileId);
    request.AddHeader("Content-Type: application/json");
    request.m_pBody = text.data();
    request.m_nBodySize = static_cast<int64_t>(text.size());
    return SendRequest(request);
}

bool CGoogleDriveRESTAPI::Delete(const std::string& fileId) {
    CHttpRequest request;
    PrepareRequest(request, true);
    request.m_strMethod = "DELETE";
    request.m_strUrl = Url("/drive/v2/files/" + fileId);
    return SendRequest(request);
}

bool CGoogleDriveRESTAPI::GetRootFolderId(std::string& id) {
    if (!m_strRootFolderId.empty()) {
        id = m_strRootFolderId;
        return true;
    }
    CHttpRequest request;
    PrepareRequest(request, true);
    request.m_strUrl = Url("/drive/v2/about");
    if (!SendRequest(request) || !HasMember(m_jsonResponse, "rootFolderId")) return false;
    id = StringOf(Member(m_jsonResponse, "rootFolderId"));
    m_strRootFolderId = id;
    return true;
}

bool CGoogleDriveRESTAPI::GenerateIds(std::list<std::string>& ids) {
    CHttpRequest request;
    PrepareRequest(request, true);
    request.m_strUrl = Url("/drive/v2/files/generateIds?maxResults=" + std::to_string(kGeneratedIds));
    if (!SendRequest(request) || !HasMember(m_jsonResponse, "ids")) return false;
    const JsonValue& list = Member(m_jsonResponse, "ids");
    if (list.mValueType != JsonValue::ArrayVal) return false;
    for (const JsonValue& id : list.mArrayValue) ids.push_back(StringOf(id));
    return true;
}

bool CGoogleDriveRESTAPI::FindChildByTitle(const std::u16string& title, const std::string& parentId,
                                           std::string& id) {
    id.clear();
    m_bTitleAbsent = false;
    if (parentId.empty()) return false;
    // A backslash first, so the ones put before apostrophes stay single.
    std::u16string quoted;
    for (char16_t c : title) {
        if (c == u'\\' || c == u'\'') quoted += u'\\';
        quoted += c;
    }
    CHttpRequest escaper;
    const std::string query = escaper.Escape(u"title='" + quoted + u"'");
    if (query.empty()) return false;
    std::list<std::string> candidates;
    if (!ListChildren(parentId, query, candidates)) return false;
    // Where the title repeats (two clients made it at once, or an earlier
    // version made it twice), the oldest folder is the one: backups and
    // restores then agree on it whichever of them asks first. Of files the
    // newest is the one: a copy whose replaced copy could not be removed
    // stands beside it, and the older is never read for the newer.
    std::string oldest, newest;
    bool folders = false;
    int found = 0;
    for (const std::string& candidate : candidates) {
        if (!GetMetadata(candidate)) {
            // Gone since the query: not there. Anything else tells nothing.
            if (m_nCurlError == 0 && m_nHttpStatus == 404) continue;
            id.clear();
            return false;
        }
        const JsonValue& labels = Member(m_jsonResponse, "labels");
        const JsonValue& trashed = Member(labels, "trashed");
        if (!IsObject(labels) || (trashed.mValueType != JsonValue::BoolVal && trashed.mValueType != JsonValue::NullVal)) {
            LogMessage(eLogError, "Google Drive metadata of %s without readable labels", candidate.c_str());
            id.clear();
            return false;
        }
        if (trashed.mValueType == JsonValue::BoolVal && trashed.mBoolValue) continue;
        ++found;
        // RFC 3339 times in UTC of one form order as texts do; an item
        // without its time comes after those with one.
        const std::string created = StringOf(Member(m_jsonResponse, "createdDate"));
        const std::string order = StringOf(Member(m_jsonResponse, "modifiedDate")) + "|" + created;
        const bool folder = StringOf(Member(m_jsonResponse, "mimeType")) == "application/vnd.google-apps.folder";
        if (folder && !folders) {
            folders = true;
            id.clear();
        }
        if (folder != folders) continue;
        if (folders ? id.empty() || (!created.empty() && (oldest.empty() || created < oldest))
                    : id.empty() || order > newest) {
            id = candidate;
            oldest = created;
            newest = order;
        }
    }
    if (found > 1) {
        std::string narrow;
        UnicodeToUTF8(std::u16string_view(title), narrow);
        LogMessage(eLogWarning, "Google Drive holds %d items titled \"%s\" in folder %s; the %s, %s, is used", found,
                   narrow.c_str(), parentId.c_str(), folders ? "oldest folder" : "newest file", id.c_str());
    }
    m_bTitleAbsent = id.empty();
    return !id.empty();
}
