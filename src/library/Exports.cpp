// The exported C functions of libBackup.so. Nothing is thrown across this
// boundary, and no thread of the host is left impersonating: a throw from
// inside an impersonated scope reverts here as well. Profile exports answer
// eSdkNotInitialized without a server: before Initialize the data folder is
// not the host's.
#include <cstdlib>

#include "Backup.h"
#include "library/AuthorizationExports.h"
#include "library/BackupServer.h"
#include "library/DestinationExports.h"
#include "library/KeyExports.h"
#include "library/ProfileExports.h"
#include "library/QuotaExport.h"
#include "platform/Token.h"

extern "C" {

BACKUP_API int Initialize(const char16_t* configuration, LogCallback logCallback,
                          BackupStatusCallback backupStatusCallback, RestoreStatusCallback restoreStatusCallback,
                          void* context) {
    try {
        return InitializeLibrary(configuration, logCallback, backupStatusCallback, restoreStatusCallback, context);
    } catch (...) {
        platform::RevertToSelf();
        return eSdkOutOfMemory;
    }
}

BACKUP_API void Uninitialize(void) {
    try {
        UninitializeLibrary();
    } catch (...) {
        platform::RevertToSelf();
    }
}

BACKUP_API void FreeResultString(char16_t* result) { std::free(result); }

BACKUP_API int ListBackupProfiles(char16_t** profiles) {
    if (!GetBackupServer()) {
        if (profiles) *profiles = nullptr;
        return eSdkNotInitialized;
    }
    try {
        return ListBackupProfilesImpl(profiles);
    } catch (...) {
        platform::RevertToSelf();
        return eSdkOutOfMemory;
    }
}

BACKUP_API int CreateBackupProfile(const char16_t* profileId, const char16_t* profileJson) {
    if (!GetBackupServer()) {
        return eSdkNotInitialized;
    }
    try {
        return CreateBackupProfileImpl(profileId, profileJson);
    } catch (...) {
        platform::RevertToSelf();
        return eSdkOutOfMemory;
    }
}

BACKUP_API int ChangeBackupProfile(const char16_t* profileId, const char16_t* profileJson) {
    if (!GetBackupServer()) {
        return eSdkNotInitialized;
    }
    try {
        return CreateBackupProfileImpl(profileId, profileJson);
    } catch (...) {
        platform::RevertToSelf();
        return eSdkOutOfMemory;
    }
}

BACKUP_API int DeleteBackupProfile(const char16_t* profileId) {
    if (!GetBackupServer()) {
        return eSdkNotInitialized;
    }
    try {
        return DeleteBackupProfileImpl(profileId);
    } catch (...) {
        platform::RevertToSelf();
        return eSdkOutOfMemory;
    }
}

BACKUP_API int StartBackupProfile(const char16_t* profileId) {
    try {
        return StartBackupProfileImpl(profileId);
    } catch (...) {
        platform::RevertToSelf();
        return eSdkOutOfMemory;
    }
}

BACKUP_API int GetBackupProfileInformation(const char16_t* profileId, char16_t** information) {
    if (!GetBackupServer()) {
        return eSdkNotInitialized;
    }
    try {
        return GetBackupProfileInformationImpl(profileId, information);
    } catch (...) {
        platform::RevertToSelf();
        return eSdkOutOfMemory;
    }
}

BACKUP_API int RetrieveScheduledBackups(char16_t** scheduled) {
    try {
        return RetrieveScheduledBackupsImpl(scheduled);
    } catch (...) {
        platform::RevertToSelf();
        return eSdkOutOfMemory;
    }
}

BACKUP_API int SetPerformanceModel(int model) {
    try {
        return SetPerformanceModelImpl(model);
    } catch (...) {
        platform::RevertToSelf();
        return eSdkOutOfMemory;
    }
}

BACKUP_API int ListAvailableBackups(int media, const char16_t* localPath, const char16_t* accountName,
                                    const char16_t* authorizationResult, char16_t** backups) {
    try {
        return ListAvailableBackupsImpl(media, localPath, accountName, authorizationResult, backups);
    } catch (...) {
        platform::RevertToSelf();
        return eSdkOutOfMemory;
    }
}

BACKUP_API int ListBackupContent(int media, const char16_t* localPath, const char16_t* backupName,
                                 const char16_t* subPath, const char16_t* accountName,
                                 const char16_t* authorizationResult, char16_t** content) {
    try {
        return ListBackupContentImpl(media, localPath, backupName, subPath, accountName, authorizationResult,
                                     content);
    } catch (...) {
        platform::RevertToSelf();
        return eSdkOutOfMemory;
    }
}

BACKUP_API int GetBackupQuota(int media, const char16_t* authorizationResult, int64_t* usedBytes,
                              int64_t* totalBytes) {
    try {
        return GetBackupQuotaImpl(media, authorizationResult, usedBytes, totalBytes);
    } catch (...) {
        return eSdkOutOfMemory;
    }
}

BACKUP_API int CreateRestoreProfile(const char16_t* restoreProfileId, const char16_t* restoreProfileJson) {
    try {
        return CreateRestoreProfileImpl(restoreProfileId, restoreProfileJson);
    } catch (...) {
        platform::RevertToSelf();
        return eSdkOutOfMemory;
    }
}

BACKUP_API int GetAuthorizationURL(int media, char16_t** url) {
    try {
        return GetAuthorizationURLImpl(media, url);
    } catch (...) {
        return -2;
    }
}

BACKUP_API int GetAuthorizationResult(int session, char16_t** accountName, char16_t** authorizationResult) {
    try {
        return GetAuthorizationResultImpl(session, accountName, authorizationResult);
    } catch (...) {
        return eSdkOutOfMemory;
    }
}

BACKUP_API int GenerateEncryptionPassPhrase(const char16_t* passphrase, char16_t** wrapped) {
    try {
        return GenerateEncryptionPassPhraseImpl(passphrase, wrapped);
    } catch (...) {
        return eSdkOutOfMemory;
    }
}

BACKUP_API int EncryptString(const char16_t* text, char16_t** encrypted) {
    try {
        return EncryptStringImpl(text, encrypted);
    } catch (...) {
        return eSdkOutOfMemory;
    }
}

}  // extern "C"
