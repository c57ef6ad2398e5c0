#include "drives/TrustedPath.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <vector>

namespace localfs {

namespace {

constexpr int kMostLinks = 40;
constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void PushComponents(const std::string& path, std::deque<std::string>& parts) {
    std::vector<std::string> found;
    for (size_t at = 0; at <= path.size();) {
        const size_t end = std::min(path.find('/', at), path.size());
        if (end > at) found.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    parts.insert(parts.begin(), found.begin(), found.end());
}

std::string Joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) out += "/" + part;
    return out.empty() ? std::string("/") : out;
}

}  // namespace

bool OpenTrustedFolder(const std::string& path, uid_t trusted, TrustedFolder& out) {
    out = TrustedFolder{};
    if (path.empty() || path.front() != '/') {
        errno = EINVAL;
        return false;
    }
    std::deque<std::string> parts;
    PushComponents(path, parts);
    UniqueFd at(::open("/", kStepFlags));
    if (!at) return false;
    std::vector<std::string> resolved;
    int links = 0;
    while (!parts.empty()) {
        const std::string part = std::move(parts.front());
        parts.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            // Taken on the folder reached, as the kernel does.
            UniqueFd up(::openat(at.Get(), "..", kStepFlags));
            if (!up) return false;
            at = std::move(up);
            if (!resolved.empty()) resolved.pop_back();
            continue;
        }
        struct stat st {};
        if (::fstatat(at.Get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return false;
            // The rest is made later, below the folder reached, following nothing.
            std::string missing = part;
            for (const std::string& rest : parts) {
                if (rest == ".") continue;
                if (rest == "..") {
                    errno = ENOENT;
                    return false;
                }
                missing += "/" + rest;
            }
            out.missing = std::move(missing);
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            if (st.st_uid != trusted && st.st_uid != 0) {
                resolved.push_back(part);
                out.link = Joined(resolved);
                out.linkOwner = st.st_uid;
                errno = EPERM;
                return false;
            }
            if (++links > kMostLinks) {
                errno = ELOOP;
                return false;
            }
            char target[PATH_MAX];
            const ssize_t length = ::readlinkat(at.Get(), part.c_str(), target, sizeof(target) - 1);
            if (length <= 0) return false;
            const std::string to(target, static_cast<size_t>(length));
            if (to.front() == '/') {
                UniqueFd top(::open("/", kStepFlags));
                if (!top) return false;
                at = std::move(top);
                resolved.clear();
            }
            PushComponents(to, parts);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
        // Swapped for a link since the look: ELOOP, nothing followed.
        UniqueFd next(::openat(at.Get(), part.c_str(), kStepFlags));
        if (!next) return false;
        at = std::move(next);
        resolved.push_back(part);
    }
    out.folder = UniqueFd(::openat(at.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!out.folder) return false;
    out.resolved = Joined(resolved);
    return true;
}

}  // namespace localfs
