// One pending file-system change of a continuous run and the change types.
#pragma once

#include <cstdint>
#include <string>

// The watcher's actions 1 added, 2 modified, 3 removed, 4 renamed are these
// values 1 to 4.
enum eFCT : int32_t {
    eFCTUnknown = 0,
    eFCTNew = 1,
    eFCTChanged = 2,
    eFCTDeleted = 3,
    eFCTRenamed = 4,
    eFCTNeedsReindex = 5,
};

// "eFCTNew" and so on; any other value as its decimal text.
std::string ChangeTypeName(int32_t type);

// Files up to this size count as small (the shorter retry delays).
inline constexpr int64_t kSmallFileLimit = 0xFFFFF;

// Drive and system errors a change remembers from its last attempt.
inline constexpr int32_t kChangeErrorSharingViolation = 32;
inline constexpr int32_t kChangeErrorNetwork = -1;       // also: a local copy given up
inline constexpr int32_t kChangeErrorSkippedByUser = -4;

struct CHANGEITEM {
    uint64_t seenTick = 0;        // when it was queued
    uint64_t notBeforeTick = 0;   // with notBefore: not handed out earlier
    uint64_t lastTransferTick = 0;
    int32_t changeType = eFCTUnknown;
    int32_t retryCount = 0;
    int32_t lastError = 0;
    std::string path;             // for a rename: the old path
    std::string newPath;          // the new path of a rename
    bool smallFile = true;        // at most kSmallFileLimit bytes, or size unknown, a folder, deleted
    bool taken = false;           // handed out to a processing thread
    bool merged = false;          // superseded by a later change of the path
    bool notBefore = false;
};
