#include "platform/NamedMutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "platform/Format.h"
#include "platform/Token.h"

namespace platform {

struct CNamedMutex::Entry {
    std::string key;  // folder and encoded name
    int lockFd = -1;
    int presenceFd = -1;
    int handles = 0;
    bool claimed = false;  // a thread owns it or is taking the file lock
    std::thread::id owner;
    unsigned recursion = 0;
    std::condition_variable cv;
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxEncodedName = 200;

// The table lock is never held across a wait for a file lock: a name being
// opened is marked, and only threads opening that same name wait for it.
struct Table {
    std::mutex m;
    std::map<std::string, std::shared_ptr<CNamedMutex::Entry>> entries;
    std::set<std::string> opening;
    std::condition_variable opened;
};

void AfterForkInChild();

std::unique_ptr<Table>& TableSlot() {
    static std::unique_ptr<Table> table = [] {
        ::pthread_atfork(nullptr, nullptr, AfterForkInChild);
        return std::make_unique<Table>();
    }();
    return table;
}

// A child shares the parent's open lock files: were it to reuse them, a
// lock the parent holds would look like its own. The child starts with an
// empty table. The old table's lock may have been held by another parent
// thread at the fork, so it is never touched again (and not freed).
void AfterForkInChild() {
    std::unique_ptr<Table>& slot = TableSlot();
    for (auto& [key, entry] : slot->entries) {
        if (entry->lockFd >= 0) ::close(entry->lockFd);
        if (entry->presenceFd >= 0) ::close(entry->presenceFd);
        entry->lockFd = entry->presenceFd = -1;
    }
    (void)slot.release();
    slot = std::make_unique<Table>();
}

struct FolderOverrides {
    std::mutex m;
    std::string global, local;  // used as they are
    std::string run, lock;      // stand-ins for "/run" and "/run/lock"
};

FolderOverrides& Overrides() {
    static FolderOverrides o;
    return o;
}

enum class FolderKind {
    kGiven,        // a test's folder, used as it is
    kRootsOwn,     // root's: under a folder root made; both made and checked
    kRootsShared,  // root's shared folder seen by another account: only used
    kOwn,          // the process's own private folder: made and checked
};

struct FolderChoice {
    std::string path;
    bool shared = false;  // every account creates lock files in it
    FolderKind kind = FolderKind::kGiven;
};

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr char kParentName[] = "Quillmere";
constexpr char kSharedName[] = "global";

// A real folder (not a link) owned by root and open to all, sticky.
bool IsRootsSharedFolder(const std::string& parent, const std::string& folder) {
    struct stat p {}, f {};
    return ::lstat(parent.c_str(), &p) == 0 && S_ISDIR(p.st_mode) && p.st_uid == 0 && (p.st_mode & 022) == 0 &&
           ::lstat(folder.c_str(), &f) == 0 && S_ISDIR(f.st_mode) && f.st_uid == 0 && (f.st_mode & 07777) == 01777;
}

// $XDG_RUNTIME_DIR when it is a real folder of ours that nobody else may
// write to; empty otherwise.
std::string RuntimeFolder() {
    const char* env = std::getenv("XDG_RUNTIME_DIR");
    if (!env || env[0] != '/') return {};
    struct stat st {};
    if (::lstat(env, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        return {};
    }
    return env;
}

// Root keeps both folders under "/run/Quillmere", which only root can make:
// no other account can take them over. Another account meets root's
// shared folder there when root made it; without it, its "Global\" names
// stay among its own processes. Its own names go to $XDG_RUNTIME_DIR, else
// to a per-uid folder that must be its own.
FolderChoice FolderFor(bool global) {
    std::string run, lock;
    {
        FolderOverrides& o = Overrides();
        std::lock_guard<std::mutex> guard(o.m);
        const std::string& p = global ? o.global : o.local;
        if (!p.empty()) return {p, global, FolderKind::kGiven};
        run = o.run;
        lock = o.lock;
    }
    if (run.empty()) run = IsDirectory("/run") ? "/run" : "/tmp";
    if (lock.empty()) lock = IsDirectory("/run/lock") ? "/run/lock" : "/tmp";
    const std::string parent = run + "/" + kParentName;
    const unsigned uid = ::geteuid();
    if (uid == 0) {
        return {parent + "/" + (global ? std::string(kSharedName) : StrFormat("local-%u", uid)), global,
                FolderKind::kRootsOwn};
    }
    if (global && IsRootsSharedFolder(parent, parent + "/" + kSharedName)) {
        return {parent + "/" + kSharedName, true, FolderKind::kRootsShared};
    }
    const std::string runtime = RuntimeFolder();
    if (!runtime.empty()) return {runtime + "/" + kParentName, false, FolderKind::kOwn};
    return {StrFormat("%s/Quillmere-%u", lock.c_str(), uid), false, FolderKind::kOwn};
}

std::string GetParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

uint64_t Fnv1a64(std::string_view bytes) {
    uint64_t h = 14695981039346656037ull;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

// "Global\" and "Local\" pick the folder; the rest keeps letters, digits
// and "-_.{}" and turns every other byte into %XX. A leading "." is
// encoded too, so the result is never ".", ".." or a hidden file, and it
// never holds "/".
bool EncodeName(std::string_view name, bool& global, std::string& encoded, int& error) {
    global = false;
    if (name.starts_with("Global\\")) {
        global = true;
        name.remove_prefix(7);
    } else if (name.starts_with("Local\\")) {
        name.remove_prefix(6);
    }
    encoded.clear();
    if (name.empty()) {
        error = EINVAL;
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '{' || c == '}' || (c == '.' && i > 0);
        if (keep) {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded += StrFormat("%%%02X", c);
        }
    }
    if (encoded.size() > kMaxEncodedName) {
        // A prefix and a hash of the whole name: two long names that meet in
        // one lock file only exclude each other needlessly. "~" is never
        // produced by the encoding, so no short name meets a long one.
        size_t cut = kMaxEncodedName - 1 - 16;
        const size_t escape = encoded.rfind('%', cut - 1);
        if (escape != std::string::npos && escape + 3 > cut) cut = escape;  // keep escapes whole
        encoded.resize(cut);
        encoded += StrFormat("~%016llX", static_cast<unsigned long long>(Fnv1a64(name)));
    }
    return true;
}

// Opens (making it when missing, with mode) a folder at dirfd that must be
// a real folder owned by owner; one of ours gets its mode back when the
// creation's umask (or anyone) changed it.
int OpenCheckedFolder(int dirfd, const std::string& path, mode_t mode, bool make, uid_t owner, int& error) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dirfd, path.c_str(), flags);
    if (fd < 0 && errno == ENOENT && make) {
        if (::mkdirat(dirfd, path.c_str(), mode) != 0 && errno != EEXIST) {
            error = errno;
            return -1;
        }
        fd = ::openat(dirfd, path.c_str(), flags);
    }
    if (fd < 0) {
        error = errno == ELOOP || errno == ENOTDIR ? EPERM : errno;
        return -1;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner;
    if (ok && owner == ::geteuid() && (st.st_mode & 07777) != mode) ok = ::fchmod(fd, mode) == 0;
    if (ok && owner != ::geteuid()) ok = (st.st_mode & 07777) == mode;
    if (!ok) {
        ::close(fd);
        error = EPERM;
        return -1;
    }
    return fd;
}

int OpenFolder(const FolderChoice& folder, int& error) {
    switch (folder.kind) {
        case FolderKind::kGiven: {
            const int fd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) error = errno;
            return fd;
        }
        case FolderKind::kRootsOwn: {
            // The parent lies in a folder only root may write to; it and the
            // folder are checked through descriptors, so nothing swapped in
            // between is used.
            const std::string parent = GetParentOf(folder.path);
            const int parentFd = OpenCheckedFolder(AT_FDCWD, parent, 0755, true, 0, error);
            if (parentFd < 0) return -1;
            const std::string name = folder.path.substr(parent.size() + 1);
            const int fd = OpenCheckedFolder(parentFd, name, folder.shared ? 01777 : 0700, true, 0, error);
            ::close(parentFd);
            return fd;
        }
        case FolderKind::kRootsShared:
            return OpenCheckedFolder(AT_FDCWD, folder.path, 01777, false, 0, error);
        case FolderKind::kOwn:
            return OpenCheckedFolder(AT_FDCWD, folder.path, 0700, true, ::geteuid(), error);
    }
    error = EINVAL;
    return -1;
}

// Opens a lock file, creating it when asked and missing. An existing file
// is opened without O_CREAT, which a sticky shared folder allows for files
// of other accounts; anything but a regular file is refused.
int OpenLockFile(int dirfd, const std::string& name, mode_t mode, bool create, int& error) {
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    for (int attempt = 0; attempt < 16; ++attempt) {
        int fd = ::openat(dirfd, name.c_str(), flags);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                ::close(fd);
                error = EINVAL;
                return -1;
            }
            return fd;
        }
        if (errno != ENOENT || !create) {
            error = errno;
            return -1;
        }
        fd = ::openat(dirfd, name.c_str(), flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
            ::fchmod(fd, mode);
            return fd;
        }
        if (errno != EEXIST) {
            error = errno;
            return -1;
        }
    }
    error = EAGAIN;
    return -1;
}

bool FlockRetrying(int fd, int op) {
    while (::flock(fd, op) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

MutexWait FlockUntil(int fd, bool infinite, Clock::time_point deadline) {
    if (infinite) return FlockRetrying(fd, LOCK_EX) ? MutexWait::kOwned : MutexWait::kFailed;
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return MutexWait::kOwned;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return MutexWait::kFailed;
        const auto now = Clock::now();
        if (now >= deadline) return MutexWait::kTimeout;
        std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
        step = std::min(step * 2, std::chrono::milliseconds(20));
    }
}

std::unique_ptr<CNamedMutex> Fail(int* error, int code) {
    if (error) *error = code;
    return nullptr;
}

}  // namespace

// Makes handles for Create and Open (the constructor is private).
struct NamedMutexFactory {
    static std::unique_ptr<CNamedMutex> Make(std::shared_ptr<CNamedMutex::Entry> entry) {
        return std::unique_ptr<CNamedMutex>(new CNamedMutex(std::move(entry)));
    }
};

namespace {

struct OpenedFiles {
    int lockFd = -1;
    int presenceFd = -1;
    bool existed = false;
};

// Opens a name's two lock files, or tells why not. Called without the
// table lock: the guard may be held by another process for long.
bool OpenLockFiles(const FolderChoice& folder, const std::string& encoded, bool create, mode_t mode,
                   OpenedFiles& out, int& code) {
    const int dirfd = OpenFolder(folder, code);
    if (dirfd < 0) return false;
    // The guard makes "does a handle exist, else make one" one step across
    // processes; it is held only for that.
    const int guard = OpenLockFile(dirfd, ".guard", folder.shared ? 0666 : 0600, true, code);
    if (guard < 0 || !FlockRetrying(guard, LOCK_EX)) {
        if (guard >= 0) {
            code = errno;
            ::close(guard);
        }
        ::close(dirfd);
        return false;
    }
    int presence = OpenLockFile(dirfd, encoded + ".open", mode, create, code);
    bool exists = false;
    if (presence >= 0 && ::flock(presence, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            exists = true;
        } else {
            code = errno;
            ::close(presence);
            presence = -1;
        }
    }
    if (presence >= 0 && !create && !exists) {
        ::close(presence);
        presence = -1;
        code = ENOENT;
    }
    // Everyone tests existence under the guard, so turning the test's
    // exclusive lock into the shared one leaves no gap another could use.
    if (presence >= 0 && !FlockRetrying(presence, LOCK_SH)) {
        code = errno;
        ::close(presence);
        presence = -1;
    }
    ::close(guard);
    if (presence < 0) {
        ::close(dirfd);
        return false;
    }
    const int lockFd = OpenLockFile(dirfd, encoded + ".lock", mode, true, code);
    ::close(dirfd);
    if (lockFd < 0) {
        ::close(presence);
        return false;
    }
    out.lockFd = lockFd;
    out.presenceFd = presence;
    out.existed = exists;
    return true;
}

std::unique_ptr<CNamedMutex> Acquire(std::string_view name, bool create, bool everyone, bool* alreadyExisted,
                                     int* error) {
    if (alreadyExisted) *alreadyExisted = false;
    if (error) *error = 0;
    bool global = false;
    std::string encoded;
    int code = 0;
    if (!EncodeName(name, global, encoded, code)) return Fail(error, code);
    const FolderChoice folder = FolderFor(global);
    const std::string key = folder.path + "/" + encoded;

    // Lock files belong to the engine, not to a user the thread stands for.
    CScopedSelfIdentity self;
    Table& table = *TableSlot();
    std::unique_lock<std::mutex> lock(table.m);
    for (;;) {
        auto it = table.entries.find(key);
        if (it != table.entries.end()) {
            ++it->second->handles;
            if (alreadyExisted) *alreadyExisted = true;
            return NamedMutexFactory::Make(it->second);
        }
        if (table.opening.insert(key).second) break;
        table.opened.wait(lock);
    }
    lock.unlock();
    OpenedFiles files;
    const bool opened = OpenLockFiles(folder, encoded, create, everyone ? 0666 : 0600, files, code);
    lock.lock();
    table.opening.erase(key);
    table.opened.notify_all();
    if (!opened) return Fail(error, code);
    auto entry = std::make_shared<CNamedMutex::Entry>();
    entry->key = key;
    entry->lockFd = files.lockFd;
    entry->presenceFd = files.presenceFd;
    entry->handles = 1;
    table.entries.emplace(key, entry);
    if (alreadyExisted) *alreadyExisted = files.existed;
    return NamedMutexFactory::Make(std::move(entry));
}

}  // namespace

std::unique_ptr<CNamedMutex> CNamedMutex::Create(std::string_view name, bool everyone, bool* alreadyExisted,
                                                 int* error) {
    return Acquire(name, true, everyone, alreadyExisted, error);
}

std::unique_ptr<CNamedMutex> CNamedMutex::Open(std::string_view name, int* error) {
    return Acquire(name, false, false, nullptr, error);
}

CNamedMutex::~CNamedMutex() {
    Table& table = *TableSlot();
    std::lock_guard<std::mutex> lock(table.m);
    Entry& e = *m_entry;
    if (e.claimed && e.owner == std::this_thread::get_id() && e.recursion > 0 && m_held > 0) {
        e.recursion -= std::min(m_held, e.recursion);
        if (e.recursion == 0) {
            if (e.lockFd >= 0) ::flock(e.lockFd, LOCK_UN);
            e.claimed = false;
            e.owner = std::thread::id();
            e.cv.notify_all();
        }
    }
    if (--e.handles > 0) return;
    if (e.lockFd >= 0) ::close(e.lockFd);
    if (e.presenceFd >= 0) ::close(e.presenceFd);
    e.lockFd = e.presenceFd = -1;
    auto it = table.entries.find(e.key);
    if (it != table.entries.end() && it->second == m_entry) table.entries.erase(it);
}

MutexWait CNamedMutex::Wait(uint32_t timeoutMs) {
    const bool infinite = timeoutMs == kInfinite;
    const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);
    const std::thread::id me = std::this_thread::get_id();
    Table& table = *TableSlot();
    std::unique_lock<std::mutex> lock(table.m);
    Entry& e = *m_entry;
    if (e.claimed && e.owner == me) {
        ++e.recursion;
        ++m_held;
        return MutexWait::kOwned;
    }
    while (e.claimed) {
        if (infinite) {
            e.cv.wait(lock);
        } else if (e.cv.wait_until(lock, deadline) == std::cv_status::timeout && e.claimed) {
            return MutexWait::kTimeout;
        }
    }
    e.claimed = true;
    e.owner = me;
    const int fd = e.lockFd;
    lock.unlock();
    const MutexWait result = FlockUntil(fd, infinite, deadline);
    lock.lock();
    if (result != MutexWait::kOwned) {
        e.claimed = false;
        e.owner = std::thread::id();
        e.cv.notify_all();
        return result;
    }
    e.recursion = 1;
    ++m_held;
    return MutexWait::kOwned;
}

bool CNamedMutex::Release() {
    Table& table = *TableSlot();
    std::lock_guard<std::mutex> lock(table.m);
    Entry& e = *m_entry;
    if (!e.claimed || e.owner != std::this_thread::get_id() || e.recursion == 0) return false;
    if (m_held > 0) --m_held;
    if (--e.recursion > 0) return true;
    if (e.lockFd >= 0) ::flock(e.lockFd, LOCK_UN);
    e.claimed = false;
    e.owner = std::thread::id();
    e.cv.notify_all();
    return true;
}

std::string NamedMutexLockPath(std::string_view name) {
    bool global = false;
    std::string encoded;
    int code = 0;
    if (!EncodeName(name, global, encoded, code)) return {};
    return FolderFor(global).path + "/" + encoded + ".lock";
}

void SetNamedMutexFoldersForTesting(const std::string& globalFolder, const std::string& localFolder) {
    FolderOverrides& o = Overrides();
    std::lock_guard<std::mutex> lock(o.m);
    o.global = globalFolder;
    o.local = localFolder;
}

void SetNamedMutexSystemFoldersForTesting(const std::string& runFolder, const std::string& lockFolder) {
    FolderOverrides& o = Overrides();
    std::lock_guard<std::mutex> lock(o.m);
    o.run = runFolder;
    o.lock = lockFolder;
}

}  // namespace platform
