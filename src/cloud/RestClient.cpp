#include "cloud/RestClient.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <thread>

#include "cloud/TimeText.h"
#include "core/Configuration.h"
#include "core/Log.h"
#include "core/Utils.h"

namespace {

bool DropboxRetried(int s) { return s == 400 || s == 429 || (s >= 500 && s <= 599 && s != 507); }
// Rate limits and passing server faults, as OneDrive.
bool GoogleRetried(int s) { return s == 429 || (s >= 500 && s <= 599 && s != 507); }
bool OneDriveRetried(int s) { return s == 429 || (s >= 500 && s <= 599 && s != 507); }

constexpr char kBearer[] = "Authorization: Bearer ";
// The default wait looks at the owner's poll this often.
constexpr int64_t kWaitSliceMs = 100;

bool IsBearerLine(const std::string& line) { return line.compare(0, sizeof kBearer - 1, kBearer) == 0; }

// A response header by name without regard to case (a proxy may change it).
std::string HeaderNoCase(const CHttpRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.m_mapResponseHeaders) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? a + 32 : a) == (b >= 'A' && b <= 'Z' ? b + 32 : b);
            }))
            return value;
    }
    return {};
}

int64_t SystemNowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

bool HasMember(const JsonValue& value, std::string_view name) {
    if (value.mValueType != JsonValue::ObjectVal) return false;
    return std::any_of(value.mObjectValue.begin(), value.mObjectValue.end(),
                       [&](const auto& member) { return member.first == name; });
}

// A user name for a log line: a session hash (64 hexadecimal digits) is a
// secret and shows only its first 8 digits.
std::string LoggedUser(const std::string& user) {
    const bool hash = user.size() == 64 && std::all_of(user.begin(), user.end(), [](char c) {
                          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                      });
    return hash ? user.substr(0, 8) + "..." : user;
}

}  // namespace

const RestPolicy kDropboxRestPolicy{RestPolicy::kDropbox, 666, &DropboxRetried, 500, false, false,
                                    "Dropbox transfer error %i: %s", "Dropbox", "Quillmere-DropboxToken",
                                    false, "", "Dropbox", true};
const RestPolicy kGoogleRestPolicy{RestPolicy::kGoogle, 666, &GoogleRetried, 500, false, false,
                                   "Google Drive transfer error %i: %s", "GDrive", "Quillmere-GDriveToken", false,
                                   "", "Google Drive", true};
const RestPolicy kOneDriveRestPolicy{RestPolicy::kOneDrive, -666, &OneDriveRetried, 1000, true, true,
                                     "Transfer error %i: %s", "OneDrive", "Quillmere-OneDriveToken", true,
                                     "COneDriveRESTApi::OAuth", "OneDrive", true};

const char* DropboxStatusText(int status) {
    switch (status) {
        case 200: return "Success.";
        case 206: return "Partial Content";
        case 301:
        case 302: return "Redirected.";
        case 400: return "Bad input parameter.";
        case 401: return "Bad or expired token.";
        case 403: return "Bad OAuth request. / Path already exists. / Invalid move.";
        case 404: return "Path does not exist. / Invalid upload_id. / Not found";
        case 405: return "Request method not expected (generally should be GET or POST).";
        case 406:
            return "Too many files would be involved in the operation for it to complete successfully. The limit is "
                   "currently 10,000 files and folders.";
        case 409: return "Conflict, One of the more common causes for many of these categories of errors is path_not_found";
        case 410: return "Gone. The requested resource is no longer available at the server.";
        case 429: return "Your app is making too many requests and is being rate limited.";
        case 503:
            return "If the response includes the Retry-After header, this means your OAuth 1.0 app is being rate "
                   "limited. Otherwise, this indicates a transient server error, and your app should retry its "
                   "request.";
        case 507: return "User is over Dropbox storage quota.";
        default: break;
    }
    if (status >= 500 && status <= 599) return "Server error. Check DropboxOps.";
    return "Unknown error";
}

const char* GetStatusText(int status) {
    switch (status) {
        case 200: return "Success.";
        case 201: return "Created/Auto renamed.";
        case 202: return "Accepted";
        case 204: return "No Content/Deleted.";
        case 206: return "Partial Content";
        case 301: return "Redirected.";
        case 302: return "Found. Redirect fallows.";
        case 400: return "Bad Request. Cannot process the request because it is malformed or incorrect.";
        case 401:
            return "Unauthorized. Required authentication information is either missing, expired or not valid for "
                   "the resource.";
        case 403:
            return "Forbidden. Access is denied to the requested resource. The user might not have enough permission.";
        case 404: return "Not Found. The requested resource doesn't exist.";
        case 405: return "Method Not Allowed. The HTTP method in the request is not allowed on the resource..";
        case 406: return "Not Acceptable. This service doesn't support the format requested in the Accept header.";
        case 409: return "Conflict. The current state conflicts with what the request expects.";
        case 410: return "Gone. The requested resource is no longer available at the server.";
        case 411: return "Length Required. A Content-Length header is required on the request.";
        case 412:
            return "Precondition Failed. A precondition provided in the request(such as an if-match header) does not "
                   "match the resource's current state.";
        case 413: return "Request Entity Too Large. The request size exceeds the maximum limit.";
        case 415:
            return "Unsupported Media Type. The content type of the request is a format that is not supported by the "
                   "service.";
        case 416: return "Requested Range Not Satisfiable. The specified byte range is invalid or unavailable.";
        case 422: return "Unprocessable Entity. Cannot process the request because it is semantically incorrect.";
        case 429:
            return "Too Many Requests. Client application has been throttled and should not attempt to repeat the "
                   "request until an amount of time has elapsed.";
        case 500:
            return "Internal Server Error. There was an internal server error while processing the request.";
        case 501: return "Not Implemented. The requested feature isn't implemented.";
        case 503:
            return "Service Unavailable. The service is temporarily unavailable.You may repeat the request after a "
                   "delay.There may be a Retry-After header.";
        case 507: return "Insufficient Storage. The maximum storage quota has been reached.";
        case 509:
            return "Bandwidth Limit Exceeded. Your app has been throttled for exceeding the maximum bandwidth cap. "
                   "Your app can retry the request again after more time has elapsed.";
        default: break;
    }
    if (status >= 500 && status <= 599) return "Server error.";
    return "Unknown error";
}

CRestClientBase::CRestClientBase(const RestPolicy& policy)
    : m_nowSeconds(&SystemNowSeconds), m_policy(policy), m_wait([this](int64_t ms) { return WaitOrStop(ms); }) {
    if (!EnsureCurlGlobalInit()) LogMessage(eLogError, "Failed to initialize cURL");
    m_strCAFile = GetCAFile();
    m_pCurlHolder = std::make_unique<CURLHOLDER>();
}

CRestClientBase::~CRestClientBase() = default;

void CRestClientBase::SetSleeper(Sleeper sleeper) {
    m_wait = [sleeper = std::move(sleeper)](int64_t ms) {
        sleeper(ms);
        return true;
    };
}

int64_t CRestClientBase::BackoffMs(int attempt) const {
    return static_cast<int64_t>(attempt) * attempt * m_policy.backoffUnitMs;
}

bool CRestClientBase::WaitToRepeat(int attempt) {
    const bool limited = m_nCurlError == 0 && (m_nHttpStatus == 429 || m_nHttpStatus == 503);
    if (m_wait(limited && m_i64RetryAfterMs >= 0 ? m_i64RetryAfterMs : BackoffMs(attempt))) return true;
    LogMessage(eLogInfo, "%s request stopped while waiting to be sent again", m_policy.serviceName);
    m_nCurlError = CURLE_ABORTED_BY_CALLBACK;
    return false;
}

bool CRestClientBase::WaitOrStop(int64_t ms) {
    while (ms > 0) {
        if (m_pfnTransferStatus && m_pfnTransferStatus(eTransferPoll, 0, 0, m_pTransferStatusContext) == -1) {
            return false;
        }
        const int64_t step = std::min(ms, kWaitSliceMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
        ms -= step;
    }
    return true;
}

bool CRestClientBase::ParseContentRange(std::string_view header, uint64_t& first, uint64_t& last, uint64_t& total) {
    constexpr std::string_view head = "bytes ";
    if (header.size() <= head.size()) return false;
    for (size_t i = 0; i < head.size(); ++i) {
        const char c = header[i];
        if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != head[i]) return false;
    }
    const std::string_view rest = header.substr(head.size());
    const size_t dash = rest.find('-'), slash = rest.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return false;
    auto number = [](std::string_view text, uint64_t& value) {
        if (text.empty()) return false;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        return ec == std::errc() && p == text.data() + text.size();
    };
    return number(rest.substr(0, dash), first) && number(rest.substr(dash + 1, slash - dash - 1), last) &&
           number(rest.substr(slash + 1), total) && first <= last;
}

bool CRestClientBase::AnswersRange(const CHttpRequest& request, int status, int64_t offset, int64_t received,
                                   int64_t wholeSize) {
    if (received < 0) return false;
    if (status == 200) return offset == 0 && wholeSize >= 0 && received == wholeSize;
    if (status != 206) return false;
    uint64_t first = 0, last = 0, total = 0;
    if (!ParseContentRange(request.GetResponseHeader("Content-Range"), first, last, total)) return false;
    return first == static_cast<uint64_t>(offset) && static_cast<uint64_t>(received) <= last - first + 1;
}

int64_t CRestClientBase::RetryAfterMs(std::string_view value, int64_t nowSeconds) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty()) return -1;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        int64_t seconds = 0;
        for (char c : value) {
            seconds = seconds * 10 + (c - '0');
            if (seconds * 1000 >= kMaxRetryAfterMs) return kMaxRetryAfterMs;
        }
        return seconds * 1000;
    }
    // The three date forms of HTTP: IMF-fixdate, RFC 850 and asctime.
    static const char* const kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                         "%a %b %e %H:%M:%S %Y"};
    const std::string text(value);
    for (const char* form : kForms) {
        TimeRecord record;
        const char* end = ParseTime(text.c_str(), form, record);
        if (!end || *end != '\0') continue;
        const int64_t at = UtcSecondsOf(record);
        const int64_t seconds = std::max<int64_t>(at - nowSeconds, 0);
        return std::min(seconds * 1000, kMaxRetryAfterMs);
    }
    return -1;
}

std::string CRestClientBase::LoggedAddress(const CHttpRequest& request) {
    const std::string& url = request.m_strUrl;
    std::string shown = url.substr(0, url.find_first_of("?#"));
    if (request.m_bSessionAddress) {
        const size_t scheme = shown.find("://");
        const size_t path = shown.find('/', scheme == std::string::npos ? 0 : scheme + 3);
        if (path != std::string::npos) shown = shown.substr(0, path) + "/...";
    }
    return shown;
}

bool CRestClientBase::CanRenewToken(const CHttpRequest& request) const {
    return m_policy.renewsRefusedToken && m_renewToken &&
           std::any_of(request.m_lstHeaders.begin(), request.m_lstHeaders.end(), IsBearerLine);
}

bool CRestClientBase::RenewToken(CHttpRequest& request) {
    // The relay's request runs through this client and replaces the answer
    // members: the refused answer is put back when no token came.
    const std::string refused = m_strResponse;
    const int attempts = m_nSendAttempts;
    m_nSendAttempts = kAttempts;
    const bool renewed = m_renewToken() && !m_strAccessToken.empty();
    m_nSendAttempts = attempts;
    if (!renewed) {
        m_strResponse = refused;
        m_jsonResponse = JsonValue();
        m_nCurlError = 0;
        m_nHttpStatus = 401;
        return false;
    }
    for (std::string& line : request.m_lstHeaders) {
        if (IsBearerLine(line)) line = kBearer + WideToUtf8(m_strAccessToken);
    }
    // The relay's answer is not this request's.
    m_nHttpStatus = m_policy.unanswered;
    m_nCurlError = 0;
    LogMessage(eLogInfo, "%s refused the access token; the request goes again with a new one",
               m_policy.serviceName);
    return true;
}

void CRestClientBase::PrepareRequest(CHttpRequest& request, bool bearer) {
    m_nHttpStatus = -1;
    m_strResponse.clear();
    m_jsonResponse = JsonValue();
    if (!m_policy.bearerOnlyHolder || bearer) request.m_pCurlHolder = m_pCurlHolder.get();
    request.m_bVerifyPeer = m_bVerifyPeer;
    request.m_strCAFile = m_strCAFile;
    const RequestTimeouts timeouts = GetRequestTimeouts();
    request.m_nConnectTimeoutMs = timeouts.connectSeconds * 1000;
    request.m_nLowSpeedLimit = timeouts.lowSpeedLimit;
    request.m_nLowSpeedTimeSec = timeouts.lowSpeedSeconds;
    request.m_strProxy = m_strProxy;
    request.m_strProxyUserPwd = m_strProxyUserPwd;
    request.m_bFailOnError = false;
    request.m_pfnTransferStatus = &CRestClientBase::_onRequestStatus;
    request.m_pTransferContext = this;
    if (bearer) request.AddHeader("Authorization: Bearer " + WideToUtf8(m_strAccessToken));
    const bool callerBuffer = request.m_pBuffer && !request.m_pstrResponse && request.m_strResponseFile.empty() &&
                              !request.m_ppHeapBuffer;
    if (!callerBuffer) {
        request.m_bReceiveBody = true;
        request.m_pstrResponse = &m_strResponse;
    }
}

bool CRestClientBase::SendRequest(CHttpRequest& request, const char* operation, std::u16string_view argument) {
    m_nHttpStatus = m_policy.unanswered;
    int attempt = 0;
    bool renewed = false;
    bool stopped = false;
    for (;;) {
        m_strResponse.clear();
        if (m_onSend) m_onSend(request);
        const bool mayRenew = !renewed && CanRenewToken(request);
        m_bHoldUnauthorized = mayRenew;
        m_bHeldUnauthorized = false;
        const bool answered = request.Perform();
        m_bHoldUnauthorized = false;
        const bool renew = answered && request.m_nHttpStatus == 401 && mayRenew;
        // A held 401 that is not followed by a renewal reaches the drive after all.
        if (m_bHeldUnauthorized && !renew) _onRequestStatus(eTransferFinished, 401, 0, this);
        if (answered) {
            m_nCurlError = 0;
            m_nHttpStatus = request.m_nHttpStatus;
            if (renew) {
                // Once: a second 401 reaches the drive, which asks the host.
                renewed = true;
                if (RenewToken(request)) continue;
                _onRequestStatus(eTransferFinished, 401, 0, this);
                break;
            }
            if (!m_policy.retried(m_nHttpStatus)) break;
        } else if (request.m_nResult == 0) {
            // Nothing reached the network; a repetition would fail the same way.
            m_nCurlError = eHttpNotSent;
            LogMessage(eLogError, "%s request not sent << %s >>: %s", m_policy.serviceName,
                       LoggedAddress(request).c_str(), request.m_strSetupError.c_str());
            return false;
        } else {
            m_nCurlError = request.m_nResult;
            LogMessage(eLogError, m_policy.transferError, m_nCurlError,
                       curl_easy_strerror(static_cast<CURLcode>(m_nCurlError)));
            if (m_nCurlError == CURLE_ABORTED_BY_CALLBACK) break;
        }
        // A rate limit or an unavailable service may say how long to wait.
        int64_t retryAfter = -1;
        if (m_nCurlError == 0 && (m_nHttpStatus == 429 || m_nHttpStatus == 503)) {
            retryAfter = RetryAfterMs(HeaderNoCase(request, "Retry-After"), m_nowSeconds());
        }
        m_i64RetryAfterMs = retryAfter;
        ++attempt;
        // With no attempt left nothing is waited for.
        if (attempt >= std::min(m_nSendAttempts, kAttempts)) break;
        if (m_policy.statusWaits && m_nCurlError == 0 && retryAfter < 0) {
            if (m_nHttpStatus == 502 && !m_wait(2000)) stopped = true;
            if (m_nHttpStatus == 503 && !m_wait(1000)) stopped = true;
        }
        if (stopped || !m_wait(retryAfter >= 0 ? retryAfter : BackoffMs(attempt))) {
            stopped = true;
            break;
        }
    }
    if (stopped) {
        // The owner stopped the wait: as if it had aborted the transfer.
        LogMessage(eLogInfo, "%s request stopped while waiting to be sent again", m_policy.serviceName);
        m_nCurlError = CURLE_ABORTED_BY_CALLBACK;
    }
    if (m_nCurlError != 0) {
        const char* text = curl_easy_strerror(static_cast<CURLcode>(m_nCurlError));
        switch (m_policy.rule) {
            case RestPolicy::kDropbox:
                LogMessage(eLogError, "Failed to send request to Dropbox << %s >> %i: %s . Giving up after %i retries.",
                           LoggedAddress(request).c_str(), m_nCurlError, text, attempt);
                break;
            case RestPolicy::kGoogle:
                LogMessage(eLogError,
                           "Failed to send request to Google Drive << %s >> %i: %s . Giving up after %i retries.",
                           LoggedAddress(request).c_str(), m_nCurlError, text, attempt);
                break;
            case RestPolicy::kOneDrive:
                LogMessage(eLogError, "Transfer error %i: %s; giving up after %i retries.", m_nCurlError, text,
                           attempt);
                break;
        }
        return false;
    }
    return JudgeAnswer(request, operation, argument);
}

bool CRestClientBase::JudgeAnswer(const CHttpRequest& request, const char* operation, std::u16string_view argument) {
    const std::string url = LoggedAddress(request);
    if (m_nHttpStatus < 100) {
        // No answer's status (OneDrive's -666 among them) is never a success.
        LogMessage(eLogError, "%s request without an answer << %s >>", m_policy.serviceName, url.c_str());
        return false;
    }
    if (request.m_pstrResponse != &m_strResponse) {
        // The body went to the caller's buffer, who judges the status.
        const size_t used = static_cast<size_t>(std::max<int64_t>(request.m_nBufferUsed, 0));
        const size_t keep = m_nHttpStatus < 400 ? std::min<size_t>(used, 32) : used;
        m_strResponse.assign(static_cast<const char*>(request.m_pBuffer), keep);
        m_jsonResponse = JsonValue();
        if (m_policy.rule != RestPolicy::kOneDrive) return true;
        if (m_nHttpStatus >= 400) {
            LogMessage(eLogError, "OneDrive error %u : %s { %s } >>> %s<<< ('%s')>>>  %s",
                       static_cast<unsigned>(m_nHttpStatus), GetStatusText(m_nHttpStatus), m_strResponse.c_str(),
                       operation, UnicodeToUTF8(argument).c_str(), url.c_str());
        }
        return m_nHttpStatus < 400;
    }
    switch (m_policy.rule) {
        case RestPolicy::kDropbox: {
            m_jsonResponse = JsonValue::Parse(m_strResponse);
            const bool error = HasMember(m_jsonResponse, "error");
            if (m_jsonResponse.mValueType == JsonValue::NullVal) {
                LogMessage(eLogError, "Invalid JSON %s", m_strResponse.c_str());
            }
            // An error status fails whatever its body, JSON or not.
            if (error || m_nHttpStatus >= 400) {
                LogMessage(eLogError, "Dropbox error %u : %s << %s >> %s", static_cast<unsigned>(m_nHttpStatus),
                           DropboxStatusText(m_nHttpStatus), url.c_str(), m_strResponse.c_str());
                return false;
            }
            return true;
        }
        case RestPolicy::kGoogle: {
            m_jsonResponse = JsonValue::Parse(m_strResponse);
            const bool error = HasMember(m_jsonResponse, "error");
            if (m_jsonResponse.mValueType == JsonValue::NullVal && !m_strResponse.empty()) {
                LogMessage(eLogError, "Invalid JSON %s", m_strResponse.c_str());
            }
            if (error || m_nHttpStatus >= 400) {
                LogMessage(eLogError, "GoogleDrive error %u << %s >> %s", static_cast<unsigned>(m_nHttpStatus),
                           url.c_str(), m_strResponse.c_str());
                return false;
            }
            return true;
        }
        case RestPolicy::kOneDrive: {
            if (!m_strResponse.empty()) {
                m_jsonResponse = JsonValue::Parse(m_strResponse);
                if (m_jsonResponse.mValueType == JsonValue::NullVal) {
                    LogMessage(eLogError, "Invalid JSON >%s<", m_strResponse.c_str());
                }
            }
            if (m_nHttpStatus >= 400) {
                LogMessage(eLogError, "OneDrive error %u : %s { %s } >>> %s<<< ('%s')>>>  %s",
                           static_cast<unsigned>(m_nHttpStatus), GetStatusText(m_nHttpStatus), m_strResponse.c_str(),
                           operation, UnicodeToUTF8(argument).c_str(), url.c_str());
            }
            return m_nHttpStatus < 400;
        }
    }
    return false;
}

int CRestClientBase::_onRequestStatus(int event, unsigned lo, int hi, void* context) {
    auto* client = static_cast<CRestClientBase*>(context);
    if (!client || !client->m_pfnTransferStatus) return 0;
    if (client->m_pfnTransferStatus(eTransferPoll, 0, 0, client->m_pTransferStatusContext) == -1) return -1;
    const bool held = event == eTransferFinished && client->m_bHoldUnauthorized && lo == 401 && hi == 0;
    if (held) client->m_bHeldUnauthorized = true;
    if (event == eTransferFinished && !held) {
        client->m_pfnTransferStatus(eTransferFinished, lo, hi, client->m_pTransferStatusContext);
    }
    return 0;
}

bool CRestClientBase::RelayOAuth(const std::u16string& userName, std::u16string& accessToken,
                                 std::u16string& refreshToken) {
    if (userName.empty() && refreshToken.empty()) {
        LogMessage(eLogWarning, "No OAuth token id or session hash");
        return false;
    }
    const std::string user = WideToUtf8(userName);
    const std::string refresh = WideToUtf8(refreshToken);
    const std::string logUser = LoggedUser(user);
    CHttpRequest request;
    PrepareRequest(request, false);
    request.m_strUrl = ServiceUrl(EndpointHost::TokenRelay, "/oauth/oauth.php");
    const std::string type = std::string("Quillmere-TokenType: ") + m_policy.tokenType;
    if (m_policy.typeFirst) {
        request.AddHeader(type);
        if (!refresh.empty()) request.AddHeader("Quillmere-RefreshToken: " + refresh);
        request.AddHeader("Quillmere-UserName: " + user);
    } else {
        request.AddHeader("Quillmere-UserName: " + user);
        request.AddHeader(type);
        if (!refresh.empty()) request.AddHeader("Quillmere-RefreshToken: " + refresh);
    }
    if (!SendRequest(request, m_policy.relayOperation, u"")) return false;

    accessToken = ANSIToUnicode(request.GetResponseHeader(m_policy.tokenHeader));
    if (accessToken.empty()) {
        switch (m_policy.rule) {
            case RestPolicy::kDropbox:
                LogMessage(eLogError, "Failed to get Dropbox token for %s from server", logUser.c_str());
                break;
            case RestPolicy::kGoogle:
                LogMessage(eLogError, "Failed to get Google Drive token for %s from server", logUser.c_str());
                break;
            case RestPolicy::kOneDrive:
                LogMessage(eLogError, "Failed to get access token for %s from server %s %s ", logUser.c_str(),
                           m_strResponse.c_str(), request.GetResponseHeader("Quillmere-Result").c_str());
                break;
        }
        return false;
    }
    m_strAccessToken = accessToken;
    if (!refresh.empty()) return true;
    refreshToken = ANSIToUnicode(request.GetResponseHeader("Quillmere-RefreshToken"));
    if (!refreshToken.empty()) {
        m_strRefreshToken = refreshToken;
        return true;
    }
    const std::string result = request.GetResponseHeader("Quillmere-Result");
    if (m_policy.rule == RestPolicy::kDropbox) {
        LogMessage(eLogWarning, "Failed to get refresh token for %s from server %s %s (this is deprecated behaviour)",
                   logUser.c_str(), m_strResponse.c_str(), result.c_str());
    } else {
        LogMessage(eLogError, "Failed to get refresh token for %s from server %s %s ", logUser.c_str(),
                   m_strResponse.c_str(), result.c_str());
    }
    return false;
}
