// What the three REST clients share: the interface the drives and exports
// use, the answer members, PrepareRequest, SendRequest with its retries and
// result rules (one policy per service), and the relay of transfer events
// to the owning drive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/HttpRequest.h"
#include "core/JsonValue.h"

class IThirdPartyDestinationRestAPI {
public:
    virtual ~IThirdPartyDestinationRestAPI() = default;
    // Tokens from the token relay.
    virtual bool OAuth(const std::u16string& userName, std::u16string& accessToken, std::u16string& refreshToken) = 0;
    // The signed-in account; the answer stays in the response members.
    virtual bool AccountInfo() = 0;

    std::u16string m_strAccessToken;   // a secret: never logged
    std::u16string m_strRefreshToken;  // a secret: never logged
};

// How one service's SendRequest retries and judges an answer.
struct RestPolicy {
    enum Rule { kDropbox, kGoogle, kOneDrive };
    Rule rule;
    int32_t unanswered;           // m_nHttpStatus while no answer came: 666 or -666
    bool (*retried)(int status);  // statuses that count as a failed attempt
    int64_t backoffUnitMs;        // the wait after attempt n is n * n * this
    bool statusWaits;             // 2000 ms after 502 and 1000 ms after 503 first
    bool bearerOnlyHolder;        // the shared handle only for requests with the bearer header
    const char* transferError;    // "... %i: %s" (code, libcurl's text)
    // The token relay.
    const char* tokenType;        // "Quillmere-TokenType" value
    const char* tokenHeader;      // the answer's access-token header
    bool typeFirst;               // type, refresh, user (else user, type, refresh)
    const char* relayOperation;   // the operation name of SendRequest
    const char* serviceName;      // "Dropbox", "Google Drive", "OneDrive" in log lines
    // A request refused with 401 renews the token once and is sent again.
    bool renewsRefusedToken;
};

extern const RestPolicy kDropboxRestPolicy;
extern const RestPolicy kGoogleRestPolicy;
extern const RestPolicy kOneDriveRestPolicy;

// Texts of an HTTP status for the services' error lines.
const char* DropboxStatusText(int status);
const char* GetStatusText(int status);  // OneDrive's table

class CRestClientBase : public IThirdPartyDestinationRestAPI {
public:
    using Sleeper = std::function<void(int64_t ms)>;
    // Waits ms milliseconds; false when the owner stopped the wait.
    using Waiter = std::function<bool(int64_t ms)>;
    static constexpr int kAttempts = 3;
    // The longest wait a "Retry-After" answer gets.
    static constexpr int64_t kMaxRetryAfterMs = 300000;

    explicit CRestClientBase(const RestPolicy& policy);
    ~CRestClientBase() override;
    CRestClientBase(const CRestClientBase&) = delete;
    CRestClientBase& operator=(const CRestClientBase&) = delete;

    // Common settings of a request and a fresh answer.
    void PrepareRequest(CHttpRequest& request, bool bearer);
    // Links a request that carries file bytes to the upload throttle.
    void LinkUpload(CHttpRequest& request) const { request.m_pUploadThrottleMgr = m_pUploadThrottleMgr; }
    // Runs the request with the service's retries and result rules. The
    // operation name and argument only appear in OneDrive's error line.
    bool SendRequest(CHttpRequest& request, const char* operation = "", std::u16string_view argument = {});
    // The transfer-status callback every prepared request gets.
    static int _onRequestStatus(int event, unsigned lo, int hi, void* context);

    // The waits between attempts; tests record them instead. A sleeper
    // always waits the whole time; a waiter may be stopped. The default
    // waits in short slices and ends when the owner's poll answers -1.
    void SetSleeper(Sleeper sleeper);
    void SetWaiter(Waiter waiter) { m_wait = std::move(waiter); }
    // The wall clock (seconds since 1970) a "Retry-After" date is read
    // against; tests put in their own.
    std::function<int64_t()> m_nowSeconds;
    // Renews m_strAccessToken after a 401 (the owning drive's token
    // upkeep); null = no renewal.
    std::function<bool()> m_renewToken;

    // The wait a "Retry-After" value asks for (delta seconds or an HTTP
    // date), capped at kMaxRetryAfterMs; -1 when it cannot be read.
    static int64_t RetryAfterMs(std::string_view value, int64_t nowSeconds);
    // "bytes first-last/total" of a ranged answer; false when the header
    // does not read so.
    static bool ParseContentRange(std::string_view header, uint64_t& first, uint64_t& last, uint64_t& total);
    // Whether a ranged read at offset got the bytes asked for: a 206 whose
    // range starts there and holds the bytes received, or the whole file
    // (wholeSize bytes, -1 when unknown) answered with 200 to a read at 0.
    static bool AnswersRange(const CHttpRequest& request, int status, int64_t offset, int64_t received,
                             int64_t wholeSize);
    // The request's address for a log line: scheme, host and path without
    // the query; only the host for a session address.
    static std::string LoggedAddress(const CHttpRequest& request);
    // Test hook: sees each request as SendRequest is about to run it.
    std::function<void(const CHttpRequest&)> m_onSend;

    std::string m_strCAFile;  // the "CAFile" setting at construction
    std::unique_ptr<CURLHOLDER> m_pCurlHolder;
    bool m_bVerifyPeer = true;
    int32_t m_nCurlError = 0;
    std::string m_strResponse;
    JsonValue m_jsonResponse;
    int32_t m_nHttpStatus = 0;
    TransferStatusCallback m_pfnTransferStatus = nullptr;
    void* m_pTransferStatusContext = nullptr;
    // Every prepared request goes through this proxy when it is set.
    std::string m_strProxy;         // "server:port"
    std::string m_strProxyUserPwd;  // "user:password"; a secret: never logged
    // The upload throttle that paces the requests carrying file bytes
    // (LinkUpload); null = unpaced.
    UploadThrottleMgr* m_pUploadThrottleMgr = nullptr;

protected:
    // The token relay's request of slot OAuth, shared by the three clients.
    bool RelayOAuth(const std::u16string& userName, std::u16string& accessToken, std::u16string& refreshToken);

    const RestPolicy& m_policy;
    // Attempts of SendRequest on a failed transfer: a request that must not
    // be repeated blindly (an upload piece) lowers it to 1 around its call.
    int m_nSendAttempts = kAttempts;
    // Before the caller repeats a request that SendRequest sent once: the
    // wait the last answer asked for ("Retry-After" of a 429 or 503), else
    // the back-off after that many attempts. False, as an abort, when the
    // owner stopped the wait.
    bool WaitToRepeat(int attempt);

private:
    bool JudgeAnswer(const CHttpRequest& request, const char* operation, std::u16string_view argument);
    bool CanRenewToken(const CHttpRequest& request) const;
    // A new access token into the request's bearer header; false, with
    // the refused answer kept, when none came.
    bool RenewToken(CHttpRequest& request);
    bool WaitOrStop(int64_t ms);
    int64_t BackoffMs(int attempt) const;
    Waiter m_wait;
    int64_t m_i64RetryAfterMs = -1;  // what the last answer's "Retry-After" asked for; -1: nothing
    // While set, a 401 of the running attempt is not passed on to the
    // drive: the request is repeated with a new token first.
    bool m_bHoldUnauthorized = false;
    bool m_bHeldUnauthorized = false;  // a 401 was held back
};
