/*
 * Opens, examines and lists files whose paths may be too long for one system call. Paths that fit
 * go straight to the plain calls; for others OpenParentFolder walks down to the containing folder
 * and the last component is then used relative to its descriptor. Fd closes that descriptor on
 * every return unless Release hands it on.
 */
#include "platform/LongPath.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace platform {

namespace {

// Closes on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int Release() {
        const int out = fd;
        fd = -1;
        return out;
    }
};

}  // namespace

// PATH_MAX counts the terminating null, so a path of exactly that many bytes is already too long.
bool IsLongPath(const std::string& path) { return path.size() >= PATH_MAX; }

int OpenParentFolder(const std::string& path, std::string& leaf) {
    const size_t slash = path.find_last_of('/');
    // "/a/b" splits into "/a" and "b", "/b" into "/" and "b", and a bare "b" is looked for in ".".
    leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? std::string(".")
                               : slash == 0                ? std::string("/")
                                                           : path.substr(0, slash);
    if (leaf.empty() || leaf.size() > NAME_MAX) {
        errno = leaf.empty() ? EINVAL : ENAMETOOLONG;
        return -1;
    }
    if (!IsLongPath(parent)) return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The named start: up to the last separator that fits.
    const size_t cut = parent.find_last_of('/', PATH_MAX - 1);
    // The separator lies at index PATH_MAX - 1 at most, so the start before it still has room for
    // its terminator.
    if (cut == std::string::npos) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const std::string head = cut == 0 ? std::string("/") : parent.substr(0, cut);
    Fd at{::open(head.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (at.fd < 0) return -1;
    const std::string_view rest = std::string_view(parent).substr(cut + 1);
    size_t pos = 0;
    while (pos <= rest.size()) {
        const size_t next = rest.find('/', pos);
        const size_t end = next == std::string_view::npos ? rest.size() : next;
        const std::string name(rest.substr(pos, end - pos));
        pos = end + 1;
        // Doubled slashes yield empty names, which like "." stay in the same folder.
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            // Going up would leave the folders this walk has checked.
            errno = EINVAL;
            return -1;
        }
        const int below = ::openat(at.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (below < 0) {
            // A link refused as such, not as no folder.
            if (errno == ENOTDIR) {
                struct stat st {};
                // fstatat may change errno itself, so the other branch puts ENOTDIR back.
                if (::fstatat(at.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
                else errno = ENOTDIR;
            }
            return -1;
        }
        ::close(at.fd);
        // The walk holds one folder at a time: the upper one is closed once the lower is open.
        at.fd = below;
    }
    return at.Release();
}

int StatPath(const std::string& path, struct stat* st, bool follow) {
    if (!IsLongPath(path)) return follow ? ::stat(path.c_str(), st) : ::lstat(path.c_str(), st);
    std::string leaf;
    const Fd folder{OpenParentFolder(path, leaf)};
    if (folder.fd < 0) return -1;
    return ::fstatat(folder.fd, leaf.c_str(), st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

int OpenPath(const std::string& path, int flags, mode_t mode) {
    if (!IsLongPath(path)) return ::open(path.c_str(), flags, mode);
    std::string leaf;
    const Fd folder{OpenParentFolder(path, leaf)};
    if (folder.fd < 0) return -1;
    return ::openat(folder.fd, leaf.c_str(), flags, mode);
}

DIR* OpenFolderListing(const std::string& path) {
    const int fd = OpenPath(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // On success the listing owns the descriptor and closedir closes it. On failure it is
        // still ours to close, and errno is saved because close may overwrite it.
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return dir;
}

}  // namespace platform
