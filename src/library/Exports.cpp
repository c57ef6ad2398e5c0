// The exported C functions of libBackup.so. Nothing is thrown across this
// boundary, and no thread of the host is left impersonating: a throw from
// inside an impersonated scope reverts here as well. Profile exports answer
// eSdkNotInitialized without a server: before Initialize the data folder is
// not the host's.
#include <cstdlib>
#include <utility>

#include "Backup.h"
#include "library/AuthorizationExports.h"
#include "library/BackupServer.h"
#include "library/DestinationExports.h"
#include "library/KeyExports.h"
#include "library/ProfileExports.h"
#include "library/QuotaExport.h"
#include "platform/Token.h"

namespace {

// Whether a throw out of an export also puts the calling thread back under
// the library's own identity (the bodies that may borrow a user's).
enum class Revert : bool { No, Yes };

// The one guard of every export: nothing thrown crosses the boundary, the
// host gets codeOnThrow instead.
template <typename Body>
int Guarded(int codeOnThrow, Revert revert, Body&& body) {
    try {
        return body();
    } catch (...) {
        if (revert == Revert::Yes) platform::RevertToSelf();
        return codeOnThrow;
    }
}

// A profile export: eSdkNotInitialized without a server, else guarded.
template <typename Body>
int GuardedWithServer(Body&& body) {
    if (!GetBackupServer()) return eSdkNotInitialized;
    return Guarded(eSdkOutOfMemory, Revert::Yes, std::forward<Body>(body));
}

}  // namespace

extern "C" {

BACKUP_API int Initialize(const char16_t* configuration, LogCallback logCallback,
                          BackupStatusCallback backupStatusCallback, RestoreStatusCallback restoreStatusCallback,
                          void* context) {
    return Guarded(eSdkOutOfMemory, Revert::Yes, [&] {
        return InitializeLibrary(configuration, logCallback, backupStatusCallback, restoreStatusCallback, context);
    });
}

BACKUP_API void Uninitialize(void) {
    Guarded(0, Revert::Yes, [] {
        UninitializeLibrary();
        return 0;
    });
}

BACKUP_API void FreeResultString(char16_t* result) { std::free(result); }

BACKUP_API int ListBackupProfiles(char16_t** profiles) {
    if (!GetBackupServer()) {
        if (profiles) *profiles = nullptr;
        return eSdkNotInitialized;
    }
    return Guarded(eSdkOutOfMemory, Revert::Yes, [&] { return ListBackupProfilesImpl(profiles); });
}

BACKUP_API int CreateBackupProfile(const char16_t* profileId, const char16_t* profileJson) {
    return GuardedWithServer([&] { return CreateBackupProfileImpl(profileId, profileJson); });
}

BACKUP_API int ChangeBackupProfile(const char16_t* profileId, const char16_t* profileJson) {
    return GuardedWithServer([&] { return CreateBackupProfileImpl(profileId, profileJson); });
}

BACKUP_API int DeleteBackupProfile(const char16_t* profileId) {
    return GuardedWithServer([&] { return DeleteBackupProfileImpl(profileId); });
}

BACKUP_API int StartBackupProfile(const char16_t* profileId) {
    return Guarded(eSdkOutOfMemory, Revert::Yes, [&] { return StartBackupProfileImpl(profileId); });
}

BACKUP_API int GetBackupProfileInformation(const char16_t* profileId, char16_t** information) {
    return GuardedWithServer([&] { return GetBackupProfileInformationImpl(profileId, information); });
}

BACKUP_API int RetrieveScheduledBackups(char16_t** scheduled) {
    return Guarded(eSdkOutOfMemory, Revert::Yes, [&] { return RetrieveScheduledBackupsImpl(scheduled); });
}

BACKUP_API int SetPerformanceModel(int model) {
    return Guarded(eSdkOutOfMemory, Revert::Yes, [&] { return SetPerformanceModelImpl(model); });
}

BACKUP_API int ListAvailableBackups(int media, const char16_t* localPath, const char16_t* accountName,
                                    const char16_t* authorizationResult, char16_t** backups) {
    return Guarded(eSdkOutOfMemory, Revert::Yes, [&] {
        return ListAvailableBackupsImpl(media, localPath, accountName, authorizationResult, backups);
    });
}

BACKUP_API int ListBackupContent(int media, const char16_t* localPath, const char16_t* backupName,
                                 const char16_t* subPath, const char16_t* accountName,
                                 const char16_t* authorizationResult, char16_t** content) {
    return Guarded(eSdkOutOfMemory, Revert::Yes, [&] {
        return ListBackupContentImpl(media, localPath, backupName, subPath, accountName, authorizationResult, content);
    });
}

BACKUP_API int GetBackupQuota(int media, const char16_t* authorizationResult, int64_t* usedBytes, int64_t* totalBytes) {
    return Guarded(eSdkOutOfMemory, Revert::No,
                   [&] { return GetBackupQuotaImpl(media, authorizationResult, usedBytes, totalBytes); });
}

BACKUP_API int CreateRestoreProfile(const char16_t* restoreProfileId, const char16_t* restoreProfileJson) {
    return Guarded(eSdkOutOfMemory, Revert::Yes,
                   [&] { return CreateRestoreProfileImpl(restoreProfileId, restoreProfileJson); });
}

BACKUP_API int GetAuthorizationURL(int media, char16_t** url) {
    return Guarded(-2, Revert::No, [&] { return GetAuthorizationURLImpl(media, url); });
}

BACKUP_API int GetAuthorizationResult(int session, char16_t** accountName, char16_t** authorizationResult) {
    return Guarded(eSdkOutOfMemory, Revert::No,
                   [&] { return GetAuthorizationResultImpl(session, accountName, authorizationResult); });
}

BACKUP_API int GenerateEncryptionPassPhrase(const char16_t* passphrase, char16_t** wrapped) {
    return Guarded(eSdkOutOfMemory, Revert::No, [&] { return GenerateEncryptionPassPhraseImpl(passphrase, wrapped); });
}

BACKUP_API int EncryptString(const char16_t* text, char16_t** encrypted) {
    return Guarded(eSdkOutOfMemory, Revert::No, [&] { return EncryptStringImpl(text, encrypted); });
}

}  // extern "C"
