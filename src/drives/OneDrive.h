// The OneDrive destination (media 7). Every item lives below the
// application's own folder of the user's drive and is addressed by its
// path there, so a remote path ("/" for that folder) goes to the service
// unchanged: no id lookups.
//
// Uploads: the file's immediate parent folder is made when missing, the
// exact byte count is declared first, and the chunk at offset 0 opens an
// upload session that the service commits only when the last byte is in
// and it answered with the item, so a failed upload leaves the previous
// copy. A file that fits one chunk goes up in a single request when it is
// empty or its name is too long for a session's address.
//
// A failed request never reads as "not found": -3 comes only from the
// service's 404; 401 gives -5 and a connection never made -1.
#pragma once

#include <cstdint>
#include <string>

#include "cloud/OneDriveRESTApi.h"
#include "drives/GenericDrive.h"

class COneDrive : public CGenericDrive {
public:
    // A name of this many UTF-16 units or more, or of more UTF-8 bytes than
    // kLongNameBytes, is sent in one request when its file fits one chunk.
    static constexpr size_t kLongNameUnits = 135;
    static constexpr size_t kLongNameBytes = 470;

    COneDrive();
    ~COneDrive() override;

    // --- the common operations ----------------------------------------------
    bool CheckRemoteChanges(const std::string& path, bool& changed) override;
    // The folder and, with encrypted names and a real name, its "index"
    // record (replacing an earlier one).
    bool CreateDirectory(const std::string& path, std::string_view realName) override;
    // One folder in its existing parent; a folder already there (409) is
    // success.
    bool CreateFolder(const std::string& path) override;
    // Every page of the folder's children.
    bool ListDirectory(const std::string& path, DriveItemList& items, int flags, bool rawNames) override;
    // To a new path: the item's name changes when the last component does,
    // its parent only when the parent path does.
    bool MoveFile(const std::string& from, const std::string& to) override;
    // With encrypted names the folder keeps its stored name and its "index"
    // record is rewritten; otherwise the folder is renamed in place.
    bool RenameDirectory(const std::string& path, const std::string& newName) override;
    bool DeleteDirectory(const std::string& path, int reserved) override;
    // The service's change listing below path since the cursor: its answer
    // text (also a failed request's); empty without a token.
    std::string GetChanges(const std::string& cursor, const std::string& path) override;
    bool MoveDirectory(const std::string& from, const std::string& to) override;
    // Renames the file in its folder.
    bool RenameFile(const std::string& path, const std::string& newName) override;
    bool DeleteFile(const std::string& path, int reserved) override;
    bool GetItemInfo(const std::string& path, int flags, DRIVEITEM& item, bool rawNames, bool force) override;
    // Only the cache, which nothing fills: the quota export asks the service.
    bool GetQuota(int& total, int& used, bool cachedOnly) override;
    // A read at offset 0 (or of another path than the last one) first asks
    // for the file's download address.
    bool DownloadRange(const std::string& path, int64_t offset, void* buffer, int* length, bool* endOfFile) override;
    bool _UploadFileChunk(const std::string& path, int64_t offset, const void* data, int size, bool last,
                          int fileTime, bool zipped, int64_t reserved) override;

    COneDriveRESTApi m_rest;

protected:
    const char* TransferStatusFunction() const override { return "COneDrive::_onTransferStatus"; }
    bool DeclaresUploadTotal() const override { return true; }
    // The immediate parent folder, made when missing, and the declared total.
    bool BeginUploadSession(const std::string& path, int64_t total) override;

private:
    enum class HeaderRead { kRead, kNone, kFailed };

    // The last error of a failed request: -3 for 404 (not for uploads), -5
    // for 401, -1 when no connection was made, -2 for a full destination
    // (uploads only). Any other failure leaves it as it is.
    void MapRequestFailure(bool upload);
    // The encryption header at the start of the stored file as hex text,
    // read as 1,024 bytes and, when they hold none, 16,384 bytes.
    HeaderRead ReadNameHeader(const std::string& path, std::string& hex);
    // Fills realname for a listed entry of folder. False ends the listing;
    // keep tells whether the entry is listed.
    bool FillListedName(DRIVEITEM& item, const std::string& folder, bool& keep);
    // The entry of the file or folder at the answer's top or in "children".
    void ReadItemMembers(const JsonValue& answer, DRIVEITEM& item) const;

    std::string m_strDownloadPath;  // the path whose address m_rest.m_strDownloadUrl is
};
