// The remote-tree cache of the Dropbox and Google Drive backups: one record
// per remote path in the key/value file "unqlite.db", the key the UTF-8 path
// (ASCII letters matched without regard to case), the value a small JSON
// object: "ch" (the listed children's stored names), "dt", "f" (2 folder,
// 4 has children), "id" (the service's id), "rn" (real name), "sz", "ts".
// A copy of the file and the change cursor that belongs to it are kept in
// "unqlite.db_backup", so a damaged file can be replaced by the copy while
// the engine goes back to that cursor. Each file has its digest beside it
// ("unqlite.db-digest"); a file that does not match it is damaged.
#pragma once

#include <cstdint>
#include <string>

#include "engines/cache/RemoteTreeCache.h"
#include "engines/cache/LmdbStore.h"
#include "platform/CritSec.h"

class CThirdPartyCache : public CRemoteTreeCache {
public:
    explicit CThirdPartyCache(size_t initialMapSize = CLmdbStore::kDefaultMapSize);
    ~CThirdPartyCache() override;
    CThirdPartyCache(const CThirdPartyCache&) = delete;
    CThirdPartyCache& operator=(const CThirdPartyCache&) = delete;

    bool Initialize(int id, bool reset, std::string& cursor, const std::string& folder) override;
    void Uninitialize() override;
    bool DeleteEntry(const std::string& path, int kind) override;
    bool GetRevision(int64_t&) override { return true; }
    bool SetRevision(int64_t) override { return true; }
    bool GetDirectory(int64_t, CacheItemList&) override { return true; }
    bool GetDirectory(const std::string& path, CacheItemList& items) override;
    bool SetDirectory(int64_t, const DriveItemList&) override { return true; }
    bool SetDirectory(const std::string& path, const DriveItemList& items, const std::string& unused) override;
    bool SetInvalid(int64_t) override { return true; }
    bool SetInvalid(const std::string&) override { return true; }
    bool Reset() override;
    bool SaveCursorBackup(const std::string& cursor) override;
    bool RestoreFromBackup(std::string& cursor) override;
    void SetPathIdMap(IPathIdMap* map) override;
    bool SetEntryId(const std::string& path) override;
    int GetVersion() override;
    bool ConvertVersion(int target) override;

    // Commits what is pending (the engine's run end does it through
    // SaveCursorBackup); for tests and callers that want durability now.
    bool Commit();
    // The database the cache stores in; for tests.
    CLmdbStore& Database() { return m_db; }

private:
    bool DeleteKey(const std::string& key, bool removeFromParent);
    // "<database path>_backup", created when missing.
    std::string GetBackupFolder();
    // The folder's database and its copy cannot be used: both go, and the
    // cache starts empty.
    bool StartEmpty(std::string& cursor);

    static void OnEnumKey(const std::string& key, void* context);
    static void OnEnumFillPathIdMap(const std::string& value, void* context);
    static void OnEnumAddId(const std::string& value, void* context);

    // Serialises the replacing of the backup copy; taken before the database's
    // lock (the copy), never while it is held.
    CCritSec m_csBackup;
    CLmdbStore m_db;
    std::string m_dbPath;
    IPathIdMap* m_pathIdMap = nullptr;
    std::string m_currentKey;
    std::string m_folder;  // as Initialize was given it, for Reset
    int m_id = 0;
};
