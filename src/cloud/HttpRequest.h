// One HTTP(S) exchange over libcurl's easy interface: the caller builds a
// CHttpRequest on its stack, fills its fields, runs it once with Perform
// (which may repeat the attempt when the status callback asks) and reads the
// outcome from the same object.
//
// Every request speaks HTTP/1.1 over TLS with the peer verified (the
// request's CA file, else the "CAFile" setting, else the system's store),
// never reads proxies from the environment and only speaks https.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/Configuration.h"

class UploadThrottleMgr;

// Transfer events passed to a TransferStatusCallback.
enum eTransferStatus : int {
    eTransferPoll = 100,      // value 0; an answer of -1 aborts the transfer
    eTransferError = 101,     // value = the failed attempt's result; 1 repeats it
    eTransferProgress = 102,  // value = the position in bytes
    eTransferFinished = 103,  // value = the attempt's HTTP status
};

// (event, value low half, value high half, context).
using TransferStatusCallback = int (*)(int event, unsigned lo, int hi, void* context);

// Results beyond libcurl's own codes.
enum eHttpResult : int {
    eHttpIdleTimeout = 701,   // nothing moved for the idle time-out
    eHttpSinkOverflow = 702,  // a sink could not take the body
    eHttpDiskFull = 703,      // the response file's disk is full
    // Not a result of Perform (a request that could not be set up keeps 0
    // and says why in m_strSetupError): what the REST clients record for a
    // request that never reached the network.
    eHttpNotSent = 704,
};

// Sets libcurl up once per process; later calls give the first result.
bool EnsureCurlGlobalInit();

// "https://" + the endpoint's "host[:port]" setting + target; empty when the
// host is (the relay's host is unset by default), so the request fails
// before any connection.
std::string ServiceUrl(EndpointHost host, std::string_view target);

// UTF-8 of a UTF-16 text; empty when the text is not valid UTF-16.
std::string WideToUtf8(std::u16string_view text);

// A reusable easy handle (connections stay alive between requests) with its
// count of uses; a request renews it once the count passes the maximum.
struct CURLHOLDER {
    static constexpr int kMaxUses = 1000;

    CURLHOLDER();
    ~CURLHOLDER();
    CURLHOLDER(const CURLHOLDER&) = delete;
    CURLHOLDER& operator=(const CURLHOLDER&) = delete;

    CURL* pCurl = nullptr;
    int nUses = 0;
    int nMaxUses = kMaxUses;
};

class CHttpRequest {
public:
    CHttpRequest();
    ~CHttpRequest();
    CHttpRequest(const CHttpRequest&) = delete;
    CHttpRequest& operator=(const CHttpRequest&) = delete;

    // One header line, "Name: value".
    void AddHeader(std::string line);

    // Runs the request: true when libcurl reported success, whatever the
    // HTTP status. m_nResult, m_nHttpStatus, the response headers and the
    // sinks hold the outcome.
    bool Perform();

    // The value stored under exactly that name (letter case matters).
    std::string GetResponseHeader(std::string_view name) const;

    // Percent-escaped UTF-8 (names are UTF-8 already); empty on failure.
    std::string Escape(std::string_view text);
    std::string Escape(std::u16string_view text);
    // "/" followed by each escaped piece of the path cut at "/" (empty
    // pieces dropped); "\" belongs to a name and is escaped. Empty for an
    // empty path or a failed escape.
    std::string EscapePath(std::string_view path);
    std::string EscapePath(std::u16string_view path);

    // --- what the caller fills -------------------------------------------
    std::string m_strMethod;        // custom method ("POST", "PATCH", ...); empty = libcurl's choice
    std::string m_strUrl;           // empty fails the request
    std::string m_strProxy;         // "host:port"; empty = no proxy at all
    std::string m_strProxyUserPwd;  // "user:password"
    std::string m_strInterface;
    std::string m_strUserPwd;
    long m_nHttpAuth = 0;           // libcurl's mask; 0 = its default
    std::list<std::string> m_lstHeaders;
    std::map<std::string, std::string> m_mapParams;  // form fields; "ChunkSize" also names the throttle's chunk
    std::map<std::string, std::string> m_mapFiles;   // form part name -> local file
    std::string m_strBodyPartName;  // the body's part in a multipart request
    const void* m_pBody = nullptr;  // not owned
    int64_t m_nBodySize = 0;
    bool m_bPut = false;            // PUT instead of POST
    bool m_bReceiveBody = false;

    // Sinks, in order of precedence: response file, text, fixed buffer,
    // growing buffer. They belong to the caller.
    std::string m_strResponseFile;  // deleted again when the request fails
    std::string* m_pstrResponse = nullptr;
    void* m_pBuffer = nullptr;
    int64_t m_nBufferCapacity = 0;
    // Growing buffer: Perform sets *m_ppHeapBuffer to null first and hands
    // over a malloc'ed block of exactly *m_pnHeapBufferSize bytes (two zero
    // bytes after them when wide) on success; the caller frees it.
    char** m_ppHeapBuffer = nullptr;
    int64_t* m_pnHeapBufferSize = nullptr;
    int64_t m_nHeapBufferMax = 0;
    bool m_bHeapBufferWide = false;
    int64_t m_nHeapBufferInitial = 0;

    TransferStatusCallback m_pfnTransferStatus = nullptr;
    void* m_pTransferContext = nullptr;
    CURLHOLDER* m_pCurlHolder = nullptr;  // borrowed; null = a handle of the request's own
    bool m_bVerifyPeer = false;           // take m_strCAFile
    std::string m_strCAFile;
    int m_nConnectTimeoutMs = 0;
    int m_nIdleTimeoutSec = 0;            // 0 = none
    // libcurl's low-speed limit: fewer than m_nLowSpeedLimit bytes a second
    // for m_nLowSpeedTimeSec seconds abandons the attempt (code 28); 0 = none.
    int m_nLowSpeedLimit = 0;
    int m_nLowSpeedTimeSec = 0;
    bool m_bFailOnError = true;
    bool m_bResumeOnRetry = false;        // only for requests without a body
    bool m_bProgressEvents = false;
    int m_nProgressMode = 0;              // 1 = download position, else upload position
    bool m_bVerbose = false;              // libcurl's debug stream into m_strVerboseLogFile (0600)
    std::string m_strVerboseLogFile;
    bool m_bFollowLocation = false;
    // The address itself grants access (an upload session, a download
    // link): log lines name only its host.
    bool m_bSessionAddress = false;
    UploadThrottleMgr* m_pUploadThrottleMgr = nullptr;  // not owned; null = unpaced
    int64_t (*m_pfnTickMs)();             // the idle clock; tests replace it

    // --- the outcome -----------------------------------------------------
    std::map<std::string, std::string> m_mapResponseHeaders;
    int64_t m_nBufferUsed = 0;
    int64_t m_nHeapBufferUsed = 0;
    bool m_bOverflow = false;
    int64_t m_nBytesStored = 0;     // body bytes stored in this transfer (the resume point)
    int64_t m_nBytesDelivered = 0;  // body bytes libcurl delivered
    int64_t m_nBodySent = 0;        // body bytes handed to libcurl
    int m_nResult = 0;              // libcurl's code, or 701, 702, 703
    int m_nHttpStatus = 0;
    int64_t m_i64LastActivity = 0;
    bool m_bIdleTimedOut = false;
    bool m_bDiskFull = false;
    int64_t m_nResumeOffset = 0;
    int m_nTransferId = -1;
    // Why the request could not be set up (no secrets); empty otherwise.
    std::string m_strSetupError;

    // Test hook: the debug log's filter for one header block.
    static std::string RedactHeaderBlock(std::string_view block);
    // Test hook: the header parser; false when the line stores nothing.
    static bool ParseHeaderLine(std::string_view line, std::string& name, std::string& value);

    // Test hooks: one piece of body as the write callback gets it, and the
    // growing sink's hand-over after a successful transfer.
    size_t DeliverForTesting(const char* data, size_t n) { return StoreBody(data, n); }
    bool FinishForTesting() { return FinishGrowingSink(); }

private:
    struct FileCloser {
        void operator()(FILE* f) const {
            if (f) fclose(f);
        }
    };
    // A reader handed to libcurl: the request's body, or an open form file.
    struct UploadSource {
        CHttpRequest* request = nullptr;
        std::unique_ptr<FILE, FileCloser> file;
    };

    void ResetForPerform();
    CURL* UseHandle(bool& own);
    bool SetOptions();
    bool SetBody();
    bool SetTls();
    bool RunAttempts();
    void PrepareRepeat(bool resume);
    bool FinishGrowingSink();
    void Release(bool success);
    void FreeGrowingSink();
    std::string EscapePieces(std::string_view path);
    void WriteDebug(int kind, const char* data, size_t size);
    bool Receiving() const;

    static size_t WriteCallback(char* data, size_t size, size_t count, void* self);
    static size_t DiscardCallback(char* data, size_t size, size_t count, void* self);
    static size_t ReadCallback(char* buffer, size_t size, size_t count, void* source);
    static int SeekCallback(void* source, curl_off_t offset, int origin);
    static size_t HeaderCallback(char* data, size_t size, size_t count, void* self);
    static int ProgressCallback(void* self, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                                curl_off_t ulNow);
    static int DebugCallback(CURL* handle, curl_infotype kind, char* data, size_t size, void* self);

    size_t StoreBody(const char* data, size_t n);
    size_t ReadBody(char* buffer, size_t room);

    CURL* m_pCurl = nullptr;
    bool m_bOwnHandle = false;
    curl_slist* m_pHeaderList = nullptr;
    curl_mime* m_pMime = nullptr;
    int m_fdResponse = -1;            // the open response file
    bool m_bResponseFileOpened = false;
    FILE* m_pVerboseLog = nullptr;
    int m_nLastDebugType = -1;
    std::list<UploadSource> m_lstUploadSources;
    std::string m_strFormText;        // the URL-encoded form, when it is the body
    const char* m_pSendData = nullptr;  // what the body source reads: m_pBody or the form text
    int64_t m_nSendSize = 0;
    bool m_bHasBody = false;
    size_t m_nTextSinkStart = 0;      // the text sink's length before this request
    curl_off_t m_nLastUploadPos = 0;
    bool m_bReleased = true;
};
