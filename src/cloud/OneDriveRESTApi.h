// The OneDrive client: every item is addressed by its path below the
// application's own folder ("/v1.0/drive/special/approot:"); the account
// call goes to the Live API. Uploads go through an upload session in
// fragments of whole 320 KiB units; downloads read ranges of the address
// that GetFile received.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/RestClient.h"

class COneDriveRESTApi : public CRestClientBase {
public:
    static constexpr int64_t kFragmentUnit = 327680;  // every fragment but the last is a multiple of this

    COneDriveRESTApi();

    bool OAuth(const std::u16string& userName, std::u16string& accessToken, std::u16string& refreshToken) override;
    // The Live account ("id", "name") stays in m_jsonResponse.
    bool AccountInfo() override;

    // With children, every page of them: the answer holds them all in
    // "children".
    bool GetMetadata(const std::u16string& path, bool expandChildren);
    bool GetDelta(const std::string& token, const std::u16string& path);
    bool CreateFolder(const std::u16string& parentPath, const std::u16string& name);
    bool PutFile(const std::u16string& path, const void* data, int32_t length);
    // Opens an upload session for the name below the parent; the address
    // out (and m_strUploadUrl) is the session's "uploadUrl".
    bool BeginUpload(const std::u16string& parentPath, const std::u16string& name, std::string& uploadUrl);
    // One chunk of the session's file at its offset. Bytes are held back
    // until whole units (or the end of the file) can go out; after a failed
    // fragment the session is asked where to go on.
    bool PutFileChunk(int64_t total, const void* data, int32_t length, int64_t offset, const std::string& sessionUrl);
    // The download address ("Location" of the content request).
    bool GetFile(const std::u16string& path, std::string& downloadUrl);
    // Up to size bytes at offset of the address; size becomes the bytes
    // received.
    bool Download(void* buffer, int32_t& size, const std::string& url, bool& endOfFile, int64_t offset);
    // Makes newParentPath the item's parent folder.
    bool Move(const std::u16string& itemPath, const std::u16string& newParentPath);
    // Gives the item the new name and, when newParentPath is given, that
    // parent folder too, in one request.
    bool Rename(const std::u16string& itemPath, const std::u16string& newName,
                const std::u16string* newParentPath = nullptr);
    bool Delete(const std::u16string& path);

    // The bodies the service takes, as the bytes sent.
    static std::string CreateFolderBody(const std::u16string& name);  // UTF-16LE
    static std::string BeginUploadBody(const std::string& nameUtf8);   // UTF-8
    static std::string MoveBody(const std::u16string& newParentPath);  // UTF-16LE
    // Written by the JSON writer, then as UTF-16LE; empty for a name that is
    // not valid UTF-16.
    static std::string RenameBody(const std::u16string& newName, const std::u16string* newParentPath);

    std::string m_strUploadUrl;
    int64_t m_i64UploadSize = -1;
    std::string m_strDownloadUrl;

    // Bytes of the session's file taken but not yet sent, and where they start.
    std::vector<char> m_vecPending;
    int64_t m_i64PendingOffset = -1;

private:
    // Appends the pages that "children@odata.nextLink" leads to.
    bool FollowChildren(const std::u16string& path);
    // One PUT of the bytes at the offset.
    bool SendFragment(int64_t total, const void* data, int32_t length, int64_t offset, const std::string& url);
    // Sends a piece so that the session holds it, going on where the
    // session says it stopped; stored: how far the session holds the file
    // then. A piece taken short is sent on from where the service says, in
    // whole units: what is left after the last whole unit (of any piece but
    // the file's last) is for the caller to send with the bytes after it.
    // True once the service confirmed every byte up to stored.
    bool SendPiece(int64_t total, const char* data, int64_t offset, int64_t length, int64_t& stored);
    // The session's next expected byte; false when it cannot be told.
    bool QuerySession(int64_t& next);
    // Where the session stands after a fragment sent from..end: its next
    // expected byte, within from..end; -1 when the answer confirms nothing.
    int64_t FragmentTaken(int64_t from, int64_t end, bool last) const;
    // "/v1.0/drive/special/approot:" + the escaped item path; empty when the
    // path cannot name an item (the root included).
    std::string ItemUrl(const std::u16string& path, const char* operation) const;
    // The same for the operations that take "/" (or "\") as the root.
    bool RootedPath(const std::u16string& path, std::string& escaped, const char* operation) const;

    int64_t m_i64Accepted = 0;   // bytes of the session's file taken: confirmed or pending
    int64_t m_i64Persisted = 0;  // bytes the session holds; -1 when unknown (ask first)
    bool m_bUploadDone = false;
};
