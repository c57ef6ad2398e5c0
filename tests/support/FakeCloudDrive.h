// A cloud drive over an in-memory destination, for the engine tests: the
// operations of CGenericDrive on a tree of stored names and bytes, the
// transfers through the real stream chains with the owner's callbacks as
// the cloud drives send them (101 before each chunk and once after the
// last, 102 for a chunk lost to the network, 103 for a full destination,
// 104 for a source that cannot be opened), a quota, a change list with its
// cursor, faults per operation, and the calls it was asked for.
//
// Several drives may share one FakeCloudStore (an engine makes one drive
// per thread); the store locks itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/StreamChain.h"
#include "drives/GenericDrive.h"

namespace fakedrive {

// The operations a fault can strike.
enum class FakeOp {
    Auth,             // SetUserName (so ConfigureAuth)
    List,             // ListDirectory, IsDirectoryEmpty
    ItemInfo,         // GetItemInfo, ItemExists
    CreateDirectory,  // CreateDirectory, CreateFolder
    Upload,           // each chunk of an upload
    Download,         // each range of a download
    Delete,           // DeleteFile, DeleteDirectory
    Move,             // MoveFile, MoveDirectory, RenameDirectory, RenameFile
    Quota,            // a fresh GetQuota
    Changes,          // GetChanges
    Cursor,           // GetLatestCursor
};

struct FakeNode {
    bool directory = false;
    std::string bytes;       // a file's stored bytes
    int32_t modifyTime = 0;  // seconds since 1970
};

// One destination: the tree, the quota, the change list and the faults.
class FakeCloudStore {
public:
    FakeCloudStore();

    // --- the tree, past any drive (paths "/a/b", "/" the root) ---
    // Stores bytes at path, making the folders on the way.
    bool PutStored(const std::string& path, const std::string& bytes, int32_t modifyTime = 0);
    // Makes the folder and the folders on the way.
    bool MakeFolder(const std::string& path);
    bool GetStored(const std::string& path, std::string& bytes) const;
    bool Exists(const std::string& path) const;
    bool IsFolder(const std::string& path) const;
    // Every stored path (folders too, the root left out), in byte order.
    std::vector<std::string> Paths() const;
    // Removes the path and everything below it; false when missing.
    bool Remove(const std::string& path);

    // --- the quota (the units the drive reports) ---
    void SetQuota(int32_t total, int32_t used);
    // With a limit, an upload whose stored bytes would pass it finds the
    // destination full (code 103); -1, the default, means no limit.
    void SetByteLimit(int64_t limit);

    // --- the change list ---
    void SetLatestCursor(const std::string& cursor);
    // The text GetChanges answers for a cursor.
    void SetChanges(const std::string& cursor, const std::string& text);

    // --- faults ---
    // The next times calls of op (on a path equal to path, or below it, when
    // path is not empty) fail with error. For uploads and downloads a fault
    // strikes the first chunk or range that goes past afterBytes.
    void Fail(FakeOp op, int error, int times = 1, const std::string& path = std::string(), int64_t afterBytes = 0);
    void ClearFaults();

    // --- the calls, as "<operation> <path>" ---
    std::vector<std::string> Calls() const;
    void ClearCalls();
    // How many recorded calls begin with prefix.
    int CountCalls(const std::string& prefix) const;

    // The chunk size of the drives' chains (1 MiB like the cloud drives).
    int chunkSize = kCloudChainBufferSize;

private:
    friend class FakeCloudDrive;

    struct FaultRule {
        FakeOp op;
        int error;
        int remaining;
        std::string path;
        int64_t afterBytes;
    };
    // The error of a fault that strikes now, else 0 (caller holds m_lock).
    int TakeFault(FakeOp op, const std::string& path, int64_t endByte = -1);
    void Record(const std::string& call);
    bool PutLocked(const std::string& path, FakeNode node);

    mutable std::mutex m_lock;
    std::map<std::string, FakeNode> m_nodes;
    std::vector<FaultRule> m_faults;
    std::vector<std::string> m_calls;
    int32_t m_quotaTotal = 0;
    int32_t m_quotaUsed = 0;
    int64_t m_byteLimit = -1;
    std::string m_latestCursor;
    std::map<std::string, std::string> m_changes;
};

class FakeCloudDrive : public CGenericDrive {
public:
    explicit FakeCloudDrive(std::shared_ptr<FakeCloudStore> store);

    FakeCloudStore& Store() { return *m_store; }
    // The account ConfigureAuth set (empty before).
    const std::string& Account() const { return m_strAccountName; }
    const std::string& RefreshToken() const { return m_refreshToken; }

    // --- planting and reading in the remote layout, with this drive's key,
    // compression and names ---
    // A file whose content is plain passed through the upload chain, its
    // header naming realName (the stored name is the caller's: "x.gz",
    // "file001", ...).
    bool PlantFile(const std::string& path, const std::string& plain, const std::string& realName,
                   int32_t modifyTime = 0);
    // A folder, with its "index" record naming realName when names are
    // stored encrypted.
    bool PlantFolder(const std::string& path, const std::string& realName);
    // A stored file passed back through the download chain.
    bool ReadBack(const std::string& path, std::string& plain);

    // --- CGenericDrive ---
    bool SetUserName(const std::string& account, int reserved) override;
    bool SetTokens(const std::string& accessToken, const std::string* refreshToken) override;
    bool CheckRemoteChanges(const std::string& path, bool& changed) override;
    bool CreateDirectory(const std::string& path, std::string_view realName) override;
    bool CreateFolder(const std::string& path) override;
    bool ListDirectory(const std::string& path, DriveItemList& items, int flags, bool rawNames) override;
    bool MoveFile(const std::string& from, const std::string& to) override;
    bool RenameDirectory(const std::string& path, const std::string& newName) override;
    bool DeleteDirectory(const std::string& path, int reserved) override;
    bool ItemExists(const std::string& path, bool& exists, bool rawNames) override;
    bool IsDirectoryEmpty(const std::string& path, bool& empty, bool rawNames) override;
    bool DownloadFile(const std::string& path, const std::string& local, bool raw, bool progress) override;
    bool UploadFile(const std::string& path, const std::string& local, int64_t offset, bool raw, int reserved,
                    bool progress, int64_t reserved2) override;
    bool CopyRemoteFile(const std::string& target, const std::string& source, int64_t reserved, bool raw,
                        int reserved2, bool progress) override;
    std::string GetChanges(const std::string& cursor, const std::string& path) override;
    std::string GetLatestCursor(const std::string& path) override;
    bool UploadVSSFile(const std::string& path, const std::string& local, int64_t offset, bool raw, int reserved,
                       bool progress, int64_t reserved2) override;
    bool MoveDirectory(const std::string& from, const std::string& to) override;
    bool RenameFile(const std::string& path, const std::string& newName) override;
    bool DeleteFile(const std::string& path, int reserved) override;
    bool GetItemInfo(const std::string& path, int flags, DRIVEITEM& item, bool rawNames, bool force) override;
    bool GetQuota(int& total, int& used, bool cachedOnly) override;
    bool DownloadRange(const std::string& path, int64_t offset, void* buffer, int* length, bool* endOfFile) override;
    bool _UploadFileChunk(const std::string& path, int64_t offset, const void* data, int size, bool last,
                          int fileTime, bool zipped, int64_t reserved) override;
    bool EnsureAccessToken() override { return true; }
    bool RefreshAccessToken() override { return true; }

protected:
    const char* TransferStatusFunction() const override { return "FakeCloudDrive::_onTransferStatus"; }

private:
    // Through the drives' commit step, as the real drives upload.
    bool Upload(const char* operation, const std::string& path, const std::string& local, bool raw, bool snapshot);
    bool UploadOnce(const std::string& path, const std::string& local, bool raw, bool snapshot, bool& changed);
    bool RemoveEntry(const char* operation, const std::string& path, bool folder);
    bool MoveEntry(const char* operation, const std::string& from, const std::string& to);
    // The header text of a stored entry (a file's first bytes, a folder's
    // "index" record) as upper-case hex; empty when it has none.
    std::string HeaderHex(const std::string& path, const FakeNode& node) const;
    bool EncryptsNames() const { return m_pKey && !m_bUnencryptedNames; }
    STREAMCHAINOPTIONS ChainOptions(bool raw, const std::string& name) const;

    std::shared_ptr<FakeCloudStore> m_store;
    std::string m_refreshToken;
    // The upload session of _UploadFileChunk.
    std::string m_sessionPath;
    std::string m_sessionBytes;
    int32_t m_sessionTime = 0;
};

}  // namespace fakedrive
