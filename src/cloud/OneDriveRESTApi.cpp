#include "cloud/OneDriveRESTApi.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <type_traits>

#include "cloud/PagingGuard.h"
#include "core/Configuration.h"
#include "core/Log.h"
#include "core/Utils.h"

namespace {

constexpr char kItemRoot[] = "/v1.0/drive/special/approot:";

bool HasMember(const JsonValue& value, std::string_view name) {
    if (value.mValueType != JsonValue::ObjectVal) return false;
    const auto& members = value.mObjectValue;
    return std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
}

// A JSON string's inside: quote, backslash and control characters escaped,
// everything else as it is.
template <typename Text>
Text JsonEscaped(const Text& text) {
    Text out;
    for (auto c : text) {
        const auto unit = static_cast<uint32_t>(static_cast<std::make_unsigned_t<typename Text::value_type>>(c));
        if (c == '"' || c == '\\') {
            out += static_cast<typename Text::value_type>('\\');
            out += c;
        } else if (unit < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(unit));
            for (const char* p = hex; *p; ++p) out += static_cast<typename Text::value_type>(*p);
        } else {
            out += c;
        }
    }
    return out;
}

// The code units as little-endian bytes, without a byte-order mark.
std::string Utf16LeBytes(const std::u16string& text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char16_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>((c >> 8) & 0xFF);
    }
    return out;
}

bool IsRootPath(const std::u16string& path) { return path.empty() || path == u"/" || path == u"\\"; }

// "." and ".." pieces would be folded away on the way to the service and
// make the request name another item (a parent, the whole folder).
bool HasDotPiece(const std::u16string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(u'/', start);
        if (end == std::u16string::npos) end = path.size();
        const std::u16string_view piece(path.data() + start, end - start);
        if (piece == u"." || piece == u"..") return true;
        start = end + 1;
    }
    return false;
}

// The start of the first "nextExpectedRanges" entry ("N-" or "N-M").
bool FirstExpected(const JsonValue& answer, int64_t& next) {
    if (!HasMember(answer, "nextExpectedRanges")) return false;
    const JsonValue& ranges = answer.mObjectValue.Find("nextExpectedRanges");
    if (ranges.mValueType != JsonValue::ArrayVal || ranges.mArrayValue.empty()) return false;
    const JsonValue& first = ranges.mArrayValue.front();
    if (first.mValueType != JsonValue::StringVal) return false;
    const std::string& text = first.mStringValue;
    const size_t dash = text.find('-');
    if (dash == std::string::npos || dash == 0) return false;
    uint64_t value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + dash, value);
    if (ec != std::errc() || p != text.data() + dash || value > static_cast<uint64_t>(INT64_MAX)) return false;
    next = static_cast<int64_t>(value);
    return true;
}

}  // namespace

COneDriveRESTApi::COneDriveRESTApi() : CRestClientBase(kOneDriveRestPolicy) {}

bool COneDriveRESTApi::OAuth(const std::u16string& userName, std::u16string& accessToken,
                             std::u16string& refreshToken) {
    return RelayOAuth(userName, accessToken, refreshToken);
}

std::string COneDriveRESTApi::CreateFolderBody(const std::u16string& name) {
    return Utf16LeBytes(u"{ \"name\" : \"" + JsonEscaped(name) +
                        u"\",\"folder\": { }, \"@name.conflictBehavior\": \"fail\" } ");
}

std::string COneDriveRESTApi::BeginUploadBody(const std::string& nameUtf8) {
    return "{ \"item\": {\"name\": \"" + JsonEscaped(nameUtf8) + "\", \"@name.conflictBehavior\": \"replace\" } }";
}

std::string COneDriveRESTApi::MoveBody(const std::u16string& newParentPath) {
    return Utf16LeBytes(u"{ \"parentReference\": { \"path\" : \"/drive/special/approot:" + JsonEscaped(newParentPath) +
                        u"\" } }");
}

std::string COneDriveRESTApi::RenameBody(const std::u16string& newName, const std::u16string* newParentPath) {
    std::string name, parent;
    if (!UnicodeToUTF8(newName, name) || (newParentPath && !UnicodeToUTF8(*newParentPath, parent))) return {};
    JsonValue body{JsonObject()};
    body["name"] = name;
    if (newParentPath) {
        JsonValue reference{JsonObject()};
        reference["path"] = "/drive/special/approot:" + (IsRootPath(*newParentPath) ? std::string() : parent);
        body["parentReference"] = std::move(reference);
    }
    return Utf16LeBytes(UTF8ToUnicode(body.Serialize()));
}

bool COneDriveRESTApi::RootedPath(const std::u16string& path, std::string& escaped, const char* operation) const {
    escaped.clear();
    if (IsRootPath(path)) return true;
    CHttpRequest escaper;
    if (!HasDotPiece(path)) escaped = escaper.EscapePath(path);
    if (escaped.empty()) {
        LogMessage(eLogError, "%s: the path cannot name an item", operation);
        return false;
    }
    return true;
}

std::string COneDriveRESTApi::ItemUrl(const std::u16string& path, const char* operation) const {
    // These operations never act on the folder itself.
    if (IsRootPath(path)) {
        LogMessage(eLogError, "%s: the path cannot name an item", operation);
        return {};
    }
    std::string escaped;
    if (!RootedPath(path, escaped, operation)) return {};
    return ServiceUrl(EndpointHost::OneDriveApi, kItemRoot + escaped);
}

bool COneDriveRESTApi::AccountInfo() {
    CHttpRequest request;
    PrepareRequest(request, false);
    const std::string token = request.Escape(m_strAccessToken);
    request.m_strUrl = ServiceUrl(EndpointHost::LiveApi, "/v5.0/me?access_token=" + token);
    return SendRequest(request, "COneDriveRESTApi::AccountInfo", u"");
}

bool COneDriveRESTApi::GetMetadata(const std::u16string& path, bool expandChildren) {
    std::string escaped;
    if (!RootedPath(path, escaped, "COneDriveRESTApi::GetMetadata")) return false;
    CHttpRequest request;
    PrepareRequest(request, true);
    request.m_strUrl =
        ServiceUrl(EndpointHost::OneDriveApi, kItemRoot + escaped + (expandChildren ? "?expand=children" : ""));
    if (!SendRequest(request, "COneDriveRESTApi::GetMetadata", path)) return false;
    return !expandChildren || FollowChildren(path);
}

bool COneDriveRESTApi::FollowChildren(const std::u16string& path) {
    if (m_jsonResponse.mValueType != JsonValue::ObjectVal) return true;
    const JsonValue& first = m_jsonResponse.mObjectValue.Find("children@odata.nextLink");
    if (first.mValueType != JsonValue::StringVal) return true;
    JsonArray children;
    const JsonValue& listed = m_jsonResponse.mObjectValue.Find("children");
    if (listed.mValueType == JsonValue::ArrayVal) children = listed.mArrayValue;
    JsonValue merged{JsonObject()};
    for (const auto& [name, value] : m_jsonResponse.mObjectValue) {
        if (name != "children@odata.nextLink" && name != "children") merged[name] = value;
    }
    // The bearer token goes to the service's own host only.
    const std::string host = ServiceUrl(EndpointHost::OneDriveApi, "/");
    std::string link = first.mStringValue;
    CPagingGuard pages("OneDrive listing");
    while (!link.empty()) {
        if (!pages.Next(link)) return false;
        if (host.empty() || link.compare(0, host.size(), host) != 0) {
            LogMessage(eLogError, "OneDrive listing continues on another host: %s", link.c_str());
            return false;
        }
        CHttpRequest request;
        PrepareRequest(request, true);
        request.m_strUrl = link;
        if (!SendRequest(request, "COneDriveRESTApi::GetMetadata", path)) return false;
        const JsonValue& page = m_jsonResponse.mObjectValue.Find("value");
        if (m_jsonResponse.mValueType != JsonValue::ObjectVal || page.mValueType != JsonValue::ArrayVal) {
            LogMessage(eLogError, "OneDrive listing page without its items: %s", m_strResponse.c_str());
            return false;
        }
        children.insert(children.end(), page.mArrayValue.begin(), page.mArrayValue.end());
        const JsonValue& next = m_jsonResponse.mObjectValue.Find("@odata.nextLink");
        link = next.mValueType == JsonValue::StringVal ? next.mStringValue : std::string();
    }
    merged["children"] = std::move(children);
    m_jsonResponse = std::move(merged);
    m_strResponse = m_jsonResponse.Serialize();
    return true;
}

bool COneDriveRESTApi::GetDelta(const std::string& token, const std::u16string& path) {
    std::string escaped;
    if (!RootedPath(path, escaped, "COneDriveRESTApi::GetDelta")) return false;
    CHttpRequest request;
    PrepareRequest(request, true);
    request.m_strUrl = ServiceUrl(EndpointHost::OneDriveApi, kItemRoot + escaped + ":/view.delta?token=" + token);
    request.AddHeader("Accept: application/json");
    return SendRequest(request, "COneDriveRESTApi::GetDelta", path);
}

bool COneDriveRESTApi::CreateFolder(const std::u16string& parentPath, const std::u16string& name) {
    std::string escaped;
    if (!RootedPath(parentPath, escaped, "COneDriveRESTApi::CreateFolder")) return false;
    const std::string body = CreateFolderBody(name);
    CHttpRequest request;
    PrepareRequest(request, true);
    request.m_strUrl = ServiceUrl(EndpointHost::OneDriveApi, kItemRoot + escaped + ":/children");
    request.AddHeader("Content-Type: application/json; charset=UTF-16");
    request.m_pBody = body.data();
    request.m_nBodySize = static_cast<int64_t>(body.size());
    return SendRequest(request, "COneDriveRESTApi::CreateFolder", name);
}

bool COneDriveRESTApi::PutFile(const std::u16string& path, const void* data, int32_t length) {
    static const char kNothing = 0;
    const std::string url = ItemUrl(path, "COneDriveRESTApi::PutFile");
    if (url.empty() || length < 0 || (length > 0 && !data)) return false;
    CHttpRequest request;
    PrepareRequest(request, true);
    LinkUpload(request);
    request.m_strUrl = url + ":/content";
    request.m_bPut = true;
    request.AddHeader("Content-Type: text/plain");
    request.m_pBody = length > 0 ? data : &kNothing;
    request.m_nBodySize = length;
    return SendRequest(request, "COneDriveRESTApi::PutFile", path);
}

bool COneDriveRESTApi::BeginUpload(const std::u16string& parentPath, const std::u16string& name,
                                   std::string& uploadUrl) {
    m_strUploadUrl.clear();
    std::string parent;
    if (!RootedPath(parentPath, parent, "COneDriveRESTApi::BeginUpload")) return false;
    std::string nameUtf8;
    CHttpRequest request;
    const std::string escapedName = UnicodeToUTF8(name, nameUtf8) ? request.Escape(nameUtf8) : std::string();
    if (escapedName.empty()) {
        LogMessage(eLogError, "COneDriveRESTApi::BeginUpload: the name cannot name an item");
        return false;
    }
    const std::string body = BeginUploadBody(nameUtf8);
    PrepareRequest(request, true);
    request.m_strUrl =
        ServiceUrl(EndpointHost::OneDriveApi, kItemRoot + parent + "/" + escapedName + ":/upload.createSession");
    request.AddHeader("Content-Type: application/json; charset=UTF-8");
    request.m_pBody = body.data();
    request.m_nBodySize = static_cast<int64_t>(body.size());
    if (!SendRequest(request, "COneDriveRESTApi::BeginUpload", name)) return false;
    if (m_jsonResponse.mValueType != JsonValue::ObjectVal) return false;
    const JsonValue& url = m_jsonResponse.mObjectValue.Find("uploadUrl");
    m_strUploadUrl = url.mValueType == JsonValue::StringVal ? url.mStringValue : std::string();
    uploadUrl = m_strUploadUrl;
    m_vecPending.clear();
    m_i64PendingOffset = -1;
    m_i64Accepted = 0;
    m_i64Persisted = 0;
    m_bUploadDone = false;
    return true;
}

bool COneDriveRESTApi::SendFragment(int64_t total, const void* data, int32_t length, int64_t offset,
                                    const std::string& url) {
    static const char kNothing = 0;
    CHttpRequest request;
    // No chunked coding: the service wants the fragment's length declared.
    request.AddHeader("Transfer-Encoding:");
    PrepareRequest(request, true);
    LinkUpload(request);
    request.m_strUrl = url;
    request.m_bSessionAddress = true;
    request.m_bPut = true;
    const int64_t last = length == 0 ? offset : offset + length - 1;
    char line[128];
    std::snprintf(line, sizeof line, "Content-Length: %llu ", static_cast<unsigned long long>(length));
    request.AddHeader(line);
    std::snprintf(line, sizeof line, "Content-Range: bytes %llu-%llu/%llu ", static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(last), static_cast<unsigned long long>(total));
    request.AddHeader(line);
    request.m_pBody = length > 0 ? data : &kNothing;
    request.m_nBodySize = length;
    // A fragment is never repeated blindly: the session says what it holds.
    m_nSendAttempts = 1;
    // The session's address grants the upload: it is never logged.
    const bool sent = SendRequest(request, "COneDriveRESTApi::PutFileChunk", u"");
    m_nSendAttempts = kAttempts;
    return sent;
}

int64_t COneDriveRESTApi::FragmentTaken(int64_t from, int64_t end, bool last) const {
    // The file is complete only when the service answers with the item.
    if (last && (m_nHttpStatus == 200 || m_nHttpStatus == 201)) return HasMember(m_jsonResponse, "id") ? end : -1;
    if (m_nHttpStatus != 202) return -1;
    int64_t next = 0;
    if (!FirstExpected(m_jsonResponse, next)) return last ? -1 : end;
    return next > from && next <= end && !(last && next == end) ? next : -1;
}

bool COneDriveRESTApi::QuerySession(int64_t& next) {
    CHttpRequest request;
    PrepareRequest(request, true);
    request.m_strUrl = m_strUploadUrl;
    request.m_bSessionAddress = true;
    if (!SendRequest(request, "COneDriveRESTApi::PutFileChunk", u"")) return false;
    if (!FirstExpected(m_jsonResponse, next)) {
        LogMessage(eLogError, "OneDrive upload session without its next expected range: %s", m_strResponse.c_str());
        return false;
    }
    return true;
}

bool COneDriveRESTApi::SendPiece(int64_t total, const char* data, int64_t offset, int64_t length,
                                  int64_t& stored) {
    const int64_t end = offset + length;
    const bool last = end == total;
    stored = offset;
    for (int failed = 0;;) {
        if (m_i64Persisted < 0) {
            int64_t next = 0;
            if (!QuerySession(next)) return false;
            if (next < offset || next > end || (last && next == end)) {
                LogMessage(eLogError, "OneDrive upload session expects byte %lld, the piece holds %lld to %lld",
                           static_cast<long long>(next), static_cast<long long>(offset), static_cast<long long>(end));
                return false;
            }
            m_i64Persisted = next;
        }
        const int64_t from = m_i64Persisted;
        if (from < offset || from > end) return false;
        // Every fragment but the file's last is whole units.
        const int64_t size = last ? end - from : (end - from) / kFragmentUnit * kFragmentUnit;
        if (size == 0 && !last) {
            stored = from;
            return true;
        }
        int64_t taken = -1;
        if (SendFragment(total, data + (from - offset), static_cast<int32_t>(size), from, m_strUploadUrl))
            taken = FragmentTaken(from, from + size, last);
        if (taken >= 0) {
            // Taken whole or in part: the rest goes on from where it stopped.
            m_i64Persisted = taken;
            if (last && taken == end) {
                m_bUploadDone = true;
                stored = end;
                return true;
            }
            continue;
        }
        // Unknown what arrived: the next attempt asks the session first.
        m_i64Persisted = -1;
        // An abort is the owner's; a refused token stays refused within the call.
        if (m_nCurlError == CURLE_ABORTED_BY_CALLBACK || m_nHttpStatus == 401) return false;
        if (++failed >= kAttempts) {
            LogMessage(eLogError, "OneDrive upload of bytes %lld to %lld of %lld given up after %d attempts (HTTP %d, "
                       "transfer error %d)", static_cast<long long>(from), static_cast<long long>(from + size),
                       static_cast<long long>(total), failed, m_nHttpStatus, m_nCurlError);
            return false;
        }
        // A rate limit or a busy service is given the time it asks for.
        if ((m_nHttpStatus == 429 || m_nHttpStatus == 503) && !WaitToRepeat(failed)) return false;
    }
}

bool COneDriveRESTApi::PutFileChunk(int64_t total, const void* data, int32_t length, int64_t offset,
                                    const std::string& sessionUrl) {
    if (sessionUrl.empty() || sessionUrl != m_strUploadUrl) {
        LogMessage(eLogError, "OneDrive upload chunk for an unknown session");
        return false;
    }
    if (length < 0 || (length > 0 && !data) || offset != m_i64Accepted || total < 0 || offset + length > total ||
        m_bUploadDone) {
        LogMessage(eLogError, "OneDrive upload chunk of %d bytes at %lld out of order (next %lld of %lld)", length,
                   static_cast<long long>(offset), static_cast<long long>(m_i64Accepted),
                   static_cast<long long>(total));
        return false;
    }
    const char* bytes = static_cast<const char*>(data);
    const bool last = offset + length == total;
    const int64_t pending = static_cast<int64_t>(m_vecPending.size());
    if (pending + length < kFragmentUnit && !last) {
        if (m_vecPending.empty()) m_i64PendingOffset = offset;
        m_vecPending.insert(m_vecPending.end(), bytes, bytes + length);
        m_i64Accepted = offset + length;
        return true;
    }
    int64_t stored = 0;
    if (pending == 0 && (last || length % kFragmentUnit == 0)) {
        if (!SendPiece(total, bytes, offset, length, stored)) return false;
        // What a short take left over waits for the next chunk.
        m_vecPending.assign(bytes + (stored - offset), bytes + length);
        m_i64PendingOffset = m_vecPending.empty() ? -1 : stored;
        m_i64Accepted = offset + length;
        return true;
    }
    // Only the last fragment may end between units; what is left of a unit
    // waits for the next chunk. The piece is built aside: the pending bytes
    // change only once the service holds the piece.
    const int64_t start = pending > 0 ? m_i64PendingOffset : offset;
    const int64_t combined = pending + length;
    const int64_t whole = last ? combined : combined / kFragmentUnit * kFragmentUnit;
    const int64_t taken = whole - pending;
    std::vector<char> piece;
    piece.reserve(static_cast<size_t>(whole));
    piece.insert(piece.end(), m_vecPending.begin(), m_vecPending.end());
    piece.insert(piece.end(), bytes, bytes + taken);
    if (!SendPiece(total, piece.data(), start, whole, stored)) return false;
    std::vector<char> rest(piece.begin() + (stored - start), piece.end());
    rest.insert(rest.end(), bytes + taken, bytes + length);
    m_vecPending = std::move(rest);
    m_i64PendingOffset = stored;
    m_i64Accepted = offset + length;
    return true;
}

bool COneDriveRESTApi::GetFile(const std::u16string& path, std::string& downloadUrl) {
    const std::string url = ItemUrl(path, "COneDriveRESTApi::GetFile");
    if (url.empty()) return false;
    CHttpRequest request;
    PrepareRequest(request, true);
    request.m_strUrl = url + ":/content";
    if (!SendRequest(request, "COneDriveRESTApi::GetFile", path)) return false;
    downloadUrl = request.GetResponseHeader("Location");
    return !downloadUrl.empty();
}

bool COneDriveRESTApi::Download(void* buffer, int32_t& size, const std::string& url, bool& endOfFile,
                                int64_t offset) {
    endOfFile = false;
    if (size <= 0 || offset < 0 || !buffer) {
        size = 0;
        return false;
    }
    const int32_t wanted = size;
    CHttpRequest request;
    request.m_pBuffer = buffer;
    request.m_nBufferCapacity = wanted;
    PrepareRequest(request, true);
    request.m_strUrl = url;
    request.m_bSessionAddress = true;
    char range[80];
    std::snprintf(range, sizeof range, "Range: bytes=%llu-%llu", static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(offset + wanted - 1));
    request.AddHeader(range);
    size = 0;
    // A download address grants the file: it is never logged.
    if (!SendRequest(request, "COneDriveRESTApi::Download", u"")) {
        if (m_nCurlError == eHttpSinkOverflow && request.m_nHttpStatus >= 400) {
            // An error answer longer than the buffer: its status still tells.
            m_nHttpStatus = request.m_nHttpStatus;
        }
        if (m_nHttpStatus == 416) {  // the range starts at or beyond the end
            endOfFile = true;
            return true;
        }
        return false;
    }
    if (m_nHttpStatus != 200 && m_nHttpStatus != 206) {
        // A redirect or an empty answer holds no bytes of the file; taken
        // as a short read it would end the file early.
        LogMessage(eLogError, "OneDrive answered a read at %lld with status %d", static_cast<long long>(offset),
                   m_nHttpStatus);
        return false;
    }
    // Only the bytes that arrived count, whatever the answer announced.
    const int64_t received = std::min<int64_t>(request.m_nBufferUsed, wanted);
    const std::string header = request.GetResponseHeader("Content-Range");
    uint64_t first = 0, last = 0, total = 0;
    if (!header.empty() && ParseContentRange(header, first, last, total)) {
        if (first != static_cast<uint64_t>(offset)) {
            // Bytes of another place of the file must never pass as these.
            LogMessage(eLogError, "OneDrive sent bytes from %llu for a read at %lld",
                       static_cast<unsigned long long>(first), static_cast<long long>(offset));
            return false;
        }
        endOfFile = static_cast<uint64_t>(offset + received) >= total;
    } else {
        if (m_nHttpStatus != 206 && offset != 0) {
            // A whole file where a range was asked for: its first bytes are
            // not the ones at the offset.
            LogMessage(eLogError, "OneDrive answered a read at %lld without a range", static_cast<long long>(offset));
            return false;
        }
        endOfFile = received < wanted;  // without the file's size a short answer is the end
    }
    size = static_cast<int32_t>(received);
    return true;
}

bool COneDriveRESTApi::Move(const std::u16string& itemPath, const std::u16string& newParentPath) {
    const std::string url = ItemUrl(itemPath, "COneDriveRESTApi::Move");
    if (url.empty()) return false;
    const std::string body = MoveBody(newParentPath);
    CHttpRequest request;
    PrepareRequest(request, true);
    request.m_strMethod = "PATCH";
    request.m_strUrl = url;
    request.AddHeader("Content-Type: application/json; charset=UTF-16");
    request.m_pBody = body.data();
    request.m_nBodySize = static_cast<int64_t>(body.size());
    return SendRequest(request, "COneDriveRESTApi::Move", itemPath);
}

bool COneDriveRESTApi::Rename(const std::u16string& itemPath, const std::u16string& newName,
                              const std::u16string* newParentPath) {
    const std::string url = ItemUrl(itemPath, "COneDriveRESTApi::Rename");
    if (url.empty()) return false;
    const std::string body = RenameBody(newName, newParentPath);
    if (newName.empty() || body.empty()) {
        LogMessage(eLogError, "COneDriveRESTApi::Rename: the name cannot name an item");
        return false;
    }
    CHttpRequest request;
    PrepareRequest(request, true);
    request.m_strMethod = "PATCH";
    request.m_strUrl = url;
    request.AddHeader("Content-Type: application/json; charset=UTF-16");
    request.m_pBody = body.data();
    request.m_nBodySize = static_cast<int64_t>(body.size());
    return SendRequest(request, "COneDriveRESTApi::Rename", itemPath);
}

bool COneDriveRESTApi::Delete(const std::u16string& path) {
    const std::string url = ItemUrl(path, "COneDriveRESTApi::Delete");
    if (url.empty()) return false;
    CHttpRequest request;
    PrepareRequest(request, true);
    request.m_strMethod = "DELETE";
    request.m_strUrl = url;
    return SendRequest(request, "COneDriveRESTApi::Delete", path);
}
