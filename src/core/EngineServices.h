// What the streams and drives use of the backup engines, which live in a
// higher layer: the engine's snapshot context with the snapshot functions
// that read files inside it, and the device reference of a path. The
// engines fill these in; nothing here has a body.
#pragma once

#include <cstdint>
#include <string>

// The engine's snapshot context. The engines define it; everything below
// only passes it back to the engine's own functions.
class CBackupVss;

// A file opened inside a snapshot: a file descriptor, -1 when none. Whoever
// holds it closes it with close().
using SnapshotFileHandle = int;
constexpr SnapshotFileHandle kNoSnapshotFile = -1;

// The snapshot functions of an engine, each taking the engine's context
// first. Paths are the local paths as the user sees them (UTF-8). Every
// function serialises itself on the context's own lock.
//
// Size of the file inside the snapshot.
using QMVSS_GetFileSizeFn = bool (*)(CBackupVss* vss, const std::string& path, int64_t* size);
// Times of the file inside the snapshot, as file times (100 ns since
// 1601). Linux keeps no creation time: the creation time may be the
// last-write time.
using QMVSS_GetFileTimeFn = bool (*)(CBackupVss* vss, const std::string& path, int64_t* creationTime,
                                     int64_t* lastWriteTime);
// Opens the file inside the snapshot for reading. A handle passed in that is
// not kNoSnapshotFile is closed first; the new handle is stored whatever the
// outcome.
using QMVSS_OpenFileFn = bool (*)(CBackupVss* vss, const std::string& path, SnapshotFileHandle* handle);
// Moves to offset from the file's beginning; false for a negative offset, a
// null or invalid handle or a failed seek.
using QMVSS_SetFilePointerFn = bool (*)(CBackupVss* vss, SnapshotFileHandle* handle, int64_t* offset);
// One read of up to *length bytes into *buffer; *read gets the count. With a
// negative length, a null buffer or an invalid handle it sets *length to 0
// and *read to 0xFFFFFFFF and answers false.
using QMVSS_ReadFileFn = bool (*)(CBackupVss* vss, SnapshotFileHandle* handle, void** buffer, int32_t* length,
                                  uint32_t* read);

// The snapshot members of a backup engine that the snapshot stream and the
// drives' snapshot uploads use. The engine class carries them (it derives
// from this record) and fills them while it sets up its run; they stay null
// for an engine that reads no snapshots.
struct CSnapshotFunctions {
    CBackupVss* m_pVss = nullptr;
    QMVSS_GetFileSizeFn m_fQMVSS_GetFileSize = nullptr;
    QMVSS_GetFileTimeFn m_fQMVSS_GetFileTime = nullptr;
    QMVSS_OpenFileFn m_fQMVSS_OpenFile = nullptr;
    QMVSS_SetFilePointerFn m_fQMVSS_SetFilePointer = nullptr;
    QMVSS_ReadFileFn m_fQMVSS_ReadFile = nullptr;
};

// The device reference of a path, kept per source item in the profiles.
struct DEVICEVOLUME {
    std::string deviceid;    // instance id of the disk device
    std::string devicename;  // friendly name of the device
    uint32_t volume = 0;     // volume serial number
    int32_t volumeidx = -1;  // index of the volume on the device
};
