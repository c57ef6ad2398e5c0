#include "engines/cache/LmdbStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/Log.h"
#include "core/Utils.h"
#include "engines/cache/FileDigest.h"

namespace {

// Stored values carry a tag: 'V' then the value for a key LMDB can hold
// itself; 'L', the key's length (4 bytes, little-endian), the key and the
// value for a longer key, which is stored under 0xFF and the hex SHA-256 of
// the key (0xFF never occurs in UTF-8, so no path key looks like one).
constexpr char kTagPlain = 'V';
constexpr char kTagLong = 'L';
constexpr size_t kMaxLmdbKey = 511;
constexpr size_t kMaxMapSize = size_t{1} << 40;

// Offsets in an LMDB meta page (64-bit build).
constexpr size_t kPageFlagsOffset = 10;
constexpr uint16_t kMetaPageFlag = 0x08;
constexpr size_t kMagicOffset = 16;
constexpr size_t kVersionOffset = 20;
constexpr size_t kPageSizeOffset = 40;
constexpr size_t kLastPageOffset = 136;
constexpr size_t kTxnIdOffset = 144;
constexpr size_t kMetaSize = 152;
constexpr uint32_t kLmdbMagic = 0xBEEFC0DE;
constexpr uint32_t kLmdbDataVersion = 1;

std::mutex& RegistryMutex() {
    static std::mutex m;
    return m;
}
// The data files open in this process: LMDB must never open one twice.
std::set<std::pair<dev_t, ino_t>>& OpenFiles() {
    static std::set<std::pair<dev_t, ino_t>> files;
    return files;
}

std::string UpperKey(const std::string& key) {
    std::string out = key;
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string LmdbKey(const std::string& upper) {
    if (upper.size() <= kMaxLmdbKey) return upper;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(upper.data(), upper.size(), digest, &n, EVP_sha256(), nullptr);
    std::string out(1, '\xFF');
    static const char* hex = "0123456789abcdef";
    for (unsigned i = 0; i < n; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string Encode(const std::string& upper, const std::string& value) {
    std::string out;
    if (upper.size() <= kMaxLmdbKey) {
        out.reserve(value.size() + 1);
        out += kTagPlain;
    } else {
        const auto n = static_cast<uint32_t>(upper.size());
        out.reserve(5 + upper.size() + value.size());
        out += kTagLong;
        for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
        out += upper;
    }
    out += value;
    return out;
}

// Splits stored bytes into the full key and the value; false when they are
// not a record of this store.
bool Decode(std::string_view lmdbKey, std::string_view stored, std::string& key, std::string_view& value) {
    if (stored.empty()) return false;
    if (stored[0] == kTagPlain) {
        key.assign(lmdbKey);
        value = stored.substr(1);
        return true;
    }
    if (stored[0] != kTagLong || stored.size() < 5) return false;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(stored[1 + i])) << (8 * i);
    if (n <= kMaxLmdbKey || stored.size() - 5 < n) return false;
    key.assign(stored.substr(5, n));
    value = stored.substr(5 + n);
    return true;
}

int FromMdb(int rc) {
    switch (rc) {
        case MDB_SUCCESS: return eKvOK;
        case MDB_NOTFOUND: return eKvNotFound;
        case ENOMEM: return eKvNoMemory;
        case MDB_MAP_FULL:
        case MDB_READERS_FULL:
        case MDB_TXN_FULL:
        case MDB_CURSOR_FULL: return eKvLimit;
        case MDB_INVALID:
        case MDB_CORRUPTED:
        case MDB_PAGE_NOTFOUND:
        case MDB_VERSION_MISMATCH:
        case MDB_BAD_TXN:
        case MDB_BAD_VALSIZE: return eKvInvalidFormat;
        case EACCES:
        case EPERM:
        case EROFS: return eKvPermission;
        case ENOENT:
        case ENOTDIR: return eKvCannotOpen;
        default: return eKvIOError;
    }
}

uint64_t ReadLE(const unsigned char* p, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// Checks both meta pages and that the file holds every page they name, so
// that a file cut short is refused before LMDB maps it (a read past the end
// of a mapped file kills the process).
bool IsSoundDataFile(int fd, off_t size) {
    unsigned char meta[2][kMetaSize];
    if (size < static_cast<off_t>(kMetaSize) || ::pread(fd, meta[0], kMetaSize, 0) != static_cast<ssize_t>(kMetaSize))
        return false;
    const uint64_t pageSize = ReadLE(meta[0] + kPageSizeOffset, 4);
    if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) return false;
    if (size < static_cast<off_t>(2 * pageSize) ||
        ::pread(fd, meta[1], kMetaSize, static_cast<off_t>(pageSize)) != static_cast<ssize_t>(kMetaSize))
        return false;
    uint64_t lastPage = 0, txn = 0;
    for (int i = 0; i < 2; ++i) {
        if (!(ReadLE(meta[i] + kPageFlagsOffset, 2) & kMetaPageFlag) ||
            ReadLE(meta[i] + kMagicOffset, 4) != kLmdbMagic || ReadLE(meta[i] + kVersionOffset, 4) != kLmdbDataVersion)
            return false;
        const uint64_t t = ReadLE(meta[i] + kTxnIdOffset, 8);
        if (i == 0 || t > txn) {
            txn = t;
            lastPage = ReadLE(meta[i] + kLastPageOffset, 8);
        }
    }
    if (lastPage < 1 || lastPage >= (uint64_t{1} << 40) / pageSize) return false;
    return static_cast<uint64_t>(size) >= (lastPage + 1) * pageSize;
}

// A read transaction that ends with its scope.
class ReadTxn {
public:
    explicit ReadTxn(MDB_env* env) { m_rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &m_txn); }
    ~ReadTxn() {
        if (m_txn) mdb_txn_abort(m_txn);
    }
    ReadTxn(const ReadTxn&) = delete;
    ReadTxn& operator=(const ReadTxn&) = delete;
    int rc() const { return m_rc; }
    MDB_txn* get() const { return m_txn; }

private:
    MDB_txn* m_txn = nullptr;
    int m_rc;
};

class Cursor {
public:
    Cursor(MDB_txn* txn, MDB_dbi dbi) { m_rc = mdb_cursor_open(txn, dbi, &m_cursor); }
    ~Cursor() {
        if (m_cursor) mdb_cursor_close(m_cursor);
    }
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    int rc() const { return m_rc; }
    MDB_cursor* get() const { return m_cursor; }

private:
    MDB_cursor* m_cursor = nullptr;
    int m_rc;
};

std::string_view View(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

}  // namespace

CLmdbStore::CLmdbStore(size_t initialMapSize) : m_mapSize(initialMapSize) {}

CLmdbStore::~CLmdbStore() { Close(); }

std::string CLmdbStore::ErrorText(int code) {
    switch (code) {
        case 0: return "Not an error";
        case -1: return "Out of memory";
        case -2: return "IO error";
        case -3: return "Empty field";
        case -4: return "Locked operation";
        case -5: return "Out of range value";
        case -6: return "Item not found";
        case -7: return "Limit reached";
        case -8: return "Need more input";
        case -9: return "Invalid parameter";
        case -10: return "User callback request an operation abort";
        case -11: return "Item exists";
        case -12: return "Syntax error";
        case -13: return "Unknown error";
        case -14: return "Busy operation";
        case -15: return "Stack or buffer overflow";
        case -16: return "Operation will block";
        case -17: return "Operation not implemented";
        case -18: return "End of input";
        case -19: return "Permission error";
        case -20: return "No-op";
        case -21: return "Invalid format";
        case -22: return "Not an error";
        case -23: return "System call return an error";
        case -24: return "Corrupted pointer";
        case -25: return "Not an error: Operation in progress";
        case -26: return "No match";
        case -27: return "Operation reset";
        case -28: return "Not an error";
        case -29: return "Buffer too short";
        case -30: return "Path error";
        case -31: return "Timeout";
        case -32: return "Too big for processing";
        case -33: return "Retry your call";
        case -63: return "Ignore";
        default: return {};
    }
}

bool CLmdbStore::CheckError(int code) {
    if (code == eKvOK || code == eKvNotFound) return false;
    LogMessage(eLogError, "Error occurred in unqlite: %s.", ErrorText(code).c_str());
    if (code != eKvNoMemory && code != eKvIOError) return false;
    LogMessage(eLogError, "Fatal error occurred in unqlite: %d. Rollback will be performed!", code);
    if (m_open) Rollback();
    return true;
}

// --- opening and closing ---------------------------------------------------

bool CLmdbStore::Open(const std::string& path, bool create) {
    CCritSecLock guard(m_cs);
    const int code = m_open ? eKvLocked : OpenFile(path, create);
    m_lastOpenError = code;
    CheckError(code);
    return code == eKvOK;
}

int CLmdbStore::OpenFile(const std::string& path, bool create) {
    std::lock_guard<std::mutex> registry(RegistryMutex());
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return eKvCannotOpen;
    if (!exists && !create) return eKvCannotOpen;
    if (exists && OpenFiles().count({st.st_dev, st.st_ino})) return eKvLocked;
    const bool isNew = !exists || (create && st.st_size == 0);
    if (!isNew) {
        // LMDB trusts its file: a damaged page can crash or hang the process
        // once mapped. A file whose bytes are not those its last commit left
        // is refused before LMDB sees it, and so is one without a digest:
        // nothing tells it sound (the digest may have been lost with the
        // damage), and its owner starts afresh from the service.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) return FromMdb(errno);
        const bool sound = CheckFileDigest(fd, path) == eDigestCheck::kMatches && IsSoundDataFile(fd, st.st_size);
        ::close(fd);
        if (!sound) return eKvInvalidFormat;
    }

    MDB_env* raw = nullptr;
    int rc = mdb_env_create(&raw);
    if (rc != MDB_SUCCESS) return FromMdb(rc);
    m_env.reset(raw);
    rc = mdb_env_set_mapsize(raw, m_mapSize);
    if (rc == MDB_SUCCESS) rc = mdb_env_open(raw, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
    if (rc == MDB_SUCCESS) {
        ReadTxn txn(raw);
        rc = txn.rc();
        if (rc == MDB_SUCCESS) rc = mdb_dbi_open(txn.get(), nullptr, 0, &m_dbi);
    }
    MDB_envinfo info{};
    if (rc == MDB_SUCCESS && mdb_env_info(raw, &info) == MDB_SUCCESS) m_mapSize = info.me_mapsize;
    if (rc == MDB_SUCCESS && ::stat(path.c_str(), &st) != 0) rc = errno;
    if (rc != MDB_SUCCESS) {
        m_env.reset();
        return FromMdb(rc);
    }
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    m_open = true;
    if (exists && !Scan()) {
        // Nothing was written: LMDB changes a file only at a commit. The
        // file was never entered in the registry, whose lock this holds.
        ReleaseEnv();
        return eKvInvalidFormat;
    }
    m_path = path;
    // A new file holds the meta pages LMDB has just written.
    if (isNew) UpdateFileDigest(m_path);
    OpenFiles().insert({m_dev, m_ino});
    return eKvOK;
}

void CLmdbStore::Close() {
    CCritSecLock guard(m_cs);
    if (!m_open) return;
    Commit();
    CloseEnv();
}

void CLmdbStore::CloseEnv() {
    ReleaseEnv();
    std::lock_guard<std::mutex> registry(RegistryMutex());
    OpenFiles().erase({m_dev, m_ino});
}

void CLmdbStore::ReleaseEnv() {
    m_env.reset();
    m_open = false;
    m_pending.clear();
    m_enumerating = 0;
    m_commitAfterWalk = false;
}

// --- records -----------------------------------------------------------------

bool CLmdbStore::Store(const std::string& key, const std::string& value) {
    CCritSecLock guard(m_cs);
    int code = eKvOK;
    if (!m_open) code = eKvCorrupt;
    else if (key.empty()) code = eKvEmpty;
    if (code != eKvOK) {
        CheckError(code);
        return false;
    }
    const std::string upper = UpperKey(key);
    m_pending[LmdbKey(upper)] = Encode(upper, value);
    return true;
}

bool CLmdbStore::Delete(const std::string& key) {
    CCritSecLock guard(m_cs);
    int code = eKvOK;
    if (!m_open) code = eKvCorrupt;
    else if (key.empty()) code = eKvEmpty;
    const std::string upper = UpperKey(key);
    const std::string lmdbKey = code == eKvOK ? LmdbKey(upper) : std::string();
    if (code == eKvOK) {
        std::string stored, fullKey;
        std::string_view value;
        code = ReadStored(lmdbKey, stored);
        if (code == eKvOK && (!Decode(lmdbKey, stored, fullKey, value) || fullKey != upper)) code = eKvNotFound;
    }
    if (code != eKvOK) {
        CheckError(code);
        return false;
    }
    m_pending[lmdbKey] = std::nullopt;
    return true;
}

bool CLmdbStore::Fetch(const std::string& key, std::string& value) {
    CCritSecLock guard(m_cs);
    if (!m_open || key.empty()) return false;
    const std::string upper = UpperKey(key);
    const std::string lmdbKey = LmdbKey(upper);
    std::string stored, fullKey;
    std::string_view bytes;
    if (ReadStored(lmdbKey, stored) != eKvOK || !Decode(lmdbKey, stored, fullKey, bytes) || fullKey != upper)
        return false;
    value.assign(bytes.substr(0, bytes.find('\0')));
    return true;
}

int CLmdbStore::ReadStored(const std::string& lmdbKey, std::string& stored) {
    const auto p = m_pending.find(lmdbKey);
    if (p != m_pending.end()) {
        if (!p->second) return eKvNotFound;
        stored = *p->second;
        return eKvOK;
    }
    ReadTxn txn(m_env.get());
    if (txn.rc() != MDB_SUCCESS) return FromMdb(txn.rc());
    MDB_val k{lmdbKey.size(), const_cast<char*>(lmdbKey.data())}, v{};
    const int rc = mdb_get(txn.get(), m_dbi, &k, &v);
    if (rc != MDB_SUCCESS) return FromMdb(rc);
    stored.assign(View(v));
    return eKvOK;
}

bool CLmdbStore::Scan() {
    CCritSecLock guard(m_cs);
    if (!m_open) return false;
    ReadTxn txn(m_env.get());
    int rc = txn.rc();
    if (rc == MDB_SUCCESS) {
        Cursor cursor(txn.get(), m_dbi);
        rc = cursor.rc();
        MDB_val k{}, v{};
        std::string key;
        std::string_view value;
        for (MDB_cursor_op op = MDB_FIRST; rc == MDB_SUCCESS; op = MDB_NEXT) {
            rc = mdb_cursor_get(cursor.get(), &k, &v, op);
            if (rc == MDB_SUCCESS && !Decode(View(k), View(v), key, value)) rc = MDB_CORRUPTED;
        }
    }
    if (rc == MDB_NOTFOUND) return true;
    CheckError(FromMdb(rc));
    return false;
}

bool CLmdbStore::Enumerate(RecordHandler keyHandler, RecordHandler valueHandler, void* context) {
    if (!keyHandler || !valueHandler || !context) return false;
    CCritSecLock guard(m_cs);
    if (!m_open) return false;
    // The walk sees the pending writes as they were when it began.
    const auto pending = m_pending;
    ++m_enumerating;
    int rc;
    {
        ReadTxn txn(m_env.get());
        rc = txn.rc();
        if (rc == MDB_SUCCESS) {
            Cursor cursor(txn.get(), m_dbi);
            rc = cursor.rc();
            MDB_val k{}, v{};
            std::string key;
            std::string_view value;
            for (MDB_cursor_op op = MDB_FIRST; rc == MDB_SUCCESS; op = MDB_NEXT) {
                rc = mdb_cursor_get(cursor.get(), &k, &v, op);
                if (rc != MDB_SUCCESS || pending.count(std::string(View(k)))) continue;
                if (!Decode(View(k), View(v), key, value)) {
                    rc = MDB_CORRUPTED;
                    break;
                }
                keyHandler(key, context);
                valueHandler(std::string(value), context);
            }
        }
        if (rc == MDB_NOTFOUND) {
            rc = MDB_SUCCESS;
            std::string key;
            std::string_view value;
            for (const auto& [lmdbKey, stored] : pending) {
                if (!stored || !Decode(lmdbKey, *stored, key, value)) continue;
                keyHandler(key, context);
                valueHandler(std::string(value), context);
            }
        }
    }
    --m_enumerating;
    if (rc != MDB_SUCCESS) CheckError(FromMdb(rc));
    if (m_enumerating == 0 && m_commitAfterWalk) {
        m_commitAfterWalk = false;
        Commit();
    }
    return rc == MDB_SUCCESS;
}

// --- transactions and copies -------------------------------------------------

bool CLmdbStore::Commit() {
    CCritSecLock guard(m_cs);
    if (!m_open) {
        CheckError(eKvCorrupt);
        return false;
    }
    if (m_pending.empty()) return true;
    if (m_enumerating > 0) {
        m_commitAfterWalk = true;
        return true;
    }
    const int code = ApplyPending();
    if (code == eKvOK) {
        // Only what a commit left is vouched for: an aborted write may still
        // have changed the file (LMDB spills pages of a large one), and the
        // old digest then refuses it.
        UpdateFileDigest(m_path);
        m_pending.clear();
        return true;
    }
    CheckError(code);
    return false;
}

int CLmdbStore::ApplyPending() {
    for (;;) {
        MDB_txn* txn = nullptr;
        int rc = mdb_txn_begin(m_env.get(), nullptr, 0, &txn);
        if (rc != MDB_SUCCESS) return FromMdb(rc);
        for (auto& [key, stored] : m_pending) {
            MDB_val k{key.size(), const_cast<char*>(key.data())};
            if (stored) {
                MDB_val v{stored->size(), stored->data()};
                rc = mdb_put(txn, m_dbi, &k, &v, 0);
            } else {
                rc = mdb_del(txn, m_dbi, &k, nullptr);
                if (rc == MDB_NOTFOUND) rc = MDB_SUCCESS;
            }
            if (rc != MDB_SUCCESS) break;
        }
        if (rc == MDB_SUCCESS) {
            rc = mdb_txn_commit(txn);
        } else {
            mdb_txn_abort(txn);
        }
        if (rc != MDB_MAP_FULL || m_mapSize >= kMaxMapSize) return FromMdb(rc);
        // No transaction is active in this process now, so the map may grow.
        const int grown = mdb_env_set_mapsize(m_env.get(), m_mapSize * 2);
        if (grown != MDB_SUCCESS) return FromMdb(grown);
        m_mapSize *= 2;
    }
}

bool CLmdbStore::Rollback() {
    CCritSecLock guard(m_cs);
    m_pending.clear();
    return m_open;
}

void CLmdbStore::RemoveCutOffCopies(const std::string& target) {
    const size_t slash = target.rfind('/');
    if (slash == std::string::npos) return;
    const std::string folder = slash == 0 ? std::string("/") : target.substr(0, slash);
    const std::string leaf = target.substr(slash + 1);
    const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirfd < 0) return;
    DIR* dir = ::fdopendir(dirfd);
    if (!dir) {
        ::close(dirfd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        if (IsUniqueNameOf(e->d_name, leaf)) names.emplace_back(e->d_name);
    }
    for (const std::string& name : names) {
        const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        // A copy under way holds its lock until it is renamed into place.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            struct stat named {};
            if (::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
                named.st_ino == st.st_ino && ::unlinkat(dirfd, name.c_str(), 0) == 0)
                LogInfo("Removed the unfinished cache copy %s/%s", folder.c_str(), name.c_str());
        }
        ::close(fd);
    }
    ::closedir(dir);
}

bool CLmdbStore::CopyTo(const std::string& target) {
    CCritSecLock guard(m_cs);
    if (!m_open) return false;
    std::string temp = target + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // Held until the copy is in place: an open elsewhere leaves it alone.
    ::flock(fd, LOCK_EX | LOCK_NB);
    std::string digest;
    bool ok = mdb_env_copyfd2(m_env.get(), fd, MDB_CP_COMPACT) == MDB_SUCCESS && ::fsync(fd) == 0 &&
              DigestOfFile(fd, digest);
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // Without its own digest the copy is refused (by an old digest or none).
    return SaveFileDigest(target, digest);
}
