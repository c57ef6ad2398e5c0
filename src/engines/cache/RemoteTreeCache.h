// The online engine's persistent memory of the remote folder tree: one
// interface, two stores (SQLite for OneDrive, a key/value file for Dropbox
// and Google Drive). Paths and cursors are UTF-8; remote paths are absolute
// with "/" between components. Operations a store does not support answer
// true without effect, so the engine can use either through this interface.
// No operation throws; failures are logged by the store and answered false.
#pragma once

#include <cstdint>
#include <string>

#include "drives/DriveTypes.h"
#include "engines/cache/CacheItem.h"
#include "engines/cache/IPathIdMap.h"

class CRemoteTreeCache {
public:
    virtual ~CRemoteTreeCache() = default;

    // Opens or creates the cache in folder (empty: the default folder of id).
    virtual bool Initialize(int id, bool reset, std::string& cursor, const std::string& folder) = 0;
    // Closes; changes nothing on a cache that is not open.
    virtual void Uninitialize() = 0;
    virtual bool DeleteEntry(const std::string& path, int kind) = 0;
    virtual bool GetRevision(int64_t& revision) = 0;
    virtual bool SetRevision(int64_t revision) = 0;
    virtual bool GetDirectory(int64_t id, CacheItemList& items) = 0;
    virtual bool GetDirectory(const std::string& path, CacheItemList& items) = 0;
    virtual bool SetDirectory(int64_t id, const DriveItemList& items) = 0;
    // The text is not read; callers pass an empty one.
    virtual bool SetDirectory(const std::string& path, const DriveItemList& items, const std::string& unused) = 0;
    virtual bool SetInvalid(int64_t id) = 0;
    virtual bool SetInvalid(const std::string& path) = 0;
    virtual bool Reset() = 0;
    virtual bool SaveCursorBackup(const std::string& cursor) = 0;
    virtual bool RestoreFromBackup(std::string& cursor) = 0;
    virtual void SetPathIdMap(IPathIdMap* map) = 0;
    virtual bool SetEntryId(const std::string& path) = 0;
    virtual int GetVersion() = 0;
    virtual bool ConvertVersion(int target) = 0;
};

// "<roaming application data>/Quillmere/Backup/LocalCache/<id>"; empty when
// the roaming folder is unknown.
std::string DefaultCacheFolder(int id);
// Whether every cached child of folder has a stored and a real name that can
// be a path component (not empty, ".", "..", or holding "/" or NUL); the
// first that cannot is logged. A damaged store can give such a name, and a
// listing holding one is no listing.
bool CachedNamesAreSafe(const CacheItemList& items, const std::string& folder);
