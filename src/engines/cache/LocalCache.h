// The remote-tree cache over one SQLite table: one row per remote item,
// linked to its parent row. The OneDrive backup uses it. Files in the cache
// folder: "sqlite.db" (UTF-16 text), "sqlite.lock" (held with an exclusive
// flock while open; found unheld, it tells of an opening that never closed,
// and the cache is discarded) and "sqlite.revision" (80 bytes).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engines/cache/RemoteTreeCache.h"
#include "platform/CritSec.h"

class CLocalCache : public CRemoteTreeCache {
public:
    CLocalCache();
    ~CLocalCache() override;
    CLocalCache(const CLocalCache&) = delete;
    CLocalCache& operator=(const CLocalCache&) = delete;

    bool Initialize(int id, bool reset, std::string& cursor, const std::string& folder) override;
    void Uninitialize() override;
    bool DeleteEntry(const std::string&, int) override { return true; }
    bool GetRevision(int64_t& revision) override;
    bool SetRevision(int64_t revision) override;
    bool GetDirectory(int64_t id, CacheItemList& items) override;
    bool GetDirectory(const std::string& path, CacheItemList& items) override;
    bool SetDirectory(int64_t id, const DriveItemList& items) override;
    bool SetDirectory(const std::string& path, const DriveItemList& items, const std::string& unused) override;
    bool SetInvalid(int64_t id) override;
    bool SetInvalid(const std::string& path) override;
    bool Reset() override { return true; }
    bool SaveCursorBackup(const std::string&) override { return true; }
    bool RestoreFromBackup(std::string&) override { return true; }
    void SetPathIdMap(IPathIdMap*) override {}
    bool SetEntryId(const std::string&) override { return true; }
    int GetVersion() override { return 1; }
    bool ConvertVersion(int) override { return true; }

    // The database file exists, holds the table and its index, and passes
    // SQLite's integrity check (an index that no longer matches its table
    // fails it).
    static bool IsValidDatabase(const std::string& path);
    // "/@ROOT@/" followed by the remote path without its leading "/".
    static std::string BuildCachePath(const std::string& remotePath);
    // The components of a cache path; false for an empty path or an empty
    // component between two separators.
    static bool SplitCachePath(const std::string& cachePath, std::vector<std::string>& components);

private:
    struct DbClose {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };
    struct StmtFinalize {
        void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
    };
    using Db = std::unique_ptr<sqlite3, DbClose>;
    using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

    bool ResolvePath(const std::string& cachePath, int64_t& id);
    bool MakePath(const std::string& cachePath, int64_t& id);
    bool LookupChild(int64_t parent, const std::string& name, int64_t& id);
    bool ItemExists(int64_t id);
    bool ListChildren(int64_t id, bool check, CacheItemList& items);
    bool ListSafeChildren(int64_t id, const std::string& folder, CacheItemList& items);
    static bool ReadRow(sqlite3_stmt* stmt, CACHEITEM& item);
    bool DeleteItem(int64_t id);
    bool DeleteChildren(int64_t id);
    bool MarkInvalid(int64_t id);
    bool GetFlags(int64_t id, int& flags);
    bool SetFlags(int64_t id, int flags);

    bool SetDirectoryBatch(int64_t id, const DriveItemList& items);
    bool ChildIds(int64_t parent, std::vector<int64_t>& ids, bool& nullId);
    bool Exec(const char* sql);
    bool Prepare(const char* sql, Stmt& out);
    bool PrepareStatements();
    void CloseFiles();
    // A row found below itself: the file is damaged, and is thrown away when
    // the cache closes, so that the next opening starts afresh.
    void NoteDamage(int64_t id);

    // Guards the database, its statements and the lock file; a leaf, taken
    // after the online engine's m_csCache.
    CCritSec m_cs;
    Db m_db;
    Stmt m_idExists, m_lookupChild, m_insertItem, m_markInvalid, m_insertComponent, m_deleteRow,
        m_updateItem, m_readFlags, m_writeFlags;
    int m_lockFd = -1;
    bool m_damaged = false;
    std::string m_dbPath, m_lockPath, m_revisionPath;
};
