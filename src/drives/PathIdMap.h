// Which service id belongs to which remote path, for services that address
// items by id, and a pool of ids the service generated for items not yet
// uploaded. Shared by every thread of one engine under one re-entrant lock.
#pragma once

#include <list>
#include <map>
#include <string>

#include "platform/CritSec.h"

class CGoogleDriveRESTAPI;

class CPathIdMap {
public:
    CPathIdMap() = default;
    CPathIdMap(const CPathIdMap&) = delete;
    CPathIdMap& operator=(const CPathIdMap&) = delete;

    // Paths compare with the letters A to Z folded to a to z; every other
    // character (non-ASCII letters included) compares exactly.
    void Set(const std::u16string& path, const std::string& id);
    // Empty when the path is not in the map.
    std::string Get(const std::u16string& path);
    // Set, answering the id the path held before (empty when none), in one
    // step: of two uploads finishing at once, each learns what it replaced.
    std::string Exchange(const std::u16string& path, const std::string& id);
    // The front id of the pool; an empty pool is refilled through the client
    // (10 ids) while the lock is held. False without a client or ids.
    bool PopSpareId(CGoogleDriveRESTAPI* client, std::string& id);
    // The (folded) path of the first entry in key order holding the id; the
    // path is left as given when none does.
    bool FindPathById(const std::string& id, std::u16string& path);
    std::u16string FindPathByIdUnlocked(const std::string& id);
    // Every entry but "/"; the pool stays.
    void Clear();
    // The entry of a path and every entry below it move to the new path (a
    // folder moved or renamed at the service); the root never moves.
    void MoveTree(const std::u16string& from, const std::u16string& to);
    // The entry of a path and every entry below it go (a deleted folder);
    // the root stays.
    void RemoveTree(const std::u16string& path);
    // Held around a folder's look-up and creation, so that drives of two
    // threads sharing the map never both create it. Re-entrant; apart from
    // the map's own lock, so lookups go on meanwhile.
    CCritSec& FolderCreationLock() { return m_csFolders; }

    static std::u16string FoldKey(const std::u16string& path);

private:
    // Requires m_cs held.
    std::u16string FindLocked(const std::string& id) const;
    // Keys of the entry and of every entry below it, in key order. Requires
    // m_cs held.
    std::list<std::u16string> TreeKeysLocked(const std::u16string& key) const;

    std::map<std::u16string, std::string> m_mapPathToId;  // ordered by UTF-16 code units
    std::list<std::string> m_lstSpareIds;
    // Guards the map and the pool; held while an empty pool is refilled from
    // the service. Taken after m_csFolders, never before it.
    CCritSec m_cs;
    // Held around a folder's look-up and creation and its index record's
    // upload (FolderCreationLock); taken before m_cs.
    CCritSec m_csFolders;
};
