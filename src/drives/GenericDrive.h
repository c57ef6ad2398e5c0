// A backup destination held by a cloud service: the operations the engines
// and the destination exports perform on it, the token upkeep and the
// transfer loops the three services share. Each service's class adds its
// REST client and its service calls.
//
// Paths are UTF-8 texts of components joined by "/", absolute from the
// service's root for the backup ("/" alone is the root). Local paths are
// native paths.
//
// A drive decides no policy: it keeps what went wrong in m_nLastError and
// asks its owner through m_pfnCallback whenever a decision is needed
// (codes of DriveTypes.h). It holds no lock and starts no thread: one
// thread uses a drive at a time, and the callback runs on that thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/Crypto.h"
#include "core/GenericStream.h"
#include "drives/DriveOwner.h"
#include "drives/DriveTypes.h"

class CRestClientBase;
class CPathIdMap;
class UploadThrottleMgr;

class CGenericDrive : public IRangeReader {
public:
    // Bytes of every transfer's chunk buffer and of the chains' top stage.
    static constexpr int kTransferChunkSize = 1048576;
    // The two reads of a name header from offset 0.
    static constexpr int kHeaderFirstRead = 1024;
    static constexpr int kHeaderSecondRead = 16384;
    // An access token older than this is renewed before the next request.
    static constexpr int kTokenLifetimeMinutes = 55;

    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    CGenericDrive();
    // Wipes the key.
    virtual ~CGenericDrive();
    CGenericDrive(const CGenericDrive&) = delete;
    CGenericDrive& operator=(const CGenericDrive&) = delete;

    // --- set-up by the owner ----------------------------------------------
    // Copies the 32-byte file key into m_pKey; null forgets it.
    void SetKey(const uint8_t* key);
    const uint8_t* Key() const { return m_pKey ? m_pKey->bytes : nullptr; }
    // The token clock (steady time); tests put in their own.
    void SetSteadyClock(SteadyClock clock);
    // True: an entry whose decoded real name cannot be a path component
    // ("..", "a/b", ...) is listed under that name, for a restore that
    // counts each such entry as failed; false: it is left out.
    void SetKeepsRefusedNames(bool keep) { m_bKeepsRefusedNames = keep; }

    // SetUserName(account), SetupProxy, then SetTokens with an empty access
    // token and the authorization result as the refresh token: the first
    // request then obtains an access token.
    bool ConfigureAuth(const std::string& account, const std::string* authorization);
    // The proxy texts from the configuration when "ProxyEnabled" is set,
    // handed to the REST client, whose requests then use the proxy when a
    // server is set.
    void SetupProxy();
    // Fills item.realname from item.name and the entry's encryption header
    // (upper-case hex, empty when none was read): decrypted with a key and
    // names not in clear, the ".gz" ending stripped in a compressed backup
    // without a key, else the stored name. A wrong key sets -6. A decoded
    // name that cannot be one path component is refused (logged).
    bool DetermineRealName(DRIVEITEM& item, std::string_view headerHex);

    // --- the common operations ----------------------------------------------
    // Forgets an earlier account with the access token and its time, then
    // stores the account; an empty account fails (logged).
    virtual bool SetUserName(const std::string& account, int reserved);
    // Stores the access token and, when given, the refresh token in the REST
    // client.
    virtual bool SetTokens(const std::string& accessToken, const std::string* refreshToken);
    virtual bool CheckRemoteChanges(const std::string& path, bool& changed) = 0;
    // Creates the folder; with a key, names not in clear and a real name
    // (not empty), also writes its "index" record naming realName.
    virtual bool CreateDirectory(const std::string& path, std::string_view realName) = 0;
    virtual bool CreateFolder(const std::string& path) = 0;
    // Appends the folder's entries, the backup's own files left out; real
    // names unless rawNames or m_bUnencryptedNames. Flags with both of the
    // two lowest bits set are refused; the others have no effect. A missing
    // folder gives -3, a wrong key -6.
    virtual bool ListDirectory(const std::string& path, DriveItemList& items, int flags, bool rawNames) = 0;
    virtual bool MoveFile(const std::string& from, const std::string& to) = 0;
    virtual bool RenameDirectory(const std::string& path, const std::string& newName) = 0;
    virtual bool DeleteDirectory(const std::string& path, int reserved) = 0;
    // exists = GetItemInfo succeeds; -3 answers true with exists false.
    virtual bool ItemExists(const std::string& path, bool& exists, bool rawNames);
    // empty = the listing has no entry; -3 answers true with empty true.
    virtual bool IsDirectoryEmpty(const std::string& path, bool& empty, bool rawNames);
    // The remote file through decryption and decompression (raw: as stored)
    // into a private temporary file beside local, renamed over it when
    // complete: a failed download leaves the previous local file (or none).
    virtual bool DownloadFile(const std::string& path, const std::string& local, bool raw, bool progress);
    // The local file through compression and encryption (raw: unchanged),
    // in 1 MiB chunks over one upload session. A negative offset counts as
    // 0; a positive one is refused with compression or a key, and
    // otherwise restarts the upload at 0 (sessions do not outlive a call).
    virtual bool UploadFile(const std::string& path, const std::string& local, int64_t offset, bool raw,
                            int reserved, bool progress, int64_t reserved2);
    // Reads the remote source through the chain and uploads it at target
    // over a session of its own.
    virtual bool CopyRemoteFile(const std::string& target, const std::string& source, int64_t reserved, bool raw,
                                int reserved2, bool progress);
    // The service's change listing since the cursor (its response text).
    virtual std::string GetChanges(const std::string& cursor, const std::string& path) = 0;
    // The service's current change cursor; empty here.
    virtual std::string GetLatestCursor(const std::string& path);
    // As UploadFile, reading the file inside the owner's snapshot.
    virtual bool UploadVSSFile(const std::string& path, const std::string& local, int64_t offset, bool raw,
                               int reserved, bool progress, int64_t reserved2);
    // UploadFile(path, local, 0, not raw, reserved, no progress, 0).
    virtual bool UploadFileSimple(const std::string& path, const std::string& local, int reserved,
                                  int64_t reserved2);
    virtual bool MoveDirectory(const std::string& from, const std::string& to) = 0;
    virtual bool RenameFile(const std::string& path, const std::string& newName) = 0;
    virtual bool DeleteFile(const std::string& path, int reserved) = 0;
    // One entry's record, with its real name unless rawNames or
    // m_bUnencryptedNames; -3 when it is missing. Flags holding 8 are
    // answered only with force.
    virtual bool GetItemInfo(const std::string& path, int flags, DRIVEITEM& item, bool rawNames, bool force) = 0;
    // Total and used space; cachedOnly answers the quota cache or false.
    virtual bool GetQuota(int& total, int& used, bool cachedOnly) = 0;
    // Up to *length bytes of the stored file from offset; *length becomes
    // the count received, *endOfFile whether the file ends there.
    bool DownloadRange(const std::string& path, int64_t offset, void* buffer, int* length,
                       bool* endOfFile) override = 0;
    // One chunk of the current upload session; fileTime (seconds since
    // 1970) comes with the first chunk only; zipped marks a chunk that is
    // one complete zlib stream of its own.
    virtual bool _UploadFileChunk(const std::string& path, int64_t offset, const void* data, int size, bool last,
                                  int fileTime, bool zipped, int64_t reserved) = 0;

    // --- what the three services add ----------------------------------------
    virtual int GetLastDriveError() { return m_nLastError; }
    // Stamps the token time and asks the token relay for new tokens.
    virtual bool RefreshAccessToken();
    // Keeps a non-empty access token while the last answer was not 401 and
    // fewer than 55 whole minutes have passed since it was requested;
    // otherwise refreshes it.
    virtual bool EnsureAccessToken();
    // Code 104 for a local file that cannot be opened: 1 tries again (true),
    // 2 skips the file (-4), anything else gives up.
    virtual bool OnFileAccessError(const std::string& local);

    // The REST client's transfer-status callback (the drive is its context):
    // one AuthorizeNeeded document per answer 401, then the owner's poll.
    static int _onTransferStatus(int event, unsigned lo, int hi, void* context);

    // --- fields (set by the owner before ConfigureAuth) ---------------------
    std::string m_strProxy;              // "server:port" from SetupProxy; empty = none
    std::string m_strProxyUserPassword;  // "user:password"; a secret: never logged
    DriveCallback m_pfnCallback = nullptr;
    void* m_pCallbackContext = nullptr;
    std::unique_ptr<SecretKey> m_pKey;   // non-null: the backup is encrypted
    bool m_bCompress = false;
    bool m_bUnencryptedNames = false;    // with a key: names stored in clear
    bool m_bKeepsRefusedNames = false;
    int m_nOperationFlags = 0;           // the owner's; no drive operation reads it
    int m_nLastError = 0;                // eDriveError
    int m_nTransferRetries = 0;
    IDriveOwner* m_pEngine = nullptr;    // null for drives the exports make
    // Progress of the current upload chunk (set by the upload loops).
    bool m_bScaleProgress = false;
    int64_t m_nProgressTotal = 0;
    int32_t m_nProgressStreamSize = 0;
    std::atomic<bool> m_bSlowRead{false};  // the owner's slow mode; sources read slowly
    CLocalStream* m_pCurrentLocalStream = nullptr;
    CVssLocalStream* m_pCurrentVssStream = nullptr;
    UploadThrottleMgr* m_pUploadThrottleMgr = nullptr;  // paces every upload request; null = none

    // What the three services keep alike.
    std::string m_strAccountName;
    std::optional<std::chrono::steady_clock::time_point> m_tokenTime;  // the last token request
    int32_t m_nCachedQuotaTotal = 0;
    int32_t m_nCachedQuotaUsed = -1;
    CPathIdMap* m_pPathIdMap = nullptr;  // the owner's; folders known to exist (Dropbox, Google Drive)

    // The service's REST client, null for a drive without one (tests set its
    // back-off sleeps through it).
    CRestClientBase* RestClient() const { return m_pRestClient; }

protected:
    // --- for the services' classes -----------------------------------------
    // True (logged) for a path that a delete, move or rename must never
    // name: empty, the root, a text that is not UTF-8 (its conversion would
    // name the root) or one whose last part is empty, "." or "..".
    static bool RefusedEntryPath(const std::string& path, const char* operation);
    // The service's REST client (a member of the subclass); registers the
    // drive's transfer-status callback in it. Called by the constructors.
    void AttachRestClient(CRestClientBase& client);
    // "CDropboxDrive::_onTransferStatus" and the like.
    virtual const char* TransferStatusFunction() const = 0;

    // Hooks of the transfer loops; the defaults suit a service that takes
    // the bytes first and commits with the last chunk.
    //
    // True when the service takes an upload's total before its bytes: the
    // loop then declares exactly the bytes it sends (a compressed chain is
    // first written to a private temporary file).
    virtual bool DeclaresUploadTotal() const { return false; }
    // Opens the session of one upload of path; total is the exact byte
    // count to come when DeclaresUploadTotal(), else -1.
    virtual bool BeginUploadSession(const std::string& path, int64_t total);
    // Before a snapshot upload: the folders its target needs.
    virtual bool PrepareSnapshotTarget(const std::string& path);
    // Before a download or copy reads the remote file.
    virtual bool PrepareDownload(const std::string& path);

    // Cached quota answer shared by the GetQuota bodies.
    bool CachedQuota(int& total, int& used) const;

    // Set by a failed chunk whose session the service no longer holds (it
    // expired, or its state was refused): RunUpload then sends the file
    // once more from its start in a new session.
    bool m_bUploadSessionLost = false;

    // --- the shared loops -------------------------------------------------
    enum class UploadSourceKind { LocalFile, Snapshot };
    // The whole upload of UploadFile and UploadVSSFile.
    bool RunUpload(const std::string& path, const std::string& local, int64_t offset, bool raw,
                   UploadSourceKind kind);
    // One attempt of RunUpload over one session; changed is set when the
    // source changed while it was read (nothing was committed then).
    bool RunUploadOnce(const std::string& path, const std::string& local, int64_t offset, bool raw,
                       UploadSourceKind kind, bool& changed);
    // The whole download of DownloadFile.
    bool RunDownload(const std::string& path, const std::string& local, bool raw);
    // The whole copy of CopyRemoteFile.
    bool RunCopy(const std::string& target, const std::string& source, bool raw);

    // Sends code with value; 0 without a callback.
    int Ask(int code, int64_t value);

private:
    // Sends what top gives in 1 MiB chunks from offset 0 over the session
    // in hand: code 101 with position() before each block and after the
    // last, 103 (and 102 when askNetwork) on a failed chunk. A declared
    // total (not -1) must be met exactly. fileTime goes with the first chunk.
    // beforeLast (when given) is asked once the source is read whole, before
    // the chunk that commits the copy goes: false sends nothing more.
    bool SendChunks(const std::string& path, CGenericStream& top, int fileTime, int64_t declaredTotal,
                    const std::function<int64_t()>& position, bool askNetwork, bool copy,
                    const std::function<bool()>& beforeLast = {});

    CRestClientBase* m_pRestClient = nullptr;
    SteadyClock m_clock;
};
