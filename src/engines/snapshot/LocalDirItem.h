// One entry of a folder listing taken through the snapshot context.
#pragma once

#include <cstdint>
#include <string>

struct LOCALDIRITEM {
    bool bDirectory = false;
    // The file's size; 0 for folders; -1 when it cannot be read.
    int64_t i64Size = 0;
    // Last-write time in seconds since 1970 (clamped to 10 ... 2147483637);
    // 0 for folders; -1 when it cannot be read.
    int32_t iTime = 0;
    // The entry's name as the file system gives it (no path).
    std::string strName;
    // The nanoseconds of iTime (0 where they cannot be read).
    int32_t iTimeNs = 0;
};
