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

struct Table {
    std::mutex m;
    std::map<std::string, std::shared_ptr<CNamedMutex::Entry>> entries;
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
    std::string global, local;
    bool checked = false;
};

FolderOverrides& Overrides() {
    static FolderOverrides o;
    return o;
}

struct FolderChoice {
    std::string path;
    bool shared = false;     // every account creates lock files in it
    bool isDefault = true;   // ours to create and check
};

bool IsDirectory(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

FolderChoice FolderFor(bool global) {
    {
        FolderOverrides& o = Overrides();
        std::lock_guard<std::mutex> lock(o.m);
        const std::string& p = global ? o.global : o.local;
        if (!p.empty()) return {p, global, o.checked};
    }
    const bool runLock = IsDirectory("/run/lock");
    if (global) return {runLock ? "/run/lock/Quillmere" : "/tmp/Quillmere-locks", true, true};
    // The user's folder follows from the uid alone: two processes of one
    // user must meet whatever their environments say.
    const unsigned uid = ::geteuid();
    return {StrFormat(runLock ? "/run/lock/Quillmere-%u" : "/tmp/Quillmere-locks-%u", uid), false, true};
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

int OpenFolder(const FolderChoice& folder, int& error) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(folder.path.c_str(), flags);
    if (fd < 0 && errno == ENOENT && folder.isDefault) {
        if (::mkdir(folder.path.c_str(), folder.shared ? 01777 : 0700) != 0 && errno != EEXIST) {
            error = errno;
            return -1;
        }
        fd = ::open(folder.path.c_str(), flags);
    }
    if (fd < 0) {
        error = errno;
        return -1;
    }
    if (!folder.isDefault) return fd;
    // A default folder lies in a place every account may write to, so it must
    // be a real folder of ours (the shared one: ours or root's), which then
    // gets the mode the creation's umask may have taken away. The shared one
    // is also taken from any owner when it is sticky and open to all: the
    // worst its owner can do is break the exclusion, and refusing it would
    // break the exclusion too, until the next boot.
    struct stat st {};
    const uid_t me = ::geteuid();
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    const bool mine = ok && st.st_uid == me;
    if (ok && !mine) ok = folder.shared && (st.st_uid == 0 || (st.st_mode & 07777) == 01777);
    if (ok && mine) {
        const mode_t want = folder.shared ? 01777 : 0700;
        if ((st.st_mode & 07777) != want) ok = ::fchmod(fd, want) == 0;
    }
    if (!ok) {
        ::close(fd);
        error = EPERM;
        return -1;
    }
    return fd;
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
    auto it = table.entries.find(key);
    if (it != table.entries.end()) {
        ++it->second->handles;
        if (alreadyExisted) *alreadyExisted = true;
        return NamedMutexFactory::Make(it->second);
    }

    const int dirfd = OpenFolder(folder, code);
    if (dirfd < 0) return Fail(error, code);
    const mode_t mode = everyone ? 0666 : 0600;
    // The guard makes "does a handle exist, else make one" one step across
    // processes; it is held only for that.
    const int guard = OpenLockFile(dirfd, ".guard", folder.shared ? 0666 : 0600, true, code);
    if (guard < 0 || !FlockRetrying(guard, LOCK_EX)) {
        if (guard >= 0) {
            code = errno;
            ::close(guard);
        }
        ::close(dirfd);
        return Fail(error, code);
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
        return Fail(error, code);
    }
    const int lockFd = OpenLockFile(dirfd, encoded + ".lock", mode, true, code);
    ::close(dirfd);
    if (lockFd < 0) {
        ::close(presence);
        return Fail(error, code);
    }
    auto entry = std::make_shared<CNamedMutex::Entry>();
    entry->key = key;
    entry->lockFd = lockFd;
    entry->presenceFd = presence;
    entry->handles = 1;
    table.entries.emplace(key, entry);
    if (alreadyExisted) *alreadyExisted = exists;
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

void SetNamedMutexFoldersForTesting(const std::string& globalFolder, const std::string& localFolder,
                                    bool checkLikeDefaults) {
    FolderOverrides& o = Overrides();
    std::lock_guard<std::mutex> lock(o.m);
    o.global = globalFolder;
    o.local = localFolder;
    o.checked = checkLikeDefaults;
}

}  // namespace platform
