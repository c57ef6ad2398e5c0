#include "drives/LocalFs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "core/Log.h"
#include "drives/LocalTempFiles.h"
#include "platform/Format.h"
#include "platform/LongPath.h"

namespace localfs {

namespace {

constexpr int kTempAttempts = 64;
constexpr size_t kNameMax = NAME_MAX;
constexpr size_t kTagDigits = 8;
constexpr std::string_view kTempEnding = ".incomplete";
// "." tag "." name ".incomplete"
constexpr size_t kTempOverhead = 1 + kTagDigits + 1 + kTempEnding.size();

// Temporary names only need to be unlikely to collide; O_EXCL makes a
// collision harmless.
std::string RandomTag() {
    thread_local std::mt19937_64 generator{std::random_device{}() ^
                                           static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&generator))};
    return platform::StrFormat("%08llx", static_cast<unsigned long long>(generator() & 0xFFFFFFFFull));
}

// The longest start of name that fits max bytes without splitting a UTF-8
// sequence.
std::string_view ShortenName(std::string_view name, size_t max) {
    if (name.size() <= max) return name;
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

bool IsLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }


const char* KindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
    return "special file";
}

// Opens the folder at rel below dirfd in one call, following no link on
// the way (ELOOP for one); -1 with errno, ENOSYS where the system has no
// such call.
int OpenWithoutLinks(int dirfd, const std::string& rel) {
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
}

bool HasParentStep(std::string_view rel) {
    size_t pos = 0;
    while (pos <= rel.size()) {
        const size_t slash = rel.find('/', pos);
        const size_t end = slash == std::string_view::npos ? rel.size() : slash;
        if (rel.substr(pos, end - pos) == "..") return true;
        pos = end + 1;
    }
    return false;
}

}  // namespace

void UniqueFd::Reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

int KeptFolder::Open(const std::string& path, bool* reused) {
    if (reused) *reused = false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        m_fd.Reset();
        errno = ENOTDIR;
        return -1;
    }
    if (m_fd && st.st_dev == m_dev && st.st_ino == m_ino) {
        if (reused) *reused = true;
        return m_fd.Get();
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat opened {};
    if (!fd || ::fstat(fd.Get(), &opened) != 0) {
        m_fd.Reset();
        return -1;
    }
    m_fd = std::move(fd);
    m_dev = opened.st_dev;
    m_ino = opened.st_ino;
    return m_fd.Get();
}

namespace {

UniqueFd Duplicate(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

bool IdOf(int fd, std::pair<dev_t, ino_t>& id) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

}  // namespace

bool FolderWalker::Reset(int base) {
    m_base = Duplicate(base);
    Restart();
    return m_base.Valid();
}

void FolderWalker::Restart() {
    m_path.clear();
    m_ends.clear();
    m_ids.clear();
    m_current.Reset();
    std::pair<dev_t, ino_t> id{};
    if (!m_base || !IdOf(m_base.Get(), id)) return;
    m_current = Duplicate(m_base.Get());
    if (m_current) m_ids.push_back(id);
}

bool FolderWalker::GoUpTo(size_t depth) {
    while (m_ends.size() > depth) {
        UniqueFd up(::openat(m_current.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::pair<dev_t, ino_t> id{};
        // Moved elsewhere since: its ".." is no folder of the way down.
        if (!up || !IdOf(up.Get(), id) || id != m_ids[m_ends.size() - 1]) return false;
        m_current = std::move(up);
        m_ends.pop_back();
        m_ids.pop_back();
        m_path.resize(m_ends.empty() ? 0 : m_ends.back());
    }
    return true;
}

size_t FolderWalker::CommonDepth(std::string_view rel) const {
    // Mostly one level below the way or on it: one comparison of the bytes.
    size_t same = std::min(rel.size(), m_path.size());
    if (std::memcmp(rel.data(), m_path.data(), same) != 0) {
        constexpr size_t kBlock = 4096;
        size_t at = 0;
        while (at + kBlock <= same && std::memcmp(rel.data() + at, m_path.data() + at, kBlock) == 0) at += kBlock;
        while (at < same && rel[at] == m_path[at]) ++at;
        same = at;
    }
    // The names that end within the bytes in common, and at a "/" of rel.
    size_t depth = static_cast<size_t>(std::upper_bound(m_ends.begin(), m_ends.end(), same) - m_ends.begin());
    if (depth > 0 && m_ends[depth - 1] == same && same < rel.size() && rel[same] != '/') --depth;
    return depth;
}

UniqueFd FolderWalker::Open(std::string_view rel, bool create) {
    // A folder removed since (and perhaps made again by its name) is left.
    struct stat st {};
    if (m_current && !m_ends.empty() && (::fstat(m_current.Get(), &st) != 0 || st.st_nlink == 0)) Restart();
    if (!m_current) Restart();
    if (!m_current) {
        errno = EBADF;
        return {};
    }
    size_t common = CommonDepth(rel);
    // Far up a deep way: from the base again costs fewer steps.
    if (m_ends.size() - common > common) {
        Restart();
        common = 0;
    }
    if (!GoUpTo(common)) {
        Restart();
        if (!m_current) return {};
        common = 0;
    }
    for (size_t at = common == 0 ? 0 : m_ends[common - 1]; at < rel.size();) {
        while (at < rel.size() && rel[at] == '/') ++at;
        if (at >= rel.size()) break;
        const size_t end = std::min(rel.find('/', at), rel.size());
        const std::string name(rel.substr(at, end - at));
        at = end;
        if (name == "." || name == "..") {
            errno = EINVAL;
            return {};
        }
        UniqueFd next = OpenFolderAt(m_current.Get(), name, create);
        std::pair<dev_t, ino_t> id{};
        if (!next || !IdOf(next.Get(), id)) return {};
        m_current = std::move(next);
        if (!m_path.empty()) m_path += '/';
        m_path += name;
        m_ends.push_back(m_path.size());
        m_ids.push_back(id);
    }
    return Duplicate(m_current.Get());
}

UniqueFd OpenFolderAt(int dirfd, const std::string& name, bool create) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::openat(dirfd, name.c_str(), kFlags));
    // Made only when missing: nearly every folder is there already.
    if (!fd && create && errno == ENOENT) {
        if (::mkdirat(dirfd, name.c_str(), 0777) != 0 && errno != EEXIST) return UniqueFd();
        fd.Reset(::openat(dirfd, name.c_str(), kFlags));
    }
    if (!fd && errno == ENOTDIR) {
        // Tell a link (refused) from a file in the way (no such folder).
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
        else errno = ENOTDIR;
    }
    return fd;
}

UniqueFd OpenFolderPathAt(int dirfd, std::string_view rel, bool create) {
    // In one step where the system can; a folder to make, or a system
    // without that step, takes the walk below.
    if (rel.size() < PATH_MAX && !HasParentStep(rel)) {
        UniqueFd fd(OpenWithoutLinks(dirfd, rel.empty() ? std::string(".") : std::string(rel)));
        if (fd) return fd;
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR || error == EACCES || (error == ENOENT && !create)) {
            errno = error;
            return fd;
        }
    }
    UniqueFd at(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    size_t pos = 0;
    while (at && pos < rel.size()) {
        const size_t slash = rel.find('/', pos);
        const size_t end = slash == std::string_view::npos ? rel.size() : slash;
        const std::string name(rel.substr(pos, end - pos));
        pos = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            errno = EINVAL;
            return UniqueFd();
        }
        at = OpenFolderAt(at.Get(), name, create);
    }
    return at;
}

namespace {

// Opens a regular file inside dirfd without following a link and without
// blocking on a FIFO; the descriptor stays non-blocking.
UniqueFd OpenNonBlocking(int dirfd, const std::string& name, bool keepAccessTime) {
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueFd fd(::openat(dirfd, name.c_str(), kFlags | (keepAccessTime ? O_NOATIME : 0)));
    // Only the owner may keep the access time.
    if (!fd && keepAccessTime && errno == EPERM) fd.Reset(::openat(dirfd, name.c_str(), kFlags));
    return fd;
}

UniqueFd OpenRegularNonBlocking(int dirfd, const std::string& name, bool keepAccessTime, struct stat* stOut,
                                bool* notRegular) {
    if (notRegular) *notRegular = false;
    UniqueFd fd = OpenNonBlocking(dirfd, name, keepAccessTime);
    if (!fd) {
        // A link is no regular file either.
        if (errno == ELOOP && notRegular) *notRegular = true;
        return fd;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return UniqueFd();
    if (!S_ISREG(st.st_mode)) {
        if (notRegular) *notRegular = true;
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return UniqueFd();
    }
    if (stOut) *stOut = st;
    return fd;
}

}  // namespace

UniqueFd OpenRegularFileAt(int dirfd, const std::string& name, struct stat* stOut, bool* notRegular) {
    UniqueFd fd = OpenRegularNonBlocking(dirfd, name, false, stOut, notRegular);
    // O_NONBLOCK is the only status flag the open set that F_SETFL changes.
    if (fd) ::fcntl(fd.Get(), F_SETFL, 0);
    return fd;
}

UniqueFd OpenForPeekAt(int dirfd, const std::string& name, bool* notRegular) {
    return OpenRegularNonBlocking(dirfd, name, true, nullptr, notRegular);
}

UniqueFd OpenSeenFileForPeekAt(int dirfd, const std::string& name) { return OpenNonBlocking(dirfd, name, true); }

bool SameFileContent(const struct stat& before, const std::string& path) {
    struct stat now {};
    if (platform::StatPath(path, &now, true) != 0) return false;
    const auto same = [](const struct timespec& a, const struct timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return now.st_dev == before.st_dev && now.st_ino == before.st_ino && now.st_size == before.st_size &&
           same(now.st_mtim, before.st_mtim) && same(now.st_ctim, before.st_ctim);
}

bool WriteAll(int fd, const void* bytes, size_t count) {
    const char* p = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t w = ::write(fd, p, count);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) return false;
        p += w;
        count -= static_cast<size_t>(w);
    }
    return true;
}

namespace {

// Reads until count bytes are in or readSome gives 0; -1 on a failed read.
template <typename ReadSome>
ssize_t ReadUntilFull(void* buffer, size_t count, ReadSome readSome) {
    char* p = static_cast<char*>(buffer);
    size_t got = 0;
    while (got < count) {
        const ssize_t r = readSome(p + got, count - got, got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

ssize_t ReadFully(int fd, void* buffer, size_t count) {
    return ReadUntilFull(buffer, count, [fd](char* at, size_t n, size_t) { return ::read(fd, at, n); });
}

ssize_t ReadFullyAt(int fd, void* buffer, size_t count, off_t offset) {
    return ReadUntilFull(buffer, count, [fd, offset](char* at, size_t n, size_t got) {
        return ::pread(fd, at, n, offset + static_cast<off_t>(got));
    });
}

std::string MakeTempFileName(std::string_view finalName) {
    const std::string_view part = ShortenName(finalName, kNameMax - kTempOverhead);
    if (part.empty()) return {};
    return "." + RandomTag() + "." + std::string(part) + std::string(kTempEnding);
}

UniqueFd CreateTempFileAt(int dirfd, std::string_view finalName, std::string& tempName) {
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        tempName = MakeTempFileName(finalName);
        if (tempName.empty()) {
            errno = EINVAL;
            return UniqueFd();
        }
        UniqueFd fd = CreateFileAt(dirfd, tempName);
        if (fd || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return UniqueFd();
}

UniqueFd CreateFileAt(int dirfd, const std::string& name) {
    // Owner only: the caller gives the finished file its mode.
    return UniqueFd(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

bool IsTempFileName(std::string_view name) {
    if (name.size() <= kTempOverhead || name[0] != '.' || name[1 + kTagDigits] != '.') return false;
    for (size_t i = 1; i <= kTagDigits; ++i)
        if (!IsLowerHexDigit(name[i])) return false;
    return name.substr(name.size() - kTempEnding.size()) == kTempEnding;
}

bool WriteFileAtomicAt(int dirfd, const std::string& name, const void* bytes, size_t count, mode_t mode,
                       TempRecord* record, bool named, bool flush) {
    PendingFile file;
    if (!file.Create(dirfd, name, record, named)) return false;
    // A FAT volume refuses most modes; the file is no worse for it.
    (void)::fchmod(file.Fd(), mode & 0777);
    const bool ok = WriteAll(file.Fd(), bytes, count) && (!flush || ::fsync(file.Fd()) == 0) && file.Commit();
    if (!ok) {
        const int saved = errno;
        file.Discard();
        errno = saved;
    }
    return ok;
}

bool ListNamesAt(int dirfd, std::vector<std::string>& names) {
    names.clear();
    const int listfd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listfd < 0) return false;
    DIR* d = ::fdopendir(listfd);
    if (!d) {
        ::close(listfd);
        return false;
    }
    errno = 0;
    bool ok = true;
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (!e) {
            ok = errno == 0;
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return ok;
}

bool TreeVisitor::Enter(int, const std::string&, const struct stat&) { return true; }
bool TreeVisitor::Leave(int, const std::string&, const std::string&, bool all) { return all; }

namespace {

// One folder of a walk: who it is (to check the way back up), what is in it.
struct WalkLevel {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;   // in its parent
    std::string where;  // for log lines
    std::vector<std::string> names;
    size_t next = 0;
    bool all = true;
};

}  // namespace

UniqueFd OpenParentChecked(int fd, dev_t dev, ino_t ino) {
    UniqueFd parent(::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!parent || ::fstat(parent.Get(), &st) != 0) return UniqueFd();
    if (st.st_dev != dev || st.st_ino != ino) {
        // Moved while we were below it: going on would act on another folder.
        errno = ESTALE;
        return UniqueFd();
    }
    return parent;
}

bool WalkTreeAt(int dirfd, const std::string& where, TreeVisitor& visitor) {
    struct stat st {};
    if (::fstat(dirfd, &st) != 0) return false;
    UniqueFd current(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!current) return false;
    std::vector<WalkLevel> stack(1);
    stack[0].dev = st.st_dev;
    stack[0].ino = st.st_ino;
    stack[0].where = where;
    if (!ListNamesAt(current.Get(), stack[0].names)) return false;
    for (;;) {
        WalkLevel& top = stack.back();
        if (top.next < top.names.size()) {
            const std::string name = top.names[top.next++];
            struct stat entry {};
            if (::fstatat(current.Get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) top.all = false;
                continue;
            }
            if (S_ISDIR(entry.st_mode) && visitor.Enter(current.Get(), name, entry)) {
                WalkLevel below;
                below.name = name;
                below.where = top.where + "/" + name;
                UniqueFd sub = OpenFolderAt(current.Get(), name, false);
                struct stat subSt {};
                if (!sub || ::fstat(sub.Get(), &subSt) != 0 || !ListNamesAt(sub.Get(), below.names)) {
                    top.all = false;
                    continue;
                }
                below.dev = subSt.st_dev;
                below.ino = subSt.st_ino;
                current = std::move(sub);
                stack.push_back(std::move(below));
                continue;
            }
            if (!visitor.Visit(current.Get(), name, entry, top.where)) top.all = false;
            continue;
        }
        if (stack.size() == 1) return top.all;
        const WalkLevel& up = stack[stack.size() - 2];
        UniqueFd parent = OpenParentChecked(current.Get(), up.dev, up.ino);
        if (!parent) return false;
        const WalkLevel done = std::move(stack.back());
        stack.pop_back();
        current = std::move(parent);
        if (!visitor.Leave(current.Get(), done.name, stack.back().where, done.all)) stack.back().all = false;
    }
}

namespace {

// Removes files and links, and each folder once it is empty.
class RemoveVisitor : public TreeVisitor {
public:
    bool Visit(int folderFd, const std::string& name, const struct stat& st, const std::string& where) override {
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            LogMessage(eLogWarning, "Skipped, not a regular file: %s/%s (%s)", where.c_str(), name.c_str(),
                       KindOf(st.st_mode));
            return false;
        }
        return ::unlinkat(folderFd, name.c_str(), 0) == 0 || errno == ENOENT;
    }
    bool Leave(int folderFd, const std::string& name, const std::string&, bool all) override {
        return all && (::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
    }
};

}  // namespace

bool RemoveEntryAt(int dirfd, const std::string& name, const std::string& where) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        UniqueFd sub = OpenFolderAt(dirfd, name, false);
        if (!sub) return false;
        const bool emptied = RemoveContentsAt(sub.Get(), where + "/" + name);
        sub.Reset();
        return emptied && (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
    }
    RemoveVisitor remover;
    return remover.Visit(dirfd, name, st, where);
}

bool RemoveContentsAt(int dirfd, const std::string& where) {
    RemoveVisitor remover;
    return WalkTreeAt(dirfd, where, remover);
}

}  // namespace localfs
