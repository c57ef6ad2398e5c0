// The eight exports of libBackup.so the restore tool calls, reached through a
// table so that tests can put a fake library in its place.
#pragma once

#include "Backup.h"

namespace restoretool {

// Sign-in exports: (media, out URL) -> session key 1..32767 or -1..-3;
// (session key, out account name, out authorization result) -> 0, 35 while
// the sign-in is not complete, 27.
using GetAuthorizationURLFn = int (*)(int media, char16_t** url);
using GetAuthorizationResultFn = int (*)(int session, char16_t** accountName, char16_t** authorizationResult);

struct BackupExports {
    int (*Initialize)(const char16_t* configuration, LogCallback logCallback,
                      BackupStatusCallback backupStatusCallback, RestoreStatusCallback restoreStatusCallback,
                      void* context) = nullptr;
    void (*Uninitialize)() = nullptr;
    // A library without the sign-in exports leaves these two null; the
    // dialog then treats every sign-in as failed.
    GetAuthorizationURLFn GetAuthorizationURL = nullptr;
    void (*FreeResultString)(char16_t* result) = nullptr;
    int (*ListAvailableBackups)(int media, const char16_t* localPath, const char16_t* accountName,
                                const char16_t* authorizationResult, char16_t** backups) = nullptr;
    GetAuthorizationResultFn GetAuthorizationResult = nullptr;
    int (*GenerateEncryptionPassPhrase)(const char16_t* passphrase, char16_t** wrapped) = nullptr;
    int (*CreateRestoreProfile)(const char16_t* restoreProfileId, const char16_t* restoreProfileJson) = nullptr;
    // Stops the running restore (model 2: it ends with Ended before the call
    // returns) and lets the next one run again (model 0).
    int (*SetPerformanceModel)(int model) = nullptr;
};

}  // namespace restoretool
