// What the remote-tree caches hand back for one cached entry.
#pragma once

#include <cstdint>
#include <list>

#include "drives/DriveTypes.h"

// A listed remote item with the cache's own two fields after it. The device
// type of the item is neither stored nor returned (always 0).
struct CACHEITEM : DRIVEITEM {
    int64_t id = 0;        // the SQLite row id (above 0); 0 from the key/value cache
    bool invalid = false;  // the entry's own listing must not be used (SQLite cache only)
};

using CacheItemList = std::list<CACHEITEM>;
