// The engine's small rules about local paths: whether a changed path is to
// be backed up at all, the size, time and kind of a path for a work item,
// and the numbering of sources whose names collide.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engines/snapshot/SnapshotFunctions.h"

// The engine log: (level, text).
using EngineLogFn = std::function<void(int level, const std::string& text)>;

// Office lock files ("~$..."), and "~..." names ending in ".tmp" in any case.
bool IsIgnoredChangeName(std::string_view name);

// True for the errno values that mean the path is not there (ENOENT,
// ENOTDIR, ENAMETOOLONG, ELOOP: a link counts as missing, it is never
// followed).
bool IsMissingPathError(int error);

// Whether a changed path is to be backed up: -1 skip (missing, ignored by
// name, or a FIFO, socket or device file), 0 process. Linux has no sharing
// violation, so a file is never "locked" here.
int InspectLocalPathRules(const std::string& path, const EngineLogFn& log);

// Size, time and kind of a path as a work item carries them.
struct ITEMQUEUEDATA {
    bool bDirectory = false;
    int64_t i64Size = 0;  // files only
    int32_t iTime = 0;    // seconds since 1970, clamped to 10 ... 2147483637
};

// Reads them from the entry when one is given, else from the file system:
// through the snapshot table when snapshots are in use, else directly. The
// path itself when it is a link. False (data untouched) when the path
// cannot be read; a failed read other than a missing path is logged.
bool ReadItemQueueData(const std::string& path, const LOCALDIRITEM* entry, bool useSnapshots,
                       CSnapshotFunctionTable* table, ITEMQUEUEDATA* data, const EngineLogFn& log);

// Numbers sources whose file names (lower-cased: they name remote folders)
// collide, adding the numbers to itemIds; sources already numbered keep
// theirs. True when any duplicate was met.
bool NumberDuplicateSources(const std::vector<std::string>& sources, std::map<std::string, int32_t>& itemIds);

struct BACKUPPROFILE;

// Numbers the profile's colliding sources; when any collide, logs "Found %i
// duplicate source names" with the count of numbered sources and stores the
// numbers into the saved profile (a fresh copy loaded by id; one that cannot
// be loaded is not saved).
void UpdateFriendlySourceNames(BACKUPPROFILE& profile);
