// The Google Drive destination (media 6). The service addresses items by
// id, so every remote path is turned into an id through the path-to-id map
// the creator lends (ids found by title under the parent folder when the
// creator allows it), folders are created on the way, and uploads take ids
// the service generated in advance. The backup lives in the folder
// "Quillmere Backup" directly under the account's root; "/" stands for it.
//
// A file is replaced by uploading the new bytes under a fresh id and only
// then deleting the old copy, so a failed upload leaves the previous copy.
// Folder creation is serialised on the map, so two threads sharing it never
// make twin folders. A failed request never reads as "not found": -3 comes
// only from the service's 404, a trashed item or a path without an id.
#pragma once

#include <cstdint>
#include <string>

#include "cloud/GoogleDriveRestApi.h"
#include "drives/GenericDrive.h"
#include "drives/PathIdMap.h"

class CGoogleDrive : public CGenericDrive {
public:
    static constexpr const char* kRootTitle = "Quillmere Backup";
    static constexpr const char* kFolderMimeType = "application/vnd.google-apps.folder";
    static constexpr int kTitleQueries = 3;

    CGoogleDrive();
    ~CGoogleDrive() override;

    // Finds the backup's root by its title among the account root's
    // children (every page; trashed ones do not count) or creates it, and
    // stores its id under "/". A failed search creates nothing.
    bool InitRootFolder();
    // The id of a remote path: the map's, else (lookups on) found by title
    // under its parent, walking up to the first folder the map knows.
    bool GetIdForPath(const std::string& path, std::string& id);
    // Makes sure every folder of the path exists ("/" itself is not made here).
    bool CreateFolderPath(const std::string& path);
    // Resolves the path and primes the REST client's download address and
    // size; no id gives -3.
    bool GetDownloadInfo(const std::string& path);

    // --- the common operations ----------------------------------------------
    bool CheckRemoteChanges(const std::string& path, bool& changed) override;
    bool CreateDirectory(const std::string& path, std::string_view realName) override;
    // Creates one folder, and the missing ones above it; a folder the map
    // knows already answers true. "/" is always created anew.
    bool CreateFolder(const std::string& path) override;
    bool ListDirectory(const std::string& path, DriveItemList& items, int flags, bool rawNames) override;
    // Moves the item to the new parent (made when missing) and gives it
    // the new title when that changes; the map follows.
    bool MoveFile(const std::string& from, const std::string& to) override;
    // With encrypted names the folder keeps its stored title and its
    // "index" record is rewritten; otherwise its title changes.
    bool RenameDirectory(const std::string& path, const std::string& newName) override;
    bool DeleteDirectory(const std::string& path, int reserved) override;
    // Empty without a token or when the request fails.
    std::string GetChanges(const std::string& cursor, const std::string& path) override;
    std::string GetLatestCursor(const std::string& path) override;
    bool MoveDirectory(const std::string& from, const std::string& to) override;
    bool RenameFile(const std::string& path, const std::string& newName) override;
    bool DeleteFile(const std::string& path, int reserved) override;
    bool GetItemInfo(const std::string& path, int flags, DRIVEITEM& item, bool rawNames, bool force) override;
    // In KiB; nothing is ever cached.
    bool GetQuota(int& total, int& used, bool cachedOnly) override;
    bool DownloadRange(const std::string& path, int64_t offset, void* buffer, int* length, bool* endOfFile) override;
    bool _UploadFileChunk(const std::string& path, int64_t offset, const void* data, int size, bool last,
                          int fileTime, bool zipped, int64_t reserved) override;

    CGoogleDriveRESTAPI m_rest;
    bool m_bLookupByTitle = false;  // GetIdForPath may ask the service for ids the map lacks

protected:
    const char* TransferStatusFunction() const override { return "CGoogleDrive::_onTransferStatus"; }
    bool DeclaresUploadTotal() const override { return true; }
    // Parent folders, the old copy's id, then a session under a fresh id
    // declaring total bytes; an empty upload makes its file from metadata.
    bool BeginUploadSession(const std::string& path, int64_t total) override;
    bool PrepareDownload(const std::string& path) override;

private:
    enum class Lookup { kFound, kAbsent, kFailed };
    // The upload in progress, between its session and its last chunk.
    struct Upload {
        bool active = false;
        bool empty = false;      // made from metadata: no bytes follow
        bool confirmed = false;  // the service answered the last byte with the file
        std::string path;
        std::string id;       // the new copy's (fresh, or the service's for an empty one)
        std::string oldId;    // the copy it replaces; empty when none
    };

    Lookup Resolve(const std::string& path, std::string& id);
    // Up to kTitleQueries title queries under the parent.
    Lookup FindByTitle(const std::string& title, const std::string& parentId, std::string& id);
    // The last answer: the service's "no such item".
    bool AnsweredNotFound() const;
    // The last error for a failed request: -3 for 404, -1 when no
    // connection was made.
    void MapRequestFailure();
    // The same for an upload request: -2 when the service is full.
    void MapUploadFailure();
    void ClearNotFound() {
        if (m_nLastError == eDriveNotFound) m_nLastError = eDriveOK;
    }
    // Creates the folder at path unless the map has it (looked up again
    // under the map's folder-creation lock).
    bool CreateFolderLocked(const std::string& path);
    // Writes the folder's "index" record naming realName; an earlier record
    // (looked for when the folder may have one) is deleted once the new one
    // is stored.
    bool WriteIndexRecord(const std::string& folderPath, std::string_view realName, bool replaces);
    // Deletes an item by id; one already gone counts as deleted.
    bool DeleteId(const std::string& id);
    bool DeleteItem(const std::string& path);
    // The new copy stands: the old one goes and the map takes the new id.
    bool FinishUpload();

    // Reads the name header at the start of the file with that id into hex
    // text (empty when the file holds none). kAbsent when the file is gone.
    Lookup ReadNameHeader(const std::string& fileId, std::string& hex);
    // The id of a folder's "index" record; kAbsent when it has none.
    Lookup FindIndexRecord(const std::string& folderPath, const std::string& folderId, std::string& id);
    // Fills realname from the stored name (and header, with a key).
    // kFailed: the listing stops (wrong key, a failed read); kAbsent: the
    // entry is left out.
    Lookup FillRealName(DRIVEITEM& item, const std::string& itemPath, const std::string& itemId, const char* caller);

    std::string m_strPrimedPath;  // the path whose download GetDownloadInfo primed
    Upload m_upload;
};
