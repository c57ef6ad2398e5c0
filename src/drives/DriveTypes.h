// What every destination drive shares with its owner: the listing records,
// the owner's callback with its codes, and the drives' error codes.
#pragma once

#include <cerrno>
#include <cstdint>
#include <list>
#include <string>

// One entry of a local-folder listing. Names are UTF-8; name is the entry's
// name as stored, realname the name it stands for (equal to name unless the
// backup stores names encrypted or with an ending).
struct LOCALITEM {
    std::string name;
    std::string realname;
    bool directory = false;
    int64_t filesize = 0;  // bytes of the stored file; 0 for folders
    // The stored file's modification time in seconds since 1970, as the
    // local listing read it; 0 for folders and in cloud listings.
    int64_t storedtime = 0;
    // The nanoseconds of storedtime (local listings only).
    int32_t storedtimeNs = 0;
};

// One entry of a destination listing: the local record's fields first, in
// the same order, then what the cloud services add.
struct DRIVEITEM : LOCALITEM {
    bool haschildren = false;
    int32_t modifytime = 0;   // seconds since 1970 UTC; 0 when unknown
    std::string hash;         // left empty by every drive
    int32_t directorytype = 0;
    int32_t devicetype = 0;
};

using LocalItemList = std::list<LOCALITEM>;
using DriveItemList = std::list<DRIVEITEM>;

// The owner's callback: (code, low half, high half, context). lo and hi
// are the two halves of one signed 64-bit value.
using DriveCallback = int (*)(int code, unsigned lo, int hi, void* context);

enum eDriveCallbackCode : int {
    // Cloud drives.
    eDriveTransferPoll = 100,
    eDriveTransferPosition = 101,
    eDriveChunkNetworkFailed = 102,
    eDriveChunkDestinationFull = 103,
    eDriveFileAccessError = 104,
    eDriveTransferProgress = 105,
    // Local-folder drive.
    eLocalDriveGoOn = 200,          // before each block of a copy into the backup: -1 aborts
    eLocalDrivePosition = 201,      // bytes read so far; during a restore non-zero cancels
    eLocalDriveFileAccessError = 202,  // a file cannot be opened: 1 retry, 2 abort
};

// The record a file-access question points at (codes 104 and 202); valid
// only during the call.
// error is the errno of the failed open: see MayMeanGone; EACCES and the
// rest mean that it is there but cannot be read.
struct DRIVEFILEACCESSERROR {
    int error = 0;     // the system's error code (errno)
    std::string path;  // the local file
};

// Whether the errno of a failed open tells of a file or device that may be
// gone (the owner then asks whether the path's volume is still there).
inline bool MayMeanGone(int error) {
    return error == ENOENT || error == ENOTDIR || error == ENODEV || error == ENXIO;
}

// Answers of the owner to a file-access question.
enum eFileAccessAnswer : int { eFileAccessRetry = 1, eFileAccessGiveUp = 2 };

// Error codes of the local-folder drive.
enum eLocalDriveError : int {
    eLocalDriveOK = 0,
    eLocalDriveAborted = -1,
    eLocalDriveNotFound = -2,
    eLocalDriveWrongKey = -3,
    // The folder the backup's own folder lies in is gone (an unplugged
    // disk, a removed folder): nothing is made in its place.
    eLocalDriveDestinationMissing = -4,
    // The source changed while it was read, twice: nothing was stored.
    eLocalDriveSourceChanged = -5,
};

// Error codes of the cloud drives.
enum eDriveError : int {
    eDriveOK = 0,
    eDriveNetwork = -1,
    eDriveFull = -2,
    eDriveNotFound = -3,
    eDriveSkipped = -4,
    eDriveNotAuthorized = -5,
    eDriveWrongKey = -6,
    // The source changed while it was read, twice: nothing was stored.
    eDriveSourceChanged = -7,
};

// Splits a 64-bit value into the callback's two halves and back.
inline void SplitDriveValue(int64_t value, unsigned& lo, int& hi) {
    const auto bits = static_cast<uint64_t>(value);
    lo = static_cast<unsigned>(bits & 0xFFFFFFFFu);
    hi = static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(bits >> 32)));
}
inline int64_t JoinDriveValue(unsigned lo, int hi) {
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(hi)) << 32) | lo);
}
