#include "engines/cache/FileDigest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/Utils.h"

namespace {

constexpr size_t kBlock = size_t{1} << 20;
constexpr int64_t kMaxDigestFile = 4096;

struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string DigestPathFor(const std::string& file) { return file + "-digest"; }

bool DigestOfFile(int fd, std::string& hex) {
    hex.clear();
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return false;
    std::vector<unsigned char> block(kBlock);
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, block.data(), block.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(n)) != 1) return false;
        at += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return false;
    hex = BytesToHexString(digest, length);
    return true;
}

eDigestCheck CheckFileDigest(int fd, const std::string& file) {
    const std::string path = DigestPathFor(file);
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return eDigestCheck::kMissing;
    std::vector<char> kept;
    const int64_t n = LoadFileIntoMemoryBuffer(path, kept, kMaxDigestFile, false);
    std::string hex;
    if (n <= 0 || !DigestOfFile(fd, hex)) return eDigestCheck::kDiffers;
    return std::string(kept.data(), static_cast<size_t>(n)) == hex ? eDigestCheck::kMatches : eDigestCheck::kDiffers;
}

bool SaveFileDigest(const std::string& file, const std::string& hex) {
    return SaveBufferToFile(DigestPathFor(file), hex.data(), static_cast<int64_t>(hex.size()), 0600);
}

bool UpdateFileDigest(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    std::string hex;
    const bool digested = fd >= 0 && DigestOfFile(fd, hex);
    if (fd >= 0) ::close(fd);
    // On failure the old digest stays: it refuses the file, as none would.
    return digested && SaveFileDigest(file, hex);
}
