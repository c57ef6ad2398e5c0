#include "cloud/DropBoxRESTApi.h"

#include <cstdio>

#include "core/Log.h"

namespace {

JsonValue Object() { return JsonValue(JsonObject{}); }

// The listing calls send the root as the empty path.
std::string ListingPath(const std::u16string& path) {
    if (path == u"/" || path == u"\\") return {};
    return WideToUtf8(path);
}

void AppendEscape(std::string& out, uint32_t unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(unit));
    out += buf;
}

// Length of the UTF-8 sequence at text[i] and its code point; 0 when the
// bytes there are not one.
size_t DecodeUtf8(const std::string& text, size_t i, uint32_t& cp) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t n = 0;
    if (b >= 0xC2 && b <= 0xDF) n = 2, cp = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF) n = 3, cp = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4) n = 4, cp = b & 0x07;
    else return 0;
    if (i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
        return 0;
    }
    return n;
}

// A POST without a body still declares its empty body ("Content-Length:
// 0"): without it a server may wait for the connection to close.
void NoBody(CHttpRequest& request, bool typed) {
    static const char kEmpty[1] = {};
    request.m_pBody = kEmpty;
    request.m_nBodySize = 0;
    request.m_strMethod = "POST";
    if (!typed) request.AddHeader("Content-Type:");  // none of libcurl's form type
}

}  // namespace

CDropBoxRESTApi::CDropBoxRESTApi() : CRestClientBase(kDropboxRestPolicy) {}

bool CDropBoxRESTApi::OAuth(const std::u16string& userName, std::u16string& accessToken,
                            std::u16string& refreshToken) {
    return RelayOAuth(userName, accessToken, refreshToken);
}

std::string CDropBoxRESTApi::HeaderSafeJson(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    for (size_t i = 0; i < json.size();) {
        const auto b = static_cast<unsigned char>(json[i]);
        // "%" too: a server or proxy that percent-decodes header values
        // would otherwise change a name such as "a%20b".
        if (b < 0x7F && b != '%') {
            out += json[i++];
            continue;
        }
        if (b == '%') {
            AppendEscape(out, b);
            ++i;
            continue;
        }
        uint32_t cp = b;
        size_t n = b >= 0x80 ? DecodeUtf8(json, i, cp) : 1;
        if (n == 0) n = 1, cp = b;  // a stray byte stands for itself
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            AppendEscape(out, 0xD800 + (cp >> 10));
            AppendEscape(out, 0xDC00 + (cp & 0x3FF));
        } else {
            AppendEscape(out, cp);
        }
        i += n;
    }
    return out;
}

bool CDropBoxRESTApi::SendRpc(const char* target, const JsonValue* body) {
    CHttpRequest request;
    PrepareRequest(request, true);
    request.m_strUrl = ServiceUrl(EndpointHost::DropboxApi, target);
    std::string text;
    if (body) {
        text = body->Serialize();
        request.AddHeader("Content-Type: application/json");
        request.m_pBody = text.data();
        request.m_nBodySize = static_cast<int64_t>(text.size());
    } else {
        NoBody(request, false);
    }
    return SendRequest(request);
}

bool CDropBoxRESTApi::SendContent(CHttpRequest& request, const char* target, const JsonValue& arg, bool upload) {
    request.m_strUrl = ServiceUrl(EndpointHost::DropboxContent, target);
    request.AddHeader("Dropbox-API-Arg: " + HeaderSafeJson(arg.Serialize()));
    // A chunk goes at once, without waiting for "100 Continue" first.
    if (upload) request.AddHeader("Expect:");
    if (upload) request.AddHeader("Content-Type: application/octet-stream");
    if (!request.m_pBody) NoBody(request, upload);
    request.m_strMethod = "POST";
    return SendRequest(request);
}

bool CDropBoxRESTApi::AccountInfo() { return SendRpc("/2/users/get_current_account", nullptr); }

bool CDropBoxRESTApi::GetMetadata(const std::u16string& path) {
    JsonValue body = Object();
    body["include_deleted"] = false;
    body["include_media_info"] = false;
    body["path"] = ListingPath(path);
    if (!SendRpc("/2/files/get_metadata", &body)) return false;
    if (m_jsonResponse.mValueType == JsonValue::ObjectVal) {
        const JsonValue& deleted = m_jsonResponse.mObjectValue.Find("is_deleted");
        if (deleted.mValueType == JsonValue::BoolVal && deleted.mBoolValue) return false;
    }
    return true;
}

bool CDropBoxRESTApi::ListFolder(const std::u16string& path) {
    JsonValue body = Object();
    body["include_deleted"] = false;
    body["include_media_info"] = false;
    body["path"] = ListingPath(path);
    body["recursive"] = false;
    return SendRpc("/2/files/list_folder", &body);
}

bool CDropBoxRESTApi::GetDelta(const std::string& cursor) {
    JsonValue body = Object();
    body["cursor"] = cursor;
    return SendRpc("/2/files/list_folder/continue", &body);
}

std::string CDropBoxRESTApi::GetLatestCursor(const std::string& path) {
    JsonValue body = Object();
    body["path"] = path;
    body["recursive"] = true;
    if (!SendRpc("/2/files/list_folder/get_latest_cursor", &body)) return {};
    if (m_jsonResponse.mValueType != JsonValue::ObjectVal) return {};
    const JsonValue& cursor = m_jsonResponse.mObjectValue.Find("cursor");
    return cursor.mValueType == JsonValue::StringVal ? cursor.mStringValue : std::string();
}

bool CDropBoxRESTApi::CreateFolder(const std::u16string& path) {
    JsonValue body = Object();
    body["autorename"] = false;
    body["path"] = WideToUtf8(path);
    return SendRpc("/2/files/create_folder", &body);
}

bool CDropBoxRESTApi::BeginUpload() {
    m_i64UploadOffset = 0;
    CHttpRequest request;
    PrepareRequest(request, true);
    JsonValue arg = Object();
    arg["close"] = false;
    if (!SendContent(request, "/2/files/upload_session/start", arg, true)) return false;
    if (m_jsonResponse.mValueType == JsonValue::ObjectVal) {
        for (const auto& [name, value] : m_jsonResponse.mObjectValue) {
            if (name == "session_id") {
                m_strSessionId = value.mValueType == JsonValue::StringVal ? value.mStringValue : std::string();
            }
        }
    }
    return true;
}

bool CDropBoxRESTApi::PutFile(const std::u16string& path, const void* data, int32_t length) {
    CHttpRequest request;
    PrepareRequest(request, true);
    JsonValue arg = Object();
    arg["autorename"] = true;
    arg["mode"] = "overwrite";
    arg["mute"] = false;
    arg["path"] = WideToUtf8(path);
    LinkUpload(request);
    request.m_pBody = data;
    request.m_nBodySize = length < 0 ? 0 : length;
    return SendContent(request, "/2/files/upload", arg, true);
}

bool CDropBoxRESTApi::PutFileChunk(const void* data, int64_t length, int64_t offset) {
    CHttpRequest request;
    PrepareRequest(request, true);
    JsonValue cursor = Object();
    cursor["offset"] = offset;
    cursor["session_id"] = m_strSessionId;
    JsonValue arg = Object();
    arg["close"] = false;
    arg["cursor"] = std::move(cursor);
    LinkUpload(request);
    request.m_pBody = data;
    request.m_nBodySize = length < 0 ? 0 : length;
    if (SendContent(request, "/2/files/upload_session/append_v2", arg, true)) {
        m_i64UploadOffset += length;
        return true;
    }
    // A retried append whose earlier attempt arrived: the service already
    // holds exactly these bytes.
    if (m_nHttpStatus == 409 && m_jsonResponse.mValueType == JsonValue::ObjectVal) {
        const JsonValue& error = m_jsonResponse.mObjectValue.Find("error");
        if (error.mValueType == JsonValue::ObjectVal &&
            error.mObjectValue.Find(".tag").mStringValue == "incorrect_offset") {
            const JsonValue& correct = error.mObjectValue.Find("correct_offset");
            const bool number = correct.mValueType == JsonValue::IntVal ||
                                correct.mValueType == JsonValue::DoubleVal ||
                                correct.mValueType == JsonValue::Int64Val;
            if (number && correct.mInt64Value == offset + length) {
                LogMessage(eLogInfo, "Dropbox already holds the chunk at offset %lld", static_cast<long long>(offset));
                // The chunk may have been counted already, when it is sent
                // again after the finish failed.
                m_i64UploadOffset = offset + length;
                return true;
            }
        }
    }
    return false;
}

bool CDropBoxRESTApi::FinishUpload(const std::u16string& path) {
    CHttpRequest request;
    PrepareRequest(request, true);
    JsonValue commit = Object();
    commit["autorename"] = true;
    commit["mode"] = "overwrite";
    commit["mute"] = false;
    commit["path"] = WideToUtf8(path);
    JsonValue cursor = Object();
    cursor["offset"] = m_i64UploadOffset;
    cursor["session_id"] = m_strSessionId;
    JsonValue arg = Object();
    arg["commit"] = std::move(commit);
    arg["cursor"] = std::move(cursor);
    if (!SendContent(request, "/2/files/upload_session/finish", arg, true)) return false;
    m_strSessionId.clear();
    m_i64UploadOffset = 0;
    return true;
}

bool CDropBoxRESTApi::Download(void* buffer, int32_t& size, const std::u16string& path, bool& endOfFile,
                               int64_t offset) {
    const int32_t wanted = size;
    for (int attempt = 1;; ++attempt) {
        size = wanted;
        bool wrongRange = false;
        const bool read = DownloadOnce(buffer, size, path, endOfFile, offset, wrongRange);
        if (!wrongRange) return read;
        LogMessage(eLogError, "Dropbox answered a read at %lld with other bytes than the range asked for",
                   static_cast<long long>(offset));
        if (attempt >= kAttempts) return false;
    }
}

bool CDropBoxRESTApi::DownloadOnce(void* buffer, int32_t& size, const std::u16string& path, bool& endOfFile,
                                   int64_t offset, bool& wrongRange) {
    endOfFile = false;
    wrongRange = false;
    if (size <= 0 || offset < 0) {
        size = 0;
        return false;
    }
    CHttpRequest request;
    request.m_pBuffer = buffer;
    request.m_nBufferCapacity = size;
    PrepareRequest(request, true);
    char range[64];
    std::snprintf(range, sizeof range, "Range: bytes=%lld-%lld", static_cast<long long>(offset),
                  static_cast<long long>(offset + size - 1));
    request.AddHeader(range);
    JsonValue arg = Object();
    arg["path"] = WideToUtf8(path);
    if (!SendContent(request, "/2/files/download", arg, false)) return false;

    // Only the bytes that arrived count, whatever the answer announced.
    const auto n = static_cast<int32_t>(request.m_nBufferUsed);
    if (m_nHttpStatus == 416) {  // the range starts at or beyond the end
        endOfFile = true;
        size = 0;
        return true;
    }
    if (m_nHttpStatus >= 400) {
        // An error body is no file data: the drive reads the status and the
        // answer's "error" object.
        m_jsonResponse = JsonValue::Parse(m_strResponse);
        LogMessage(eLogError, "Dropbox error %u : %s << %s >> %s", static_cast<unsigned>(m_nHttpStatus),
                   DropboxStatusText(m_nHttpStatus), LoggedAddress(request).c_str(), m_strResponse.c_str());
        size = 0;
        return false;
    }
    // A page that is not the range (a portal's, a proxy's) must never pass
    // for the file's bytes; a whole file at 0 is checked against its size.
    const int status = m_nHttpStatus;
    if (status != 206 && !(status == 200 && offset == 0)) {
        wrongRange = true;
        size = 0;
        return false;
    }
    if (status == 206 && !AnswersRange(request, status, offset, n, -1)) {
        wrongRange = true;
        size = 0;
        return false;
    }
    m_strResponse = request.GetResponseHeader("Dropbox-API-Result");
    m_jsonResponse = JsonValue::Parse(m_strResponse);
    if (m_jsonResponse.mValueType == JsonValue::NullVal) {
        LogMessage(eLogError, "Invalid JSON %s", m_strResponse.c_str());
        if (status == 200) {
            // Without the file's size a whole-file answer cannot be told from a page.
            wrongRange = true;
            size = 0;
            return false;
        }
        // Without the file's size a short answer may be a cut one: the
        // caller reads on, and only an answer past the end (416) ends it.
        if (n == 0) {
            LogMessage(eLogError, "Dropbox answered no bytes at offset %llu", static_cast<unsigned long long>(offset));
            size = 0;
            return false;
        }
        size = n;
        return true;
    }
    bool hasSize = false;
    if (m_jsonResponse.mValueType == JsonValue::ObjectVal) {
        for (const auto& member : m_jsonResponse.mObjectValue) hasSize = hasSize || member.first == "size";
    }
    if (!hasSize) {
        LogMessage(eLogError, "Failed to get size for chunk at offset %llu", static_cast<unsigned long long>(offset));
        return false;
    }
    const JsonValue& sizeValue = m_jsonResponse.mObjectValue.Find("size");
    const bool number = sizeValue.mValueType == JsonValue::IntVal || sizeValue.mValueType == JsonValue::DoubleVal ||
                        sizeValue.mValueType == JsonValue::Int64Val;
    const int64_t total = number ? sizeValue.mInt64Value : 0;
    if (status == 200 && !AnswersRange(request, status, offset, n, number ? total : -1)) {
        wrongRange = true;
        size = 0;
        return false;
    }
    if (offset > total) {
        endOfFile = true;
        LogMessage(eLogError, "Read at offset %llu which is after EOF at %llu", static_cast<unsigned long long>(offset),
                   static_cast<unsigned long long>(total));
        return false;
    }
    // A short answer before the end is not the end: the caller reads on.
    endOfFile = offset + n >= total;
    if (n == 0 && !endOfFile) {
        LogMessage(eLogError, "Dropbox answered no bytes at offset %llu", static_cast<unsigned long long>(offset));
        size = 0;
        return false;
    }
    size = n;
    return true;
}

bool CDropBoxRESTApi::Move(const std::u16string& source, const std::u16string& target) {
    JsonValue body = Object();
    body["from_path"] = WideToUtf8(source);
    body["to_path"] = WideToUtf8(target);
    return SendRpc("/2/files/move", &body);
}

bool CDropBoxRESTApi::Delete(const std::u16string& path) {
    JsonValue body = Object();
    body["path"] = WideToUtf8(path);
    return SendRpc("/2/files/delete", &body);
}

bool CDropBoxRESTApi::GetQuota() { return SendRpc("/2/users/get_space_usage", nullptr); }
