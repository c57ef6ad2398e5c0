// The online engine's in-memory records of remote folders: per folder key
// (the remote folder path lower-cased, "/" for the root) its status and its
// children by key (stored name lower-cased).
#pragma once

#include <cstdint>
#include <map>
#include <string>

// Status values: 0 removed after a change, 1 done, 2 waiting or running
// (or a parent of a failed remove or rename), 3 failed.
struct CACHEINFO {
    int32_t status = 0;
    int32_t lastError = 0;
    int32_t changeType = 0;         // the eFCT that last queued the item
    uint64_t lastProcessedTick = 0;
    uint64_t queueTime = 0;         // tick of the moment that change was queued
    std::string realName;
    std::string storedName;
    bool directory = false;
    int64_t size = 0;
    int32_t modifyTime = 0;         // seconds since 1970 UTC
};

using CacheChildMap = std::map<std::string, CACHEINFO>;

struct CACHEDIRECTORY {
    int32_t status = 0;
    CacheChildMap children;
};

using CacheDirectoryMap = std::map<std::string, CACHEDIRECTORY>;

// Names one child record of the map: its folder key and its child key.
// Callers keep keys, never iterators: a rename or a removal may erase the
// record, and a key then finds nothing instead of freed memory.
struct CACHEKEY {
    std::string directory;
    std::string child;
};
