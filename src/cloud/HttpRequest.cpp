/*
 * Carries out HTTPS requests through libcurl, one at a time per request object. Perform clears the
 * state of the last run, takes a handle (borrowed from a CURLHOLDER or its own), lets SetOptions,
 * SetBody and SetTls prepare it, and hands over to RunAttempts, which transfers until it succeeds
 * or the status callback declines a repetition. Meanwhile libcurl calls the static callbacks,
 * which find the request through their data pointer and store the answer in one sink: file,
 * string, fixed buffer or growing heap block. Each return of Perform has passed through Release.
 * Body and sinks are held as pointers, so they must stay valid until then.
 */
#include "cloud/HttpRequest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cloud/UploadThrottle.h"
#include "core/Configuration.h"
#include "core/Utils.h"
#include "platform/Time.h"

namespace {

// Compared with the line as libcurl delivers it, line ending included; ParseHeaderLine refuses
// anything longer, so such a header never reaches the map.
constexpr size_t kMaxHeaderLine = 16380;
constexpr int64_t kProgressPiece = 262144;

// Cuts a 64-bit value into the two halves the callback takes. 4294967301 (2^32 + 5) gives lo 5 and
// hi 1; the unsigned casts keep the bit pattern of a negative value, so -1 gives lo 0xFFFFFFFF and
// hi -1.
void SplitValue(int64_t value, unsigned& lo, int& hi) {
    lo = static_cast<unsigned>(static_cast<uint64_t>(value) & 0xFFFFFFFFu);
    hi = static_cast<int>(static_cast<uint64_t>(value) >> 32);
}

// The callback's answer matters for two events: -1 to eTransferPoll stops the transfer, and 1 to
// eTransferError asks RunAttempts for another attempt. For the other events the answer is dropped.
int Notify(TransferStatusCallback cb, void* context, int event, int64_t value) {
    unsigned lo;
    int hi;
    SplitValue(value, lo, hi);
    return cb(event, lo, hi, context);
}

bool IsTrimmed(char c) { return c == '\t' || c == '\r' || c == '\n' || c == ' '; }

// Folds only A to Z, so the result does not depend on the locale of the process.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Header names whose values are secrets: the credentials and every token
// header of the relay ("Quillmere-...Token").
bool IsSecretHeader(std::string_view name) {
    if (EqualsNoCase(name, "Authorization") || EqualsNoCase(name, "Proxy-Authorization")) return true;
    constexpr std::string_view prefix = "quillmere-";
    constexpr std::string_view suffix = "token";
    // The shortest match is the prefix directly followed by the suffix, 10 + 5 = 15 characters.
    // Without this check a short name would make name.size() - suffix.size() wrap around and
    // substr throw.
    if (name.size() < prefix.size() + suffix.size()) return false;
    return EqualsNoCase(name.substr(0, prefix.size()), prefix) &&
           EqualsNoCase(name.substr(name.size() - suffix.size()), suffix);
}

// A header line cut into its name (the first token before ":", space or
// tab, after the line is trimmed) and its value (the rest, trimmed of
// blanks and ":"). The reader and the debug log's filter both cut lines so,
// so that whatever the reader takes for a secret header is hidden in the log.
bool SplitHeaderLine(std::string_view line, std::string_view& name, std::string_view& value) {
    while (!line.empty() && IsTrimmed(line.front())) line.remove_prefix(1);
    while (!line.empty() && IsTrimmed(line.back())) line.remove_suffix(1);
    // "Content-Range: bytes 0-9/100" is cut at the colon: the name is "Content-Range" and the
    // value, after trimming, "bytes 0-9/100". A line without a separator is all name with an empty
    // value, and a line that begins with ":" has no name and is refused.
    const size_t cut = line.find_first_of(": \t");
    name = line.substr(0, cut);
    if (name.empty()) return false;
    std::string_view rest = cut == std::string_view::npos ? std::string_view() : line.substr(cut + 1);
    // The colon is trimmed too because the cut may fall on a blank before it: "Name : x" is cut at
    // the space, which leaves ": x", and the value must still be "x".
    auto trimmedValue = [](char c) { return IsTrimmed(c) || c == ':'; };
    while (!rest.empty() && trimmedValue(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && trimmedValue(rest.back())) rest.remove_suffix(1);
    value = rest;
    return true;
}

// A token in a query ("access_token=...") of a request line.
std::string RedactQueryToken(std::string line) {
    constexpr std::string_view key = "access_token=";
    size_t at = 0;
    while ((at = line.find(key, at)) != std::string::npos) {
        const size_t start = at + key.size();
        size_t end = start;
        while (end < line.size() && line[end] != '&' && line[end] != ' ' && line[end] != '\r' &&
               line[end] != '\n' && line[end] != '#')
            ++end;
        line.replace(start, end - start, "***");
        // The search goes on behind the three asterisks, so a line with several tokens has each of
        // them replaced and the loop always moves forward.
        at = start + 3;
    }
    return line;
}

// The length limit comes from curl_easy_escape, which takes an int. Its result belongs to libcurl
// and has to go back through curl_free, hence the copy into out first.
bool EscapeWith(CURL* handle, std::string_view text, std::string& out) {
    out.clear();
    if (text.size() > static_cast<size_t>(INT_MAX)) return false;
    char* escaped = curl_easy_escape(handle, text.data(), static_cast<int>(text.size()));
    if (!escaped) return false;
    out = escaped;
    curl_free(escaped);
    return true;
}

}  // namespace

// Can be called from any thread and as often as wanted: call_once makes late callers wait for the
// first one. A failure is remembered as well, so the initialisation is not tried again in this
// process.
bool EnsureCurlGlobalInit() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; });
    return ok;
}

// Joins the parts as they are, so the target has to bring its own leading "/". An unknown host
// gives an empty address, which SetOptions refuses before anything is sent.
std::string ServiceUrl(EndpointHost host, std::string_view target) {
    const std::string address = GetEndpointHost(host);
    if (address.empty()) return {};
    return "https://" + address + std::string(target);
}

// An empty result stands for empty text and for text that could not be converted; a caller that
// needs the difference has to check its input.
std::string WideToUtf8(std::u16string_view text) {
    std::string out;
    if (!UnicodeToUTF8(text, out)) return {};
    return out;
}

// pCurl stays null when libcurl gives no handle; UseHandle then falls back to a handle of the
// request's own. A holder has to outlive the requests that borrow from it, because Release still
// resets the borrowed handle.
CURLHOLDER::CURLHOLDER() {
    EnsureCurlGlobalInit();
    pCurl = curl_easy_init();
}

CURLHOLDER::~CURLHOLDER() {
    if (pCurl) curl_easy_cleanup(pCurl);
}

CHttpRequest::CHttpRequest() : m_pfnTickMs(&platform::TickMs) {}

CHttpRequest::~CHttpRequest() {
    // A request that is already released must not be released again as failed: after a success
    // that would free the heap block the caller has received.
    if (!m_bReleased) Release(false);
}

void CHttpRequest::AddHeader(std::string line) { m_lstHeaders.push_back(std::move(line)); }

// A header that is missing and one with an empty value both give an empty string.
std::string CHttpRequest::GetResponseHeader(std::string_view name) const {
    auto it = m_mapResponseHeaders.find(std::string(name));
    return it == m_mapResponseHeaders.end() ? std::string() : it->second;
}

// --- escaping ----------------------------------------------------------------

CURL* CHttpRequest::UseHandle(bool& own) {
    own = false;
    if (m_pCurlHolder) {
        // The count is compared before it is raised, so a fresh handle serves nMaxUses + 1 uses:
        // with nMaxUses 2 it is given out at counts 0, 1 and 2, and the fourth call finds 3 and
        // renews it. Calls of Escape count as uses like transfers do. Renewal closes the old
        // handle, so no transfer may be using it.
        if (m_pCurlHolder->pCurl && m_pCurlHolder->nUses > m_pCurlHolder->nMaxUses) {
            curl_easy_cleanup(m_pCurlHolder->pCurl);
            m_pCurlHolder->pCurl = curl_easy_init();
            m_pCurlHolder->nUses = 0;
        }
        if (m_pCurlHolder->pCurl) {
            ++m_pCurlHolder->nUses;
            return m_pCurlHolder->pCurl;
        }
    }
    // Reached without a holder, or when its handle could not be created. The caller must clean up
    // a handle it gets with own set, and must check for null.
    own = true;
    return curl_easy_init();
}

// Returns an empty string for empty text and on failure alike. EscapePieces depends on this: it
// passes only pieces that are not empty, so an empty answer there means failure.
std::string CHttpRequest::Escape(std::string_view text) {
    EnsureCurlGlobalInit();
    bool own = false;
    CURL* handle = UseHandle(own);
    if (!handle) return {};
    std::string out;
    if (!EscapeWith(handle, text, out)) out.clear();
    if (own) curl_easy_cleanup(handle);
    return out;
}

std::string CHttpRequest::Escape(std::u16string_view text) {
    std::string utf8;
    if (!UnicodeToUTF8(text, utf8)) return {};
    return Escape(std::string_view(utf8));
}

// Escapes each piece between slashes and puts one "/" before it, so the separators survive while
// other special characters are encoded. Empty pieces vanish: "a//b c/" becomes "/a/b%20c", and an
// empty path or "/" gives an empty string. If one piece fails the whole result is empty, because a
// path lacking a piece would name something else.
std::string CHttpRequest::EscapePieces(std::string_view path) {
    std::string out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) {
            std::string piece = Escape(path.substr(start, end - start));
            if (piece.empty()) return {};
            out += '/';
            out += piece;
        }
        start = end + 1;
    }
    return out;
}

std::string CHttpRequest::EscapePath(std::string_view path) { return EscapePieces(path); }

std::string CHttpRequest::EscapePath(std::u16string_view path) {
    std::string utf8;
    if (!UnicodeToUTF8(path, utf8)) return {};
    return EscapePieces(utf8);
}

// --- Perform -------------------------------------------------------------------

void CHttpRequest::ResetForPerform() {
    m_mapResponseHeaders.clear();
    m_nBufferUsed = 0;
    m_nBytesStored = 0;
    m_nBytesDelivered = 0;
    m_nBodySent = 0;
    m_i64LastActivity = m_pfnTickMs();
    m_bIdleTimedOut = false;
    m_bDiskFull = false;
    m_nResumeOffset = 0;
    m_nResult = 0;
    m_nHttpStatus = 0;
    // The pointer is overwritten, not freed: a block from an earlier successful run belongs to the
    // caller, who must have taken it before calling Perform again.
    if (m_ppHeapBuffer) *m_ppHeapBuffer = nullptr;
    if (m_pnHeapBufferSize) *m_pnHeapBufferSize = 0;
    m_nHeapBufferUsed = 0;
    m_bOverflow = false;
    m_lstUploadSources.clear();
    m_strFormText.clear();
    m_pSendData = nullptr;
    m_nSendSize = 0;
    m_bHasBody = false;
    // The answer is appended to whatever the string already holds. This mark lets a whole
    // repetition cut off the failed answer and keep the caller's earlier text.
    m_nTextSinkStart = m_pstrResponse ? m_pstrResponse->size() : 0;
    m_nLastUploadPos = 0;
    m_bResponseFileOpened = false;
    m_strSetupError.clear();
}

bool CHttpRequest::Receiving() const {
    // Any sink takes the body; libcurl must never write to standard output.
    return m_bReceiveBody || !m_strResponseFile.empty() || m_pstrResponse || m_pBuffer || m_ppHeapBuffer;
}

bool CHttpRequest::Perform() {
    // Reached with resources still held only if the previous run was left halfway, for example by
    // an exception; they are given back before the new run overwrites their pointers.
    if (!m_bReleased) Release(false);
    EnsureCurlGlobalInit();
    ResetForPerform();
    m_bReleased = false;

    // The chunk size is read from the form field "ChunkSize", which stays in the map and is
    // therefore still sent; without it, or with text that is no number, 0 is registered.
    // Registration comes before the handle is taken, and Release undoes it on failed setups too.
    if (m_pUploadThrottleMgr) {
        int64_t chunk = 0;
        auto it = m_mapParams.find("ChunkSize");
        if (it != m_mapParams.end()) chunk = std::strtoll(it->second.c_str(), nullptr, 10);
        m_nTransferId = m_pUploadThrottleMgr->RegisterTransfer(chunk);
    }

    m_pCurl = UseHandle(m_bOwnHandle);
    // A borrowed handle may carry options of its last user. curl_easy_reset drops those but keeps
    // open connections and the DNS cache, which is the gain from sharing a handle.
    if (m_pCurl && !m_bOwnHandle) curl_easy_reset(m_pCurl);
    if (!m_pCurl) m_strSetupError = "no libcurl handle";
    if (!m_pCurl || !SetOptions()) {
        if (m_strSetupError.empty()) m_strSetupError = "its options could not be set";
        // A result of 0 equals CURLE_OK, so after a failed setup only the false return and
        // m_strSetupError show that nothing was sent.
        m_nResult = 0;
        m_nHttpStatus = 0;
        Release(false);
        return false;
    }
    return RunAttempts();
}

// Returns false from the enclosing function at the first option libcurl refuses. Inside the
// streamBody lambda it leaves only the lambda, so the lambda's result has to be passed on.
#define HTTP_SETOPT(option, value)                                    \
    do {                                                              \
        if (curl_easy_setopt(m_pCurl, option, value) != CURLE_OK) return false; \
    } while (0)

// May stop anywhere and leave files, lists or the log half prepared: Perform answers a false with
// Release(false), which gives back whatever was created so far. Strings are passed as c_str() of
// members, and those members must not change during the transfer.
bool CHttpRequest::SetOptions() {
    if (m_strUrl.empty()) {
        m_strSetupError = "the address is empty";
        return false;
    }
    HTTP_SETOPT(CURLOPT_URL, m_strUrl.c_str());
    // Every request: HTTP/1.1 (header names are looked up by exact case),
    // https only (addresses can come from service answers), no signals
    // (requests run on many threads).
    HTTP_SETOPT(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    HTTP_SETOPT(CURLOPT_PROTOCOLS_STR, "https");
    HTTP_SETOPT(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    HTTP_SETOPT(CURLOPT_NOSIGNAL, 1L);
    if (!m_strInterface.empty()) HTTP_SETOPT(CURLOPT_INTERFACE, m_strInterface.c_str());
    if (m_nHttpAuth != 0) HTTP_SETOPT(CURLOPT_HTTPAUTH, m_nHttpAuth);
    if (!m_strUserPwd.empty()) HTTP_SETOPT(CURLOPT_USERPWD, m_strUserPwd.c_str());
    // "" rather than unset, so that proxies of the environment never apply.
    HTTP_SETOPT(CURLOPT_PROXY, m_strProxy.c_str());
    if (!m_strProxyUserPwd.empty()) HTTP_SETOPT(CURLOPT_PROXYUSERPWD, m_strProxyUserPwd.c_str());
    // With this option a status of 400 or above makes the transfer fail, and Perform returns
    // false. Without it a 404 counts as a completed transfer: Perform returns true, the error text
    // lands in the sink, and the caller has to look at m_nHttpStatus.
    HTTP_SETOPT(CURLOPT_FAILONERROR, m_bFailOnError ? 1L : 0L);
    if (m_pfnTransferStatus || m_nIdleTimeoutSec > 0) {
        HTTP_SETOPT(CURLOPT_XFERINFOFUNCTION, &CHttpRequest::ProgressCallback);
        HTTP_SETOPT(CURLOPT_XFERINFODATA, this);
        HTTP_SETOPT(CURLOPT_NOPROGRESS, 0L);
    }
    if (Receiving()) {
        HTTP_SETOPT(CURLOPT_NOBODY, 0L);
        HTTP_SETOPT(CURLOPT_WRITEFUNCTION, &CHttpRequest::WriteCallback);
        HTTP_SETOPT(CURLOPT_WRITEDATA, this);
        if (!m_strResponseFile.empty()) {
            // The file is emptied here, before anything is sent, so a setup step that fails later
            // also costs its old content. The flag is set only after the open worked; Release
            // deletes the file on its account, and a file that could not be opened must stay.
            m_fdResponse = open(m_strResponseFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (m_fdResponse < 0) {
                m_strSetupError = "the response file cannot be opened";
                return false;
            }
            m_bResponseFileOpened = true;
        }
    } else {
        HTTP_SETOPT(CURLOPT_WRITEFUNCTION, &CHttpRequest::DiscardCallback);
        HTTP_SETOPT(CURLOPT_WRITEDATA, this);
    }
    for (const std::string& line : m_lstHeaders) {
        // On failure curl_slist_append returns null and leaves the old list alone. Keeping the
        // result in a separate variable first preserves m_pHeaderList, so that Release can still
        // free it.
        curl_slist* list = curl_slist_append(m_pHeaderList, line.c_str());
        if (!list) return false;
        m_pHeaderList = list;
    }
    if (m_pHeaderList) HTTP_SETOPT(CURLOPT_HTTPHEADER, m_pHeaderList);
    HTTP_SETOPT(CURLOPT_HEADERFUNCTION, &CHttpRequest::HeaderCallback);
    HTTP_SETOPT(CURLOPT_HEADERDATA, this);
    // Replaces only the method word of the request line. Whether a body is sent, and how, is
    // decided in SetBody.
    if (!m_strMethod.empty()) HTTP_SETOPT(CURLOPT_CUSTOMREQUEST, m_strMethod.c_str());
    if (!SetBody()) return false;
    if (!SetTls()) return false;
    if (m_bVerbose) {
        const int fd = open(m_strVerboseLogFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            m_strSetupError = "the debug log cannot be opened";
            return false;
        }
        // The mode given to open applies only to a file it creates, so fchmod narrows an existing
        // log as well. Once fdopen succeeds the stream owns the descriptor and Release closes
        // both; until then it must be closed here.
        if (fchmod(fd, 0600) != 0 || !(m_pVerboseLog = fdopen(fd, "wb"))) {
            close(fd);
            return false;
        }
        HTTP_SETOPT(CURLOPT_VERBOSE, 1L);
        HTTP_SETOPT(CURLOPT_DEBUGFUNCTION, &CHttpRequest::DebugCallback);
        HTTP_SETOPT(CURLOPT_DEBUGDATA, this);
        m_nLastDebugType = -1;
    }
    if (m_nConnectTimeoutMs >= 1) HTTP_SETOPT(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_nConnectTimeoutMs));
    // libcurl needs both values for this check: the transfer is dropped when it stays below the
    // limit for the whole time, so one without the other is not set.
    if (m_nLowSpeedLimit > 0 && m_nLowSpeedTimeSec > 0) {
        HTTP_SETOPT(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(m_nLowSpeedLimit));
        HTTP_SETOPT(CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_nLowSpeedTimeSec));
    }
    if (m_bFollowLocation) curl_easy_setopt(m_pCurl, CURLOPT_FOLLOWLOCATION, 1L);
    return true;
}

// Chooses the form of the body by what is present. Fields alone become "name=value&name=value"
// text, a body alone is streamed as it is, and files or a mixture make a multipart form. A
// non-null m_pBody of size 0 still counts as a body. The bytes of m_pBody are not copied, so the
// caller must leave them unchanged until Perform returns.
bool CHttpRequest::SetBody() {
    const bool hasFields = !m_mapParams.empty();
    const bool hasFiles = !m_mapFiles.empty();
    const bool hasBody = m_pBody != nullptr;
    if (hasBody && m_nBodySize < 0) {
        m_strSetupError = "the body size is negative";
        return false;
    }
    m_bHasBody = hasBody || hasFiles || hasFields;
    if (!hasFields && !hasFiles && !hasBody) return true;

    // The declared size always equals the bytes sent: a PUT declares its
    // size, a POST its field size; nothing goes out chunked.
    auto streamBody = [this](const char* data, int64_t size) -> bool {
        m_pSendData = data;
        m_nSendSize = size;
        // libcurl keeps the address of this element for its callbacks, so the container must not
        // move its elements when more are added.
        UploadSource& source = m_lstUploadSources.emplace_back();
        source.request = this;
        HTTP_SETOPT(CURLOPT_READFUNCTION, &CHttpRequest::ReadCallback);
        HTTP_SETOPT(CURLOPT_READDATA, &source);
        HTTP_SETOPT(CURLOPT_SEEKFUNCTION, &CHttpRequest::SeekCallback);
        HTTP_SETOPT(CURLOPT_SEEKDATA, &source);
        if (m_bPut) {
            HTTP_SETOPT(CURLOPT_UPLOAD, 1L);
            HTTP_SETOPT(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        } else {
            HTTP_SETOPT(CURLOPT_POST, 1L);
            HTTP_SETOPT(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        }
        return true;
    };

    if (hasFields && !hasFiles && !hasBody) {
        std::string text;
        for (const auto& [name, value] : m_mapParams) {
            // The request's own handle: the holder must not be renewed under it.
            std::string n, v;
            if (!EscapeWith(m_pCurl, name, n) || !EscapeWith(m_pCurl, value, v)) return false;
            if (!text.empty()) text += '&';
            text += n;
            text += '=';
            text += v;
        }
        // streamBody keeps only a pointer, so the text moves into a member that lives as long as
        // the transfer. The POST branch below can use the local string because COPYPOSTFIELDS
        // makes libcurl copy it.
        if (m_bPut) {
            m_strFormText = std::move(text);
            return streamBody(m_strFormText.data(), static_cast<int64_t>(m_strFormText.size()));
        }
        HTTP_SETOPT(CURLOPT_POST, 1L);
        // Has to be set before COPYPOSTFIELDS, which copies as many bytes as the size set at that
        // moment.
        HTTP_SETOPT(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
        HTTP_SETOPT(CURLOPT_COPYPOSTFIELDS, text.c_str());
        return true;
    }

    if (hasBody && !hasFields && !hasFiles) {
        return streamBody(static_cast<const char*>(m_pBody), m_nBodySize);
    }

    // Multipart form.
    m_pMime = curl_mime_init(m_pCurl);
    if (!m_pMime) return false;
    for (const auto& [name, value] : m_mapParams) {
        curl_mimepart* part = curl_mime_addpart(m_pMime);
        if (!part || curl_mime_name(part, name.c_str()) != CURLE_OK ||
            curl_mime_data(part, value.data(), value.size()) != CURLE_OK)
            return false;
    }
    for (const auto& [name, path] : m_mapFiles) {
        FILE* f = fopen(path.c_str(), "rbe");
        if (!f) continue;  // a file that cannot be opened is left out
        struct stat st {};
        // Only for a regular file is st_size the number of bytes that will follow; a pipe or a
        // directory could not keep the length declared for the part, so it is left out as well.
        if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
            fclose(f);
            continue;
        }
        UploadSource& source = m_lstUploadSources.emplace_back();
        // From here the source owns the file, so the returns below need no fclose; clearing the
        // list in Release closes it.
        source.file.reset(f);
        curl_mimepart* part = curl_mime_addpart(m_pMime);
        if (!part || curl_mime_name(part, name.c_str()) != CURLE_OK ||
            curl_mime_filename(part, name.c_str()) != CURLE_OK ||
            curl_mime_data_cb(part, static_cast<curl_off_t>(st.st_size), &CHttpRequest::ReadCallback,
                              &CHttpRequest::SeekCallback, nullptr, &source) != CURLE_OK)
            return false;
    }
    // In a mixed form the body becomes one more part, named by m_strBodyPartName. It is read
    // through the request, and so through the throttle, while file parts are read directly.
    if (hasBody) {
        m_pSendData = static_cast<const char*>(m_pBody);
        m_nSendSize = m_nBodySize;
        UploadSource& source = m_lstUploadSources.emplace_back();
        source.request = this;
        curl_mimepart* part = curl_mime_addpart(m_pMime);
        if (!part || curl_mime_name(part, m_strBodyPartName.c_str()) != CURLE_OK ||
            curl_mime_filename(part, "ignore") != CURLE_OK ||
            curl_mime_data_cb(part, static_cast<curl_off_t>(m_nBodySize), &CHttpRequest::ReadCallback,
                              &CHttpRequest::SeekCallback, nullptr, &source) != CURLE_OK)
            return false;
    }
    HTTP_SETOPT(CURLOPT_MIMEPOST, m_pMime);
    // MIMEPOST makes the request a POST. For a PUT only the word has to change, and a method set
    // by the caller goes first.
    if (m_bPut && m_strMethod.empty()) HTTP_SETOPT(CURLOPT_CUSTOMREQUEST, "PUT");
    return true;
}

bool CHttpRequest::SetTls() {
    HTTP_SETOPT(CURLOPT_SSL_VERIFYPEER, 1L);
    HTTP_SETOPT(CURLOPT_SSL_VERIFYHOST, 2L);
    // m_bVerifyPeer does not switch the verification, which is on in either case; it only decides
    // whether the request's own m_strCAFile takes the place of GetCAFile(). If the chosen name is
    // empty, libcurl's default certificates apply.
    const std::string caFile = (m_bVerifyPeer && !m_strCAFile.empty()) ? m_strCAFile : GetCAFile();
    if (!caFile.empty()) {
        // A named bundle that is not there fails before any connection.
        struct stat st {};
        if (stat(caFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            m_strSetupError = "the CA file " + caFile + " is missing";
            return false;
        }
        HTTP_SETOPT(CURLOPT_CAINFO, caFile.c_str());
    }
    return true;
}

#undef HTTP_SETOPT

// Makes one attempt per round. Without a status callback the first failure is final. With one, the
// callback hears eTransferFinished after each attempt, and after a failure it can stop with -1 to
// the poll or ask for another round with 1 to the error. m_nResult starts as the libcurl code and
// is replaced by a more exact reason where a callback of this class noted one.
bool CHttpRequest::RunAttempts() {
    for (;;) {
        const CURLcode code = curl_easy_perform(m_pCurl);
        m_nResult = static_cast<int>(code);
        long status = 0;
        if (curl_easy_getinfo(m_pCurl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
            m_nHttpStatus = static_cast<int>(status);
        }
        if (m_pfnTransferStatus) Notify(m_pfnTransferStatus, m_pTransferContext, eTransferFinished, m_nHttpStatus);
        if (code == CURLE_OK) {
            // The heap block is trimmed before success is reported; if that fails, the received
            // answer is given up and the block freed by Release.
            if (!FinishGrowingSink()) {
                m_nResult = eHttpSinkOverflow;
                break;
            }
            Release(true);
            return true;
        }
        if (m_bIdleTimedOut) m_nResult = eHttpIdleTimeout;
        // Ends the loop without asking the callback: a sink that was too small for the answer
        // would be too small again.
        if (m_bOverflow) {
            m_nResult = eHttpSinkOverflow;
            break;
        }
        if (m_bDiskFull) m_nResult = eHttpDiskFull;
        if (!m_pfnTransferStatus) break;
        if (Notify(m_pfnTransferStatus, m_pTransferContext, eTransferPoll, 0) == -1) break;
        if (Notify(m_pfnTransferStatus, m_pTransferContext, eTransferError, m_nResult) != 1) break;
        // A body cannot be resumed: the repetition sends it whole.
        PrepareRepeat(m_bResumeOnRetry && !m_bHasBody);
    }
    Release(false);
    return false;
}

// Readies the same handle, with its options still set, for another attempt. Resuming keeps the
// bytes stored so far and asks for the rest; otherwise sinks and counters go back to the start.
// Headers are cleared either way, so that none of the failed answer mix with the new ones.
void CHttpRequest::PrepareRepeat(bool resume) {
    m_mapResponseHeaders.clear();
    m_i64LastActivity = m_pfnTickMs();
    m_bIdleTimedOut = false;
    m_bDiskFull = false;
    m_bOverflow = false;
    m_nResult = 0;
    m_nHttpStatus = 0;
    m_nLastUploadPos = 0;
    if (resume) {
        m_nResumeOffset = m_nBytesStored;
        curl_easy_setopt(m_pCurl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(m_nBytesStored));
        // A write may have failed after part of a block reached the file. If 4000 of 16384 bytes
        // were written, m_nBytesStored does not include them; the file is cut back to that count
        // so the resumed bytes join without a gap or a repeat.
        if (m_fdResponse >= 0) {
            lseek(m_fdResponse, m_nBytesStored, SEEK_SET);
            if (ftruncate(m_fdResponse, m_nBytesStored) != 0) {
                // The next write fails and reports it.
            }
        }
        m_nHeapBufferUsed = m_nBytesStored;
    } else {
        m_nBufferUsed = 0;
        m_nBytesStored = 0;
        m_nBodySent = 0;
        m_nResumeOffset = 0;
        // Options outlive an attempt, so the offset is set back explicitly rather than left to a
        // default.
        curl_easy_setopt(m_pCurl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(0));
        // The repeated answer replaces everything the failed one left.
        if (m_fdResponse >= 0) {
            lseek(m_fdResponse, 0, SEEK_SET);
            if (ftruncate(m_fdResponse, 0) != 0) {
                // The next write fails and reports it.
            }
        }
        if (m_pstrResponse && m_pstrResponse->size() > m_nTextSinkStart) m_pstrResponse->resize(m_nTextSinkStart);
        FreeGrowingSink();
        m_nHeapBufferUsed = 0;
    }
    for (UploadSource& source : m_lstUploadSources) {
        if (source.file) rewind(source.file.get());
    }
}

bool CHttpRequest::FinishGrowingSink() {
    if (!m_ppHeapBuffer || !m_pnHeapBufferSize) return true;
    const int64_t extra = m_bHeapBufferWide ? 2 : 0;
    const int64_t want = m_nHeapBufferUsed + extra;
    // Handled apart because realloc with size 0 has no dependable result. An empty answer thus
    // gives a null pointer and size 0, except for a wide sink, which gets a block holding just the
    // terminator.
    if (want == 0) {
        FreeGrowingSink();
        return true;
    }
    // Shrinks the block from its grown capacity to the bytes used. A wide sink gets two zero bytes
    // more, which the reported size leaves out: 10 bytes received make a block of 12 and a size of
    // 10. If realloc fails the old block is still in place, and Release frees it.
    char* block = static_cast<char*>(realloc(*m_ppHeapBuffer, static_cast<size_t>(want)));
    if (!block) return false;
    if (extra) {
        block[m_nHeapBufferUsed] = 0;
        block[m_nHeapBufferUsed + 1] = 0;
    }
    *m_ppHeapBuffer = block;
    *m_pnHeapBufferSize = m_nHeapBufferUsed;
    return true;
}

void CHttpRequest::FreeGrowingSink() {
    if (m_ppHeapBuffer) {
        free(*m_ppHeapBuffer);
        *m_ppHeapBuffer = nullptr;
    }
    if (m_pnHeapBufferSize) *m_pnHeapBufferSize = 0;
}

// Gives back everything a run acquired and clears each pointer. The handle goes first, because its
// options still refer to the header list, the form and the upload sources; the form goes before
// the sources it reads from. A borrowed handle is reset, so that it keeps no pointer to this
// request. On failure the heap block is freed and the response file deleted, while a string or
// fixed buffer keeps what it received.
void CHttpRequest::Release(bool success) {
    m_bReleased = true;
    if (m_pCurl) {
        if (m_bOwnHandle) {
            curl_easy_cleanup(m_pCurl);
        } else {
            curl_easy_reset(m_pCurl);
        }
        m_pCurl = nullptr;
        m_bOwnHandle = false;
    }
    if (m_pHeaderList) {
        curl_slist_free_all(m_pHeaderList);
        m_pHeaderList = nullptr;
    }
    if (m_pMime) {
        curl_mime_free(m_pMime);
        m_pMime = nullptr;
    }
    if (m_fdResponse >= 0) {
        close(m_fdResponse);
        m_fdResponse = -1;
    }
    if (m_pVerboseLog) {
        fclose(m_pVerboseLog);
        m_pVerboseLog = nullptr;
    }
    m_lstUploadSources.clear();
    if (m_pUploadThrottleMgr && m_nTransferId != -1) {
        m_pUploadThrottleMgr->UnregisterTransfer(m_nTransferId);
        m_nTransferId = -1;
    }
    if (!success) {
        FreeGrowingSink();
        // Only a file this request created or truncated is removed.
        if (m_bResponseFileOpened) unlink(m_strResponseFile.c_str());
        m_nBytesStored = 0;
    }
    m_bResponseFileOpened = false;
}

// --- callbacks -------------------------------------------------------------------

size_t CHttpRequest::DiscardCallback(char*, size_t size, size_t count, void*) { return size * count; }

size_t CHttpRequest::WriteCallback(char* data, size_t size, size_t count, void* self) {
    return static_cast<CHttpRequest*>(self)->StoreBody(data, size * count);
}

// Stores one block in the first sink that is set: file, string, fixed buffer, then heap block. Any
// return other than n makes libcurl end the transfer with a write error, and the flags set on the
// way tell RunAttempts why. m_nBytesDelivered counts every block offered, over repeated attempts
// too; m_nBytesStored counts only blocks stored whole.
size_t CHttpRequest::StoreBody(const char* data, size_t n) {
    if (n == 0) return 0;
    m_nBytesDelivered += static_cast<int64_t>(n);
    m_i64LastActivity = m_pfnTickMs();
    if (m_fdResponse >= 0) {
        // write may take fewer bytes than asked or be interrupted by a signal, so it is called
        // until the block is out.
        size_t done = 0;
        while (done < n) {
            const ssize_t w = write(m_fdResponse, data + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (w < 0 && (errno == ENOSPC || errno == EDQUOT)) m_bDiskFull = true;
                return 0;
            }
            done += static_cast<size_t>(w);
        }
    } else if (m_pstrResponse) {
        try {
            m_pstrResponse->append(data, n);
        } catch (const std::bad_alloc&) {
            m_bOverflow = true;
            return 0;
        }
    } else if (m_pBuffer) {
        if (m_nBufferUsed + static_cast<int64_t>(n) > m_nBufferCapacity) {
            m_bOverflow = true;
            return 0;
        }
        memcpy(static_cast<char*>(m_pBuffer) + m_nBufferUsed, data, n);
        m_nBufferUsed += static_cast<int64_t>(n);
    } else if (m_ppHeapBuffer && m_pnHeapBufferSize) {
        const int64_t need = m_nHeapBufferUsed + static_cast<int64_t>(n);
        if (need > m_nHeapBufferMax) {
            m_bOverflow = true;
            return 0;
        }
        int64_t size = *m_ppHeapBuffer ? *m_pnHeapBufferSize : 0;
        if (size < need) {
            // Doubling keeps the number of reallocations small. With a capacity of 4096, 4000
            // bytes used and 5000 arriving, need is 9000 and the capacity goes through 8192 to
            // 16384. The cut to m_nHeapBufferMax cannot fall below need, which was checked against
            // it above.
            int64_t grown = size < 4096 ? std::max<int64_t>(4096, m_nHeapBufferInitial) : size;
            while (grown < need) grown *= 2;
            grown = std::min(grown, m_nHeapBufferMax);
            char* block = static_cast<char*>(realloc(*m_ppHeapBuffer, static_cast<size_t>(grown)));
            if (!block) {
                m_bOverflow = true;
                return 0;
            }
            *m_ppHeapBuffer = block;
            *m_pnHeapBufferSize = grown;
        }
        memcpy(*m_ppHeapBuffer + m_nHeapBufferUsed, data, n);
        m_nHeapBufferUsed = need;
    } else {
        return 0;
    }
    m_nBytesStored += static_cast<int64_t>(n);
    return n;
}

size_t CHttpRequest::ReadCallback(char* buffer, size_t size, size_t count, void* data) {
    auto* source = static_cast<UploadSource*>(data);
    if (source->file) return fread(buffer, 1, size * count, source->file.get());
    if (!source->request) return 0;
    // Without room nothing can be copied, and a return of 0 would pass for the end of the body, so
    // the transfer is aborted.
    if (size * count < 1) return CURL_READFUNC_ABORT;
    return source->request->ReadBody(buffer, size * count);
}

size_t CHttpRequest::ReadBody(char* buffer, size_t room) {
    const int64_t left = m_nSendSize - m_nBodySent;
    // The room is limited to INT_MAX because the throttle takes an int. With nothing left n is 0,
    // which tells libcurl that the body is complete.
    int64_t n = std::min<int64_t>(static_cast<int64_t>(std::min<size_t>(room, INT_MAX)), left);
    if (n <= 0) return 0;
    if (m_pUploadThrottleMgr) {
        // Never 0 here: libcurl would take it for the end of the body.
        n = std::clamp<int64_t>(m_pUploadThrottleMgr->GetAllowedBytes(m_nTransferId, static_cast<int>(n)), 1, n);
    }
    memcpy(buffer, m_pSendData + m_nBodySent, static_cast<size_t>(n));
    m_nBodySent += n;
    return static_cast<size_t>(n);
}

// libcurl calls this when it must send a body again within one attempt, for example after a
// redirect or an authentication answer. For a body in memory it is enough to move m_nBodySent; an
// offset equal to the size is valid and means nothing is left.
int CHttpRequest::SeekCallback(void* data, curl_off_t offset, int origin) {
    auto* source = static_cast<UploadSource*>(data);
    if (source->file) {
        return fseeko(source->file.get(), static_cast<off_t>(offset), origin) == 0 ? CURL_SEEKFUNC_OK
                                                                                   : CURL_SEEKFUNC_FAIL;
    }
    CHttpRequest* request = source->request;
    if (!request || origin != SEEK_SET || offset < 0 || offset > request->m_nSendSize) return CURL_SEEKFUNC_CANTSEEK;
    request->m_nBodySent = offset;
    return CURL_SEEKFUNC_OK;
}

// Copies name and value into strings, because the views point into libcurl's buffer, which is
// valid only during the callback.
bool CHttpRequest::ParseHeaderLine(std::string_view line, std::string& name, std::string& value) {
    if (line.size() > kMaxHeaderLine) return false;
    std::string_view n, v;
    if (!SplitHeaderLine(line, n, v)) return false;
    name.assign(n);
    value.assign(v);
    return true;
}

size_t CHttpRequest::HeaderCallback(char* data, size_t size, size_t count, void* self) {
    auto* request = static_cast<CHttpRequest*>(self);
    const size_t n = size * count;
    request->m_i64LastActivity = request->m_pfnTickMs();
    std::string name, value;
    if (ParseHeaderLine(std::string_view(data, n), name, value)) {
        // A later header of the same name replaces the earlier one. The status line passes through
        // here as well: "HTTP/1.1 200 OK" is stored under "HTTP/1.1" with the value "200 OK".
        request->m_mapResponseHeaders[std::move(name)] = std::move(value);
    }
    // The full size is returned for skipped lines too, such as the blank line that ends the
    // headers; any other number would abort the transfer.
    return n;
}

// libcurl calls this regularly, also while no bytes move, which is what lets the idle limit and a
// stop by the user take effect on a silent connection. A return of 1 aborts the transfer.
int CHttpRequest::ProgressCallback(void* self, curl_off_t, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
    auto* request = static_cast<CHttpRequest*>(self);
    const int64_t now = request->m_pfnTickMs();
    // Bytes going out count as activity too: a long upload is not idle.
    if (ulNow > request->m_nLastUploadPos) {
        request->m_nLastUploadPos = ulNow;
        request->m_i64LastActivity = now;
    }
    // The limit must be exceeded: with 30 seconds, 30000 ms of silence pass and 30001 do not.
    // Headers, body blocks and sent bytes restart the measure, and RunAttempts turns the flag into
    // eHttpIdleTimeout.
    if (request->m_nIdleTimeoutSec > 0 &&
        now - request->m_i64LastActivity > static_cast<int64_t>(request->m_nIdleTimeoutSec) * 1000) {
        request->m_bIdleTimedOut = true;
        return 1;
    }
    TransferStatusCallback cb = request->m_pfnTransferStatus;
    if (cb && request->m_bProgressEvents) {
        int64_t position;
        // Mode 1 reports the position in the whole download, counting the bytes kept from before a
        // resume. Otherwise an upload position one piece behind the bytes sent is reported, and at
        // the end the start of the last piece: a total of 600000 leaves 600000 % 262144 = 75712,
        // so 524288. For an exact multiple the remainder is 0 and a full piece is taken off. Early
        // values below zero are reported as 0.
        if (request->m_nProgressMode == 1) {
            position = request->m_nResumeOffset + dlNow;
        } else if (ulTotal > 0 && ulNow >= ulTotal) {
            const int64_t last = ulTotal % kProgressPiece;
            position = ulNow - (last == 0 ? kProgressPiece : last);
        } else {
            position = ulNow - kProgressPiece;
        }
        Notify(cb, request->m_pTransferContext, eTransferProgress, std::max<int64_t>(position, 0));
    }
    if (request->m_pUploadThrottleMgr) request->m_pUploadThrottleMgr->ComputeLatency(false, nullptr);
    if (cb && Notify(cb, request->m_pTransferContext, eTransferPoll, 0) == -1) return 1;
    return 0;
}

std::string CHttpRequest::RedactHeaderBlock(std::string_view block) {
    std::string out;
    out.reserve(block.size());
    size_t start = 0;
    while (start < block.size()) {
        size_t end = block.find('\n', start);
        end = end == std::string_view::npos ? block.size() : end + 1;
        std::string_view line = block.substr(start, end - start);
        std::string_view name, value;
        // No length limit here: a secret line too long to be read is still
        // not written out.
        if (SplitHeaderLine(line, name, value) && IsSecretHeader(name)) {
            // The original line ending is kept behind the asterisks, so "Authorization: abc\r\n"
            // becomes "Authorization: ***\r\n" and the log keeps its lines.
            size_t ending = line.size();
            while (ending > 0 && (line[ending - 1] == '\r' || line[ending - 1] == '\n')) --ending;
            out.append(name);
            out.append(": ***");
            out.append(line.substr(ending));
        } else {
            out.append(RedactQueryToken(std::string(line)));
        }
        start = end;
    }
    return out;
}

void CHttpRequest::WriteDebug(int kind, const char* data, size_t size) {
    static const char* const kNames[] = {"CURLINFO_TEXT", "CURLINFO_HEADER_IN", "CURLINFO_HEADER_OUT",
                                         "CURLINFO_DATA_IN", "CURLINFO_DATA_OUT"};
    // The kind also indexes kNames, whose order follows libcurl's numbering from CURLINFO_TEXT to
    // CURLINFO_DATA_OUT. The kinds beyond, raw TLS data, are not logged.
    if (!m_pVerboseLog || kind < CURLINFO_TEXT || kind > CURLINFO_DATA_OUT) return;
    std::string_view bytes(data, size);
    const bool header = kind == CURLINFO_HEADER_IN || kind == CURLINFO_HEADER_OUT;
    // A banner is written only when the kind changes, so consecutive blocks of one kind read as
    // one section. SetOptions sets the last kind to -1, which matches none, so a new log begins
    // with a banner.
    if (kind != m_nLastDebugType) {
        fprintf(m_pVerboseLog, ".\r\n.\r\n=== %s ===\r\n", kNames[kind]);
        m_nLastDebugType = kind;
    }
    if (header) {
        // The blank line that ends a header block is left out, whether it comes alone, as for
        // received headers, or at the end of the block of sent ones, where the last two of the
        // four bytes are cut.
        if (bytes == "\r\n") return;
        if (bytes.size() >= 4 && bytes.substr(bytes.size() - 4) == "\r\n\r\n") bytes.remove_suffix(2);
    }
    if (header || kind == CURLINFO_TEXT) {
        const std::string clean = RedactHeaderBlock(bytes);
        fwrite(clean.data(), 1, clean.size(), m_pVerboseLog);
    } else {
        fwrite(bytes.data(), 1, bytes.size(), m_pVerboseLog);
    }
}

int CHttpRequest::DebugCallback(CURL*, curl_infotype kind, char* data, size_t size, void* self) {
    static_cast<CHttpRequest*>(self)->WriteDebug(static_cast<int>(kind), data, size);
    return 0;
}
