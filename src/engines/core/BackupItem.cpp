#include "engines/core/BackupItem.h"

#include "platform/Format.h"

std::string ActionName(int32_t action) {
    static const char* const names[] = {
        "eActionNone",          "eActionPartialUpload",        "eActionPatchFile",
        "eActionUploadFile",    "eActionRemoveDirectory",      "eActionRemoveFile",
        "eActionCreateDirectory", "eActionCreateEncryptedDirectory", "eActionValidateCache",
        "eActionRestoreFile",   "eActionBackupMail",           "eActionRestoreMail",
        "eActionCheckVersioningFolder", "eActionRenameDirectory", "eActionRenameFile",
    };
    if (action >= 0 && action < static_cast<int32_t>(sizeof names / sizeof names[0])) return names[action];
    return platform::StrFormat("%i", action);
}
