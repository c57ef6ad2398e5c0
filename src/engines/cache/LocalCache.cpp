#include "engines/cache/LocalCache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "core/FailureLine.h"
#include "core/Log.h"
#include "core/Utils.h"

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS tb_items ( id INTEGER PRIMARY KEY,  parent INTEGER,  name TEXT COLLATE NOCASE,  "
    "real_name TEXT COLLATE NOCASE,  size INTEGER,  timestamp INTEGER,  hash VARCHAR(33),  directory_type INTEGER,  "
    "flags INTEGER NOT NULL DEFAULT 1)";
constexpr const char* kCreateIndex = "CREATE INDEX IF NOT EXISTS tb_items_index ON tb_items ( parent )";
constexpr const char* kEncodingPragma = "PRAGMA encoding = \"UTF-16\" ";
constexpr const char* kInsertItem =
    "INSERT INTO tb_items(parent, name, real_name, size, timestamp, hash, directory_type, flags) VALUES (?, ?, ?, ?, "
    "?, ?, ?, ?)";
constexpr const char* kMarkInvalid = "UPDATE tb_items SET flags = (flags | 1 ) WHERE id= ?";
constexpr const char* kInsertComponent = "INSERT INTO tb_items(parent, name, real_name, flags) VALUES (?1, ?2, ?2, 3)";
constexpr const char* kUpdateItem =
    "UPDATE tb_items SET name= ?, real_name= ?, size= ?, timestamp= ?, hash= ?, directory_type= ?, flags= ? WHERE "
    "id= ?";
constexpr const char* kLookupChild = "SELECT id FROM tb_items WHERE parent=? AND UPPER(name)=? COLLATE NOCASE LIMIT 1";
constexpr const char* kIdExists = "SELECT COUNT(id) FROM tb_items WHERE id= ?";
constexpr const char* kDeleteRow = "DELETE FROM tb_items WHERE id=?";
constexpr const char* kReadFlags = "SELECT flags FROM tb_items WHERE id = ?";
constexpr const char* kWriteFlags = "UPDATE tb_items SET flags = ? WHERE id= ?";
constexpr const char* kListChildren =
    "SELECT id, parent, name, real_name, size, timestamp, hash, directory_type, flags FROM tb_items WHERE parent = ?";
constexpr const char* kChildIds = "SELECT id FROM tb_items WHERE parent=?";
constexpr const char* kSchemaCheck =
    "SELECT COUNT(name) FROM sqlite_master WHERE (type='table' AND name='tb_items') OR (type='index' AND "
    "name='tb_items_index');";

constexpr int kFlagInvalid = 1;
constexpr int kFlagFolder = 2;
constexpr int kFlagChildren = 4;
constexpr size_t kMaxHash = 32;
constexpr size_t kRevisionUnits = 40;
constexpr size_t kBatchStep = 5000;

// Names compare as the service does: ASCII letters without regard to case,
// every other byte exactly.
struct AsciiNoCaseLess {
    static unsigned char Fold(char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u >= 'a' && u <= 'z') ? static_cast<unsigned char>(u - 'a' + 'A') : u;
    }
    bool operator()(const std::string& a, const std::string& b) const {
        const size_t n = a.size() < b.size() ? a.size() : b.size();
        for (size_t i = 0; i < n; ++i) {
            const unsigned char x = Fold(a[i]), y = Fold(b[i]);
            if (x != y) return x < y;
        }
        return a.size() < b.size();
    }
};

bool BindText16(sqlite3_stmt* s, int index, const std::string& utf8) {
    const std::u16string text = UTF8ToUnicode(utf8);
    return sqlite3_bind_text16(s, index, text.data(), static_cast<int>(text.size() * sizeof(char16_t)),
                               SQLITE_TRANSIENT) == SQLITE_OK;
}

std::string ColumnText16(sqlite3_stmt* s, int column) {
    const auto* p = static_cast<const char16_t*>(sqlite3_column_text16(s, column));
    if (!p) return {};
    const int bytes = sqlite3_column_bytes16(s, column);
    return UnicodeToUTF8(std::u16string_view(p, static_cast<size_t>(bytes) / sizeof(char16_t)));
}

bool StepDone(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

void ResetStmt(sqlite3_stmt* s) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
}

// The name, real name, size, time, hash, directory type and flags of a
// listed item, bound from index first on.
bool BindItemFields(sqlite3_stmt* s, int first, const DRIVEITEM& item, int flags) {
    const std::string hash = item.hash.substr(0, kMaxHash);
    return BindText16(s, first, item.name) && BindText16(s, first + 1, item.realname) &&
           sqlite3_bind_int64(s, first + 2, item.filesize) == SQLITE_OK &&
           sqlite3_bind_int64(s, first + 3, static_cast<int64_t>(item.modifytime)) == SQLITE_OK &&
           sqlite3_bind_text(s, first + 4, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT) ==
               SQLITE_OK &&
           sqlite3_bind_int(s, first + 5, item.directorytype) == SQLITE_OK &&
           sqlite3_bind_int(s, first + 6, flags) == SQLITE_OK;
}

bool RemoveIfPresent(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

// The database with its journals and the revision file.
bool RemoveDatabaseFiles(const std::string& dbPath, const std::string& revisionPath) {
    bool gone = true;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) gone = RemoveIfPresent(dbPath + suffix) && gone;
    return RemoveIfPresent(revisionPath) && gone;
}

// Opens and locks "sqlite.lock". stale tells that the file was there
// already and nobody held it. -1 when another holder has it (or it cannot
// be made); the file is then left as it is.
int TakeLockFile(const std::string& path, bool& stale) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool created = true;
        int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == EEXIST) {
            created = false;
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (fd < 0 && errno == ENOENT) continue;  // its holder just closed
        }
        if (fd < 0) return -1;
        struct stat held {}, named {};
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return -1;
        }
        // A holder that closed deletes the file first: the name must still
        // be the file we locked.
        if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            stale = !created;
            return fd;
        }
        ::close(fd);
    }
    return -1;
}

// The decimal number at the start of the text, as the C library reads a
// 64-bit number: leading white space and a sign allowed, saturated.
int64_t ParseInt64(std::u16string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    uint64_t v = 0;
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        const uint64_t d = static_cast<uint64_t>(text[i] - u'0');
        v = (v > (limit - d) / 10) ? limit : v * 10 + d;
    }
    return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

CLocalCache::CLocalCache() = default;

CLocalCache::~CLocalCache() {
    // Owners close first; a cache left open still gives its files back.
    CloseFiles();
}

// --- opening and closing ---------------------------------------------------

bool CLocalCache::Initialize(int id, bool reset, std::string&, const std::string& folderArg) {
    if (m_db) {
        LOG_FAILURE_LINE();
        Uninitialize();
        return false;
    }
    if (id < 0) {
        LOG_FAILURE_LINE();
        return false;
    }
    const std::string folder = folderArg.empty() ? DefaultCacheFolder(id) : RemoveTrailingBackslash(folderArg);
    if (folder.empty() || (!PathExistsAs(folder, true) && !CreateDirectoryTree(folder, false))) {
        LOG_FAILURE_LINE();
        return false;
    }
    const std::string dbPath = folder + "/sqlite.db";
    const std::string lockPath = folder + "/sqlite.lock";
    const std::string revisionPath = folder + "/sqlite.revision";

    bool stale = false;
    m_lockFd = TakeLockFile(lockPath, stale);
    if (m_lockFd < 0) {
        LOG_FAILURE_LINE();
        return false;
    }
    m_lockPath = lockPath;

    const bool exists = !stale && !reset && IsValidDatabase(dbPath);
    if (!exists) {
        if (!stale && !reset && PathExists(dbPath))
            LogMessage(eLogWarning, "The cache %s does not pass its check: it starts afresh", dbPath.c_str());
        if (!RemoveDatabaseFiles(dbPath, revisionPath)) {
            LOG_FAILURE_LINE();
            CloseFiles();
            return false;
        }
    }
    m_dbPath = dbPath;
    m_revisionPath = revisionPath;
    m_damaged = false;

    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
    if (!exists) flags |= SQLITE_OPEN_CREATE;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(dbPath.c_str(), &raw, flags, nullptr);
    m_db.reset(raw);
    if (rc != SQLITE_OK || !Exec(kEncodingPragma) || (!exists && (!Exec(kCreateTable) || !Exec(kCreateIndex))) ||
        !PrepareStatements()) {
        LOG_FAILURE_LINE();
        CloseFiles();
        return false;
    }
    return true;
}

void CLocalCache::Uninitialize() {
    if (!m_db) return;
    CloseFiles();
}

void CLocalCache::CloseFiles() {
    for (Stmt* s : {&m_idExists, &m_lookupChild, &m_insertItem, &m_markInvalid, &m_insertComponent,
                    &m_deleteRow, &m_updateItem, &m_readFlags, &m_writeFlags}) {
        s->reset();
    }
    m_db.reset();
    // Still under the lock: nobody opens the damaged file in between.
    if (m_damaged && !RemoveDatabaseFiles(m_dbPath, m_revisionPath)) LOG_FAILURE_LINE();
    m_damaged = false;
    if (m_lockFd >= 0) {
        // Delete before unlocking, so that nobody takes the lock of a file
        // that is still named and reads it as left behind.
        ::unlink(m_lockPath.c_str());
        ::close(m_lockFd);
        m_lockFd = -1;
    }
    m_dbPath.clear();
    m_lockPath.clear();
    m_revisionPath.clear();
}

bool CLocalCache::PrepareStatements() {
    return Prepare(kInsertItem, m_insertItem) && Prepare(kMarkInvalid, m_markInvalid) &&
           Prepare(kInsertComponent, m_insertComponent) && Prepare(kUpdateItem, m_updateItem) &&
           Prepare(kLookupChild, m_lookupChild) && Prepare(kIdExists, m_idExists) &&
           Prepare(kDeleteRow, m_deleteRow) &&
           Prepare(kReadFlags, m_readFlags) && Prepare(kWriteFlags, m_writeFlags);
}

bool CLocalCache::Prepare(const char* sql, Stmt& out) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(m_db.get(), sql, -1, &raw, nullptr);
    out.reset(raw);
    return rc == SQLITE_OK && raw;
}

bool CLocalCache::Exec(const char* sql) { return sqlite3_exec(m_db.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool CLocalCache::IsValidDatabase(const std::string& path) {
    if (!PathExistsAs(path, false)) return false;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) return false;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db.get(), kSchemaCheck, -1, &s, nullptr) != SQLITE_OK) return false;
    Stmt stmt(s);
    if (sqlite3_step(s) != SQLITE_ROW || sqlite3_column_int64(s, 0) != 2) return false;
    // SQLite does not compare an index with its table on a look-up: a damaged
    // index entry can list a row as its own child. The full check does.
    sqlite3_stmt* c = nullptr;
    if (sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check", -1, &c, nullptr) != SQLITE_OK) return false;
    Stmt check(c);
    if (sqlite3_step(c) != SQLITE_ROW) return false;
    const auto* first = sqlite3_column_text(c, 0);
    return first && std::strcmp(reinterpret_cast<const char*>(first), "ok") == 0 && sqlite3_step(c) == SQLITE_DONE;
}

void CLocalCache::NoteDamage(int64_t id) {
    if (!m_damaged)
        LogMessage(eLogWarning, "The cache %s lists row %lld below itself: it starts afresh at its next opening",
                   m_dbPath.c_str(), static_cast<long long>(id));
    m_damaged = true;
}

// --- revision ----------------------------------------------------------------

bool CLocalCache::GetRevision(int64_t& revision) {
    CCritSecLock guard(m_cs);
    if (!m_db || !PathExistsAs(m_revisionPath, false)) {
        LOG_FAILURE_LINE();
        return false;
    }
    const int fd = OpenRegularFileForRead(m_revisionPath);
    if (fd < 0) {
        LOG_FAILURE_LINE();
        return false;
    }
    unsigned char bytes[kRevisionUnits * 2] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got == 0) return false;
    std::u16string text;
    for (size_t i = 0; i + 1 < got; i += 2) {
        const auto unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (unit == 0) break;
        text.push_back(unit);
    }
    const int64_t value = ParseInt64(text);
    if (value <= 0) return false;
    revision = value;
    return true;
}

bool CLocalCache::SetRevision(int64_t revision) {
    CCritSecLock guard(m_cs);
    if (!m_db) {
        LOG_FAILURE_LINE();
        return false;
    }
    const std::string digits = StrFormat("%lld", static_cast<long long>(revision));
    unsigned char bytes[kRevisionUnits * 2] = {};
    for (size_t i = 0; i < digits.size() && i < kRevisionUnits; ++i) bytes[2 * i] = static_cast<unsigned char>(digits[i]);
    if (!SaveBufferToFile(m_revisionPath, bytes, sizeof bytes)) {
        LOG_FAILURE_LINE();
        return false;
    }
    return true;
}

// --- paths -------------------------------------------------------------------

std::string CLocalCache::BuildCachePath(const std::string& remotePath) {
    size_t start = 0;
    while (start < remotePath.size() && remotePath[start] == '/') ++start;
    return "/@ROOT@/" + remotePath.substr(start);
}

bool CLocalCache::SplitCachePath(const std::string& cachePath, std::vector<std::string>& components) {
    components.clear();
    if (cachePath.empty()) return false;
    size_t pos = 0;
    if (cachePath[0] == '/') pos = 1;
    while (pos < cachePath.size()) {
        const size_t next = cachePath.find('/', pos);
        const size_t end = next == std::string::npos ? cachePath.size() : next;
        if (end == pos) return false;  // two separators in a row
        components.push_back(cachePath.substr(pos, end - pos));
        if (next == std::string::npos) break;
        pos = next + 1;
    }
    return true;
}

bool CLocalCache::ResolvePath(const std::string& cachePath, int64_t& id) {
    CCritSecLock guard(m_cs);
    std::vector<std::string> components;
    if (!SplitCachePath(cachePath, components)) return false;
    int64_t parent = 0;
    for (const std::string& c : components) {
        int64_t child = 0;
        if (!LookupChild(parent, c, child)) return false;
        parent = child;
    }
    id = parent;
    return true;
}

bool CLocalCache::MakePath(const std::string& cachePath, int64_t& id) {
    std::vector<std::string> components;
    if (!SplitCachePath(cachePath, components)) return false;
    if (components.empty()) {
        id = 0;
        return true;
    }
    if (!Exec("SAVEPOINT makepath_0")) {
        LOG_FAILURE_LINE();
        return false;
    }
    int64_t parent = 0;
    bool ok = true;
    for (const std::string& c : components) {
        int64_t child = 0;
        if (LookupChild(parent, c, child)) {
            parent = child;
            continue;
        }
        sqlite3_stmt* s = m_insertComponent.get();
        ResetStmt(s);
        if (sqlite3_bind_int64(s, 1, parent) != SQLITE_OK || !BindText16(s, 2, c) || !StepDone(s)) {
            ok = false;
            break;
        }
        child = sqlite3_last_insert_rowid(m_db.get());
        if (!ItemExists(child)) {
            ok = false;
            break;
        }
        parent = child;
    }
    if (ok && parent > 0 && Exec("RELEASE SAVEPOINT makepath_0")) {
        id = parent;
        return true;
    }
    LOG_FAILURE_LINE();
    if (!Exec("ROLLBACK TO SAVEPOINT makepath_0")) LOG_FAILURE_LINE();
    if (!Exec("RELEASE SAVEPOINT makepath_0")) LOG_FAILURE_LINE();
    return false;
}

bool CLocalCache::LookupChild(int64_t parent, const std::string& name, int64_t& id) {
    if (!m_db || parent < 0 || name.empty()) {
        LOG_FAILURE_LINE();
        return false;
    }
    sqlite3_stmt* s = m_lookupChild.get();
    ResetStmt(s);
    if (sqlite3_bind_int64(s, 1, parent) != SQLITE_OK || !BindText16(s, 2, name)) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (sqlite3_step(s) != SQLITE_ROW) return false;
    const int64_t found = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
    if (found <= 0) return false;
    id = found;
    return true;
}

bool CLocalCache::ItemExists(int64_t id) {
    if (!m_db || id < 0) {
        LOG_FAILURE_LINE();
        return false;
    }
    sqlite3_stmt* s = m_idExists.get();
    ResetStmt(s);
    if (sqlite3_bind_int64(s, 1, id) != SQLITE_OK || sqlite3_step(s) != SQLITE_ROW) return false;
    const bool one = sqlite3_column_int64(s, 0) == 1;
    sqlite3_reset(s);
    return one;
}

// --- listings ----------------------------------------------------------------

bool CLocalCache::GetDirectory(int64_t id, CacheItemList& items) {
    CCritSecLock guard(m_cs);
    return ListSafeChildren(id, StrFormat("#%lld", static_cast<long long>(id)), items);
}

bool CLocalCache::GetDirectory(const std::string& path, CacheItemList& items) {
    CCritSecLock guard(m_cs);
    int64_t id = 0;
    if (!ResolvePath(BuildCachePath(path), id)) return false;
    return ListSafeChildren(id, path, items);
}

bool CLocalCache::ListSafeChildren(int64_t id, const std::string& folder, CacheItemList& items) {
    if (!ListChildren(id, true, items)) return false;
    // A damaged row (a zeroed byte) can read as an empty name.
    if (CachedNamesAreSafe(items, folder)) return true;
    items.clear();
    return false;
}

bool CLocalCache::ListChildren(int64_t id, bool check, CacheItemList& items) {
    if (!m_db || id < 0) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (check && id != 0) {
        int flags = 0;
        if (!GetFlags(id, flags) || (flags & kFlagInvalid) || !(flags & kFlagFolder)) return false;
    }
    Stmt stmt;
    if (!Prepare(kListChildren, stmt) || sqlite3_bind_int64(stmt.get(), 1, id) != SQLITE_OK) {
        LOG_FAILURE_LINE();
        return false;
    }
    items.clear();
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        CACHEITEM item;
        if (!ReadRow(stmt.get(), item)) continue;
        // No row is its own child.
        if (item.id == id) {
            NoteDamage(id);
            continue;
        }
        items.push_back(std::move(item));
    }
    if (rc != SQLITE_DONE) {
        // A walk cut short is no listing: callers would take the rest for gone.
        LOG_FAILURE_LINE();
        items.clear();
        return false;
    }
    return true;
}

bool CLocalCache::ReadRow(sqlite3_stmt* s, CACHEITEM& item) {
    item = CACHEITEM{};
    item.id = -1;
    if (sqlite3_column_type(s, 0) == SQLITE_NULL) return false;
    item.id = sqlite3_column_int64(s, 0);
    item.name = ColumnText16(s, 2);
    item.realname = ColumnText16(s, 3);
    const int flags = sqlite3_column_int(s, 8);
    item.invalid = (flags & kFlagInvalid) != 0;
    item.directory = (flags & kFlagFolder) != 0;
    item.haschildren = (flags & kFlagChildren) != 0;
    item.filesize = sqlite3_column_int64(s, 4);
    item.modifytime = static_cast<int32_t>(static_cast<uint32_t>(sqlite3_column_int64(s, 5) & 0xFFFFFFFF));
    if (const auto* hash = sqlite3_column_text(s, 6)) {
        const int n = sqlite3_column_bytes(s, 6);
        item.hash.assign(reinterpret_cast<const char*>(hash), static_cast<size_t>(n) < kMaxHash ? n : kMaxHash);
    }
    item.directorytype = sqlite3_column_int(s, 7);
    return true;
}

bool CLocalCache::SetDirectory(const std::string& path, const DriveItemList& items, const std::string&) {
    CCritSecLock guard(m_cs);
    int64_t id = 0;
    if (!MakePath(BuildCachePath(path), id)) return false;
    return SetDirectory(id, items);
}

bool CLocalCache::SetDirectory(int64_t id, const DriveItemList& items) {
    CCritSecLock guard(m_cs);
    if (!m_db || id < 0) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (id != 0 && !ItemExists(id)) return false;
    if (!m_insertItem || !m_updateItem) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (!Exec("SAVEPOINT setdirectory_0")) {
        LOG_FAILURE_LINE();
        return false;
    }
    bool ok = false;
    try {
        ok = SetDirectoryBatch(id, items);
        if (ok && !Exec("RELEASE SAVEPOINT setdirectory_0")) {
            LOG_FAILURE_LINE();
            ok = false;
        }
    } catch (...) {
        ok = false;  // an allocation failure: the same roll-back
    }
    if (ok) return true;
    if (!Exec("ROLLBACK TO SAVEPOINT setdirectory_0")) LOG_FAILURE_LINE();
    if (!Exec("RELEASE SAVEPOINT setdirectory_0")) LOG_FAILURE_LINE();
    return false;
}

// Inside the outer savepoint: makes the children of id equal to items.
bool CLocalCache::SetDirectoryBatch(int64_t id, const DriveItemList& items) {
    if (!Exec("SAVEPOINT setdirectory_1")) {
        LOG_FAILURE_LINE();
        return false;
    }
    CacheItemList current;
    if (!ListChildren(id, false, current)) {
        LOG_FAILURE_LINE();
        return false;
    }
    std::map<std::string, const CACHEITEM*, AsciiNoCaseLess> cached;
    for (const CACHEITEM& c : current) {
        if (!cached.emplace(c.name, &c).second) {
            LOG_FAILURE_LINE();  // two cached names equal but for case
            return false;
        }
    }
    size_t count = 0;
    for (const DRIVEITEM& item : items) {
        const int childBit = item.haschildren ? kFlagChildren : 0;
        const auto it = cached.find(item.name);
        if (it == cached.end()) {
            const int flags = (item.directory ? kFlagInvalid | kFlagFolder : kFlagInvalid) | childBit;
            sqlite3_stmt* s = m_insertItem.get();
            ResetStmt(s);
            if (sqlite3_bind_int64(s, 1, id) != SQLITE_OK || !BindItemFields(s, 2, item, flags) || !StepDone(s)) {
                LOG_FAILURE_LINE();
                return false;
            }
        } else {
            const CACHEITEM& row = *it->second;
            int flags;
            if (row.directory && item.directory) {
                flags = kFlagFolder | (row.invalid ? kFlagInvalid : 0) | childBit;
            } else if (row.directory) {
                if (!DeleteChildren(row.id)) {
                    LOG_FAILURE_LINE();
                    return false;
                }
                flags = kFlagInvalid | childBit;
            } else if (item.directory) {
                flags = kFlagInvalid | kFlagFolder | childBit;
            } else {
                flags = kFlagInvalid | childBit;
            }
            sqlite3_stmt* s = m_updateItem.get();
            ResetStmt(s);
            if (!BindItemFields(s, 1, item, flags) || sqlite3_bind_int64(s, 8, row.id) != SQLITE_OK || !StepDone(s)) {
                LOG_FAILURE_LINE();
                return false;
            }
            cached.erase(it);
        }
        if (++count % kBatchStep == 0 &&
            (!Exec("RELEASE SAVEPOINT setdirectory_1") || !Exec("SAVEPOINT setdirectory_1"))) {
            LOG_FAILURE_LINE();
            return false;
        }
    }
    for (const auto& [name, row] : cached) {
        if (!DeleteItem(row->id)) {
            LOG_FAILURE_LINE();
            return false;
        }
    }
    if (id != 0) {
        int flags = 0;
        if (!GetFlags(id, flags) || !SetFlags(id, (flags & ~kFlagInvalid) | kFlagFolder)) {
            LOG_FAILURE_LINE();
            return false;
        }
    }
    return true;
}

// --- deletion and flags ------------------------------------------------------

bool CLocalCache::ChildIds(int64_t parent, std::vector<int64_t>& ids, bool& nullId) {
    Stmt stmt;
    if (!Prepare(kChildIds, stmt) || sqlite3_bind_int64(stmt.get(), 1, parent) != SQLITE_OK) return false;
    nullId = false;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        if (sqlite3_column_type(stmt.get(), 0) == SQLITE_NULL) nullId = true;
        else ids.push_back(sqlite3_column_int64(stmt.get(), 0));
    }
    return rc == SQLITE_DONE;
}

bool CLocalCache::DeleteItem(int64_t id) {
    if (!m_db || !ItemExists(id)) return false;
    if (!Exec("SAVEPOINT deleteItem_0")) {
        LOG_FAILURE_LINE();
        return false;
    }
    // The subtree's ids are read first, level by level, and each is taken
    // once: a damaged file can list a row below itself.
    std::vector<int64_t> subtree{id};
    std::set<int64_t> seen{id};
    bool ok = true;
    for (size_t i = 0; ok && i < subtree.size(); ++i) {
        std::vector<int64_t> children;
        bool nullId = false;
        ok = ChildIds(subtree[i], children, nullId);
        for (const int64_t child : children) {
            if (seen.insert(child).second) subtree.push_back(child);
            else NoteDamage(child);
        }
    }
    sqlite3_stmt* del = m_deleteRow.get();
    for (size_t i = 0; ok && i < subtree.size(); ++i) {
        ResetStmt(del);
        ok = sqlite3_bind_int64(del, 1, subtree[i]) == SQLITE_OK && StepDone(del);
    }
    if (ok && Exec("RELEASE SAVEPOINT deleteItem_0")) return true;
    LOG_FAILURE_LINE();
    if (!Exec("ROLLBACK TO SAVEPOINT deleteItem_0")) LOG_FAILURE_LINE();
    if (!Exec("RELEASE SAVEPOINT deleteItem_0")) LOG_FAILURE_LINE();
    return false;
}

bool CLocalCache::DeleteChildren(int64_t id) {
    if (!m_db || id < 0) {
        LOG_FAILURE_LINE();
        return false;
    }
    std::vector<int64_t> ids;
    bool nullId = false;
    if (!ChildIds(id, ids, nullId) || nullId) {
        LOG_FAILURE_LINE();
        return false;
    }
    for (const int64_t child : ids) {
        if (!DeleteItem(child)) {
            LOG_FAILURE_LINE();
            return false;
        }
    }
    return true;
}

bool CLocalCache::SetInvalid(int64_t id) {
    CCritSecLock guard(m_cs);
    return MarkInvalid(id);
}

bool CLocalCache::SetInvalid(const std::string& path) {
    CCritSecLock guard(m_cs);
    int64_t id = 0;
    if (!ResolvePath(BuildCachePath(path), id)) return false;
    return MarkInvalid(id);
}

bool CLocalCache::MarkInvalid(int64_t id) {
    if (!m_db || id < 0) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (id == 0 || !ItemExists(id)) return false;
    sqlite3_stmt* s = m_markInvalid.get();
    ResetStmt(s);
    if (sqlite3_bind_int64(s, 1, id) != SQLITE_OK || !StepDone(s)) {
        LOG_FAILURE_LINE();
        return false;
    }
    return true;
}

bool CLocalCache::GetFlags(int64_t id, int& flags) {
    if (!m_db || id < 0) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (id == 0 || !ItemExists(id)) return false;
    sqlite3_stmt* s = m_readFlags.get();
    ResetStmt(s);
    if (sqlite3_bind_int64(s, 1, id) != SQLITE_OK || sqlite3_step(s) != SQLITE_ROW) return false;
    flags = sqlite3_column_int(s, 0);
    sqlite3_reset(s);
    return true;
}

bool CLocalCache::SetFlags(int64_t id, int flags) {
    if (!m_db || id < 0) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (id == 0 || !ItemExists(id)) return false;
    sqlite3_stmt* s = m_writeFlags.get();
    ResetStmt(s);
    return sqlite3_bind_int(s, 1, flags & 7) == SQLITE_OK && sqlite3_bind_int64(s, 2, id) == SQLITE_OK &&
           sqlite3_step(s) == SQLITE_DONE;
}
