// One work item of an engine's work queue and the actions it can carry.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct CHANGEITEM;

enum eAction : int32_t {
    eActionNone = 0,
    eActionPartialUpload = 1,
    eActionPatchFile = 2,
    eActionUploadFile = 3,
    eActionRemoveDirectory = 4,
    eActionRemoveFile = 5,
    eActionCreateDirectory = 6,
    eActionCreateEncryptedDirectory = 7,
    eActionValidateCache = 8,
    eActionRestoreFile = 9,
    eActionBackupMail = 10,
    eActionRestoreMail = 11,
    eActionCheckVersioningFolder = 12,
    eActionRenameDirectory = 13,
    eActionRenameFile = 14,
};

// "eActionUploadFile" and so on; any other value as its decimal text.
std::string ActionName(int32_t action);

// A plain record, copied whole into the queue.
struct BACKUPITEM {
    std::string localPath;      // for a restore: the path below the target
    std::string remotePath;     // for a rename: the old remote path
    std::string auxPath;        // free for the action handlers
    std::string newRemotePath;  // the remote path after a rename
    std::string topLevelItem;   // when set, finishing the item counts it down
    bool directory = false;
    bool replacesCopy = false;  // an earlier copy exists on the destination
    int64_t size = 0;
    int64_t removalSize = 0;    // size of the stored copy a removal drops
    int32_t modifyTime = 0;     // seconds since 1970 UTC
    uint64_t queueTime = 0;     // tick count some producers set
    int32_t action = eActionNone;
    bool inProgress = false;    // taken by a processing thread
    bool fromChange = false;    // made from a CHANGEITEM
    bool rescan = false;        // made by a rescan; not counted in the totals
    CHANGEITEM* change = nullptr;  // not owned
    bool compressed = false;    // restore items
    std::array<uint8_t, 32> key{};  // file key of an encrypted restore item; zero when none
    bool hasKey = false;        // restore items: key holds a file key (which may start with 0)
    bool namesInClear = false;  // restore items with a key: the file carries no name header
};
