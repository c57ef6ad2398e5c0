/*
 * Reads and writes whole text files as UTF-16LE. Reading takes the size from the opened file,
 * collects exactly that many bytes, closes the file and only then decodes; writing encodes first
 * and hands the finished bytes to SaveBufferToFile.
 */
#include "records/StoreFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/Utils.h"
#include "platform/Text.h"

namespace {
constexpr int64_t kFileLimit = 2147483647;
}

// text changes only on kOk and error only on a failure.
ReadResult ReadStoreFile(const std::string& path, std::u16string& text, int& error) {
    struct stat st {};
    bool notRegular = false;
    // Cleared so that an open that fails without setting errno does not report an older error.
    errno = 0;
    const int fd = OpenRegularFileForRead(path, &st, &notRegular);
    if (fd < 0) {
        error = errno;
        if (notRegular) return ReadResult::kNotRegular;
        return error == ENOENT ? ReadResult::kMissing : ReadResult::kFailed;
    }
    std::string bytes;
    bool ok = st.st_size <= kFileLimit;
    if (ok) {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        // read may deliver less than asked for, so it continues at the offset reached; an
        // interrupted call is simply repeated.
        while (got < bytes.size()) {
            const ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                error = r < 0 ? errno : EIO;  // cut short while it was read
                break;
            }
            got += static_cast<size_t>(r);
        }
        ok = got == bytes.size();
    } else {
        error = EFBIG;
    }
    ::close(fd);
    if (!ok) return ReadResult::kFailed;
    text = platform::LeBytesToUtf16(bytes);
    const size_t zero = text.find(u'\0');
    if (zero != std::u16string::npos) text.resize(zero);
    return ReadResult::kOk;
}

bool WriteStoreFile(const std::string& path, std::u16string_view text) {
    const std::string bytes = platform::Utf16ToLeBytes(text);
    return SaveBufferToFile(path, bytes.data(), static_cast<int64_t>(bytes.size()), 0600);
}
