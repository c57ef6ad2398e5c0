// The Dropbox destination (media 5): remote paths go to the REST client as
// they are, absolute from the account's root.
//
// Errors: -3 only where the service says an entry is not there (its
// "not_found" answer, a deleted entry); a request that got no answer, a
// damaged answer or a refusal of another kind gives -1, and 401 gives -5,
// so a network failure never reads as "missing" or "empty".
#pragma once

#include <string>
#include <string_view>

#include "cloud/DropBoxRESTApi.h"
#include "drives/GenericDrive.h"

class CDropboxDrive : public CGenericDrive {
public:
    CDropboxDrive();
    ~CDropboxDrive() override;

    bool CheckRemoteChanges(const std::string& path, bool& changed) override;
    // Creating a folder that is there already counts as success.
    bool CreateDirectory(const std::string& path, std::string_view realName) override;
    bool CreateFolder(const std::string& path) override;
    // Follows every page of the listing.
    bool ListDirectory(const std::string& path, DriveItemList& items, int flags, bool rawNames) override;
    bool MoveFile(const std::string& from, const std::string& to) override;
    bool RenameDirectory(const std::string& path, const std::string& newName) override;
    bool DeleteDirectory(const std::string& path, int reserved) override;
    // A folder holding only the backup's own files is empty; one holding an
    // entry the listing could not read is not.
    bool IsDirectoryEmpty(const std::string& path, bool& empty, bool rawNames) override;
    std::string GetChanges(const std::string& cursor, const std::string& path) override;
    std::string GetLatestCursor(const std::string& path) override;
    bool MoveDirectory(const std::string& from, const std::string& to) override;
    bool RenameFile(const std::string& path, const std::string& newName) override;
    bool DeleteFile(const std::string& path, int reserved) override;
    bool GetItemInfo(const std::string& path, int flags, DRIVEITEM& item, bool rawNames, bool force) override;
    bool GetQuota(int& total, int& used, bool cachedOnly) override;
    bool DownloadRange(const std::string& path, int64_t offset, void* buffer, int* length, bool* endOfFile) override;
    bool _UploadFileChunk(const std::string& path, int64_t offset, const void* data, int size, bool last,
                          int fileTime, bool zipped, int64_t reserved) override;

    // Makes sure every folder of the path exists.
    bool CreateFolderPath(const std::string& path);

    CDropBoxRESTApi m_RestClient;

protected:
    const char* TransferStatusFunction() const override { return "CDropboxDrive::_onTransferStatus"; }
    bool BeginUploadSession(const std::string& path, int64_t total) override;
    bool PrepareSnapshotTarget(const std::string& path) override;

private:
    // The listing itself; unreadable counts the entries left out because
    // they could not be read (not the backup's own files).
    bool List(const std::string& path, DriveItemList& items, int flags, bool rawNames, int& unreadable);
    // One entry of a listing answer: false with -6 stops the listing.
    enum class EntryOutcome { Keep, Skip, Unreadable, WrongKey, Failed };
    EntryOutcome DescribeEntry(const std::string& folder, const JsonValue& entry, bool rawNames, int depth,
                               DRIVEITEM& item);
    // The name header of an entry (its file, or its folder's "index"
    // record) as hex: 1 KiB first, then 16 KiB. False with the read's error
    // when it could not be read; true with an empty text when it holds none.
    bool ReadNameHeader(const std::string& headerPath, std::string& hex);
    // The error of the failed request in hand.
    int RequestError() const;
};
