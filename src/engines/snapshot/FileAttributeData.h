// The attributes, times and size of a file, as the snapshot context and the
// engine's path rules read them.
#pragma once

#include <cstdint>

// Attribute bits.
enum eFileAttribute : uint32_t {
    eFileAttributeReadOnly = 0x00000001,
    eFileAttributeDirectory = 0x00000010,
    eFileAttributeDevice = 0x00000040,  // FIFO, socket or device file
    eFileAttributeNormal = 0x00000080,
    eFileAttributeTemporary = 0x00000100,
    eFileAttributeReparsePoint = 0x00000400,  // a symbolic link
    eFileFlagOpenReparsePoint = 0x00200000,
    eFileFlagDeleteOnClose = 0x04000000,
};

struct FILEATTRIBUTEDATA {
    uint32_t dwFileAttributes = 0;
    // File times: 100 ns since 1601-01-01 UTC. Linux keeps no creation
    // time: it is the last-write time.
    int64_t ftCreationTime = 0;
    int64_t ftLastAccessTime = 0;
    int64_t ftLastWriteTime = 0;
    int64_t nFileSize = 0;
};
