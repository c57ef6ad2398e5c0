// The Dropbox client: RPC calls on the API host with a JSON body, upload and
// download calls on the content host with their JSON argument in the
// "Dropbox-API-Arg" header.
#pragma once

#include <cstdint>
#include <string>

#include "cloud/RestClient.h"

class CDropBoxRESTApi : public CRestClientBase {
public:
    CDropBoxRESTApi();

    bool OAuth(const std::u16string& userName, std::u16string& accessToken, std::u16string& refreshToken) override;
    bool AccountInfo() override;

    bool GetMetadata(const std::u16string& path);
    bool ListFolder(const std::u16string& path);
    bool GetDelta(const std::string& cursor);
    std::string GetLatestCursor(const std::string& path);
    bool CreateFolder(const std::u16string& path);
    bool BeginUpload();
    bool PutFile(const std::u16string& path, const void* data, int32_t length);
    bool PutFileChunk(const void* data, int64_t length, int64_t offset);
    bool FinishUpload(const std::u16string& path);
    // Reads [offset, offset + size - 1] into the buffer; size becomes the
    // bytes received.
    bool Download(void* buffer, int32_t& size, const std::u16string& path, bool& endOfFile, int64_t offset);
    bool Move(const std::u16string& source, const std::u16string& target);
    bool Delete(const std::u16string& path);
    bool GetQuota();

    // A JSON text made safe for a header: every byte from 0x7F up (a UTF-8
    // sequence as one character) becomes \uXXXX, above U+FFFF a surrogate
    // pair; ASCII stays as it is.
    static std::string HeaderSafeJson(const std::string& json);

    std::string m_strSessionId;
    int64_t m_i64UploadOffset = 0;

private:
    bool SendRpc(const char* target, const JsonValue* body);
    bool SendContent(CHttpRequest& request, const char* target, const JsonValue& arg, bool upload);
    // One read of Download; wrongRange when the answer held other bytes
    // than the range asked for.
    bool DownloadOnce(void* buffer, int32_t& size, const std::u16string& path, bool& endOfFile, int64_t offset,
                      bool& wrongRange);
};
