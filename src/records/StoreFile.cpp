#include "records/StoreFile.h"

#include <cerrno>
#include <vector>

#include "core/Utils.h"
#include "platform/Text.h"

namespace {
constexpr int64_t kFileLimit = 2147483647;
}

bool ReadStoreFile(const std::string& path, std::u16string& text, int& error) {
    std::vector<char> buffer;
    errno = 0;
    const int64_t size = LoadFileIntoMemoryBuffer(path, buffer, kFileLimit, true);
    if (size < 0) {
        error = errno;
        return false;
    }
    text = platform::LeBytesToUtf16(std::string_view(buffer.data(), static_cast<size_t>(size)));
    const size_t zero = text.find(u'\0');
    if (zero != std::u16string::npos) text.resize(zero);
    return true;
}

bool WriteStoreFile(const std::string& path, std::u16string_view text) {
    const std::string bytes = platform::Utf16ToLeBytes(text);
    return SaveBufferToFile(path, bytes.data(), static_cast<int64_t>(bytes.size()), 0600);
}
