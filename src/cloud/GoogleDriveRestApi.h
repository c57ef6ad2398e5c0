// The Google Drive client: every operation takes the service's ids (the
// drive maps paths to ids). Uploads go through a resumable session in pieces
// of whole 256 KiB units; downloads read ranges of the file GetFile opened.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "cloud/RestClient.h"

class CGoogleDriveRESTAPI : public CRestClientBase {
public:
    static constexpr int64_t kPieceUnit = 262144;  // every piece but the last is a multiple of this
    static constexpr int kGeneratedIds = 10;

    CGoogleDriveRESTAPI();

    bool OAuth(const std::u16string& userName, std::u16string& accessToken, std::u16string& refreshToken) override;
    bool AccountInfo() override;

    bool GetMetadata(const std::string& fileId);
    bool GetDelta(const std::string& startChangeId);
    // The start change id of the next GetDelta; empty on failure.
    std::string GetLatestCursor();
    bool CreateFolder(const std::string& title, const std::string& parentId, std::string& id);
    bool InsertFile(const std::string& title, const std::string& parentId, std::string& id);
    // Every page of the folder's children, in the service's order.
    bool ListFolder(const std::string& folderId, std::list<std::string>& ids);
    bool BeginUpload(const std::string& title, const std::string& parentId, const std::string& id, int64_t totalSize);
    // One chunk of the upload at its offset; bytes are held back until a
    // whole number of pieces (or the end) can go out.
    bool PutFileChunk(const void* data, int64_t length, int64_t offset, const std::string& sessionUrl);
    // One PUT of the bytes at the offset.
    bool PutChunk(const void* data, int64_t offset, int32_t length, const std::string& sessionUrl);
    bool GetFile(const std::string& fileId, int64_t& size, std::u16string& downloadUrl);
    // Up to size bytes at offset of the file GetFile opened; size becomes
    // the bytes received.
    bool Download(void* buffer, int32_t& size, bool& endOfFile, int64_t offset);
    bool Move(const std::string& fileId, const std::string& newParentId, const std::list<std::string>& oldParentIds);
    bool Rename(const std::string& fileId, const std::string& newTitle);
    bool Delete(const std::string& fileId);
    bool GetRootFolderId(std::string& id);
    bool GenerateIds(std::list<std::string>& ids);
    // The first child of the parent with exactly that title that is not
    // trashed. When it answers false, m_bTitleAbsent tells whether a whole,
    // readable answer held no such child (else the lookup failed).
    bool FindChildByTitle(const std::u16string& title, const std::string& parentId, std::string& id);
    bool m_bTitleAbsent = false;

    static std::string BuildGoogleFileMetadata(const std::string& title, const std::string& parentId,
                                               const std::string& mimeType, const std::string& id);
    // An unsigned decimal text; false unless it is all digits and fits.
    static bool ParseDecimal(const std::string& text, uint64_t& value);

    std::string m_strRootFolderId;
    std::string m_strUploadUrl;
    int64_t m_i64UploadSize = 0;
    int64_t m_i64PendingOffset = -1;
    std::vector<char> m_vecPending;
    std::string m_strDownloadUrl;
    int64_t m_i64DownloadSize = 0;

private:
    std::string Url(const std::string& target) const;
    bool PostMetadata(const std::string& target, const std::string& body, std::string& id);
    // One listing over every page; false when a page fails or has the wrong shape.
    bool ListChildren(const std::string& folderId, const std::string& query, std::list<std::string>& ids);
    // Sends a piece so that the session holds it, starting where the session
    // says it stopped; true only once the service confirmed every byte.
    bool SendPiece(const char* data, int64_t offset, int64_t length);
    // Asks the session how many bytes it holds; complete when it finished the file.
    bool QuerySession(int64_t& persisted, bool& complete);
    bool PieceConfirmed(const CHttpRequest& request, int64_t end, bool last) const;
    // One read of Download; wrongRange when the answer held other bytes
    // than the range asked for.
    bool DownloadOnce(void* buffer, int32_t& size, bool& endOfFile, int64_t offset, bool& wrongRange);

    int64_t m_i64Accepted = 0;   // bytes of the upload taken: confirmed or pending
    int64_t m_i64Persisted = 0;  // bytes the session holds; -1 when unknown (ask first)
    bool m_bUploadDone = false;
};
