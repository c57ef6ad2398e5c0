/* The C boundary of libBackup.so.
 *
 * Strings are zero-terminated UTF-16 (char16_t). Strings the library returns
 * are allocated by the library and released only with FreeResultString.
 * Callbacks are called on the library's own threads; their text arguments
 * are valid only during the call. */
#ifndef QUILLMERE_BACKUP_H
#define QUILLMERE_BACKUP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

#if defined(BACKUP_BUILDING_LIBRARY)
#define BACKUP_API __attribute__((visibility("default")))
#else
#define BACKUP_API
#endif

/* Log levels of the log callback. */
enum eLogCallbackLevel { eLogCallbackError = 1, eLogCallbackWarning = 2, eLogCallbackInformation = 3 };

/* The answer of a status callback that lets the engine go on. */
enum { eStatusCallbackContinue = 3 };

typedef void (*LogCallback)(void* context, const char16_t* message, int level);
/* (context, notification type, profile id, status JSON) -> 3 to go on */
typedef int (*BackupStatusCallback)(void* context, int notificationType, const char16_t* profileId,
                                    const char16_t* statusJson);
/* (context, notification type, restore profile id, status JSON) -> 3 to go on */
typedef int (*RestoreStatusCallback)(void* context, int notificationType, const char16_t* restoreProfileId,
                                     const char16_t* statusJson);

/* Results of the exports. */
enum eSdkResult {
    eSdkOk = 0,
    eSdkNotInitialized = 1,
    eSdkAlreadyInitialized = 2,
    eSdkServerStartFailed = 4,
    eSdkInvalidParameter = 7,
    eSdkInvalidConfiguration = 8,
    eSdkInvalidResponse = 9,
    eSdkProfileFolderFailed = 10,
    eSdkProfileReadFailed = 11,
    eSdkProfileWriteFailed = 12,
    eSdkAttrReadFailed = 13,
    eSdkProfileNotFound = 14,
    eSdkProfileAccessDenied = 15,
    eSdkAttrInvalid = 16,
    eSdkPerformanceModelDisabled = 23,
    eSdkScheduledBackupNotDue = 24,
    eSdkEngineInitFailed = 25,
    eSdkEngineRunFailed = 26,
    eSdkOutOfMemory = 27,
    eSdkProfileSearchFailed = 28,
    eSdkProfileSearchBroken = 29,
    eSdkAuthConfigFailed = 30,
    eSdkValueOutOfRange = 31,
    eSdkListingFailed = 32,
    eSdkUserProcessNotFound = 33,
    eSdkRestoreProfileSaveFailed = 34,
    eSdkAuthorizationPending = 35,
    eSdkProfileTextUnconvertible = 36,
    eSdkTokenFailed = 37,
    eSdkQuotaRequestFailed = 38,
    eSdkDriveRequestFailed = 39,
    eSdkHiddenWindowFailed = 40,
    eSdkBackupRunning = 41 /* a run of the profile is going on (StartBackupProfile, or iLastError of
                              the Started and Ended of a start that found it so) */
};

/* Notification types of the backup-status callback (8 has no name). */
enum eBackupStatusNotification {
    eBackupStatusNotificationUndefined = 0,
    eBackupStatusNotificationStarted = 1,
    eBackupStatusNotificationResumed = 2,
    eBackupStatusNotificationProgress = 3,
    eBackupStatusNotificationEnded = 4,
    eBackupStatusNotificationAuthorizeNeeded = 5,
    eBackupStatusNotificationSourceMissing = 6,
    eBackupStatusNotificationDestinationMissing = 7,
    eBackupStatusNotificationBadEncryptionPwd = 9
};

/* iLastError of the status JSON: 100 the run could not be set up, 101 a
 * worker thread could not be set up, 102 the sources or the destination
 * could not be listed, 103 cancelled, 105 the copies written could not be
 * flushed to the destination's disk at the run's end (none of the run's
 * copies counts as stored), 104, 107, 109, 110, 111 conditions of the
 * cloud engine (111 the cloud storage is full), 211 a status text could not
 * be built or the host did not let the stop proceed. */

/* Notification types of the restore-status callback. */
enum eRestoreStatusNotification {
    eRestoreStatusNotificationUndefined = 0,
    eRestoreStatusNotificationStarted = 1,
    eRestoreStatusNotificationResumed = 2,
    eRestoreStatusNotificationProgress = 3,
    eRestoreStatusNotificationEnded = 4,
    eRestoreStatusNotificationAuthorizeNeeded = 5,
    eRestoreStatusNotificationEncryptionKeyNeeded = 6
};

/* Set-up. The callbacks and the context may be null. Initialize and
 * Uninitialize may be called from any threads (they run one at a time), but
 * no other export may be running or called while Uninitialize runs: it frees
 * the state they work on. Profile exports answer 1 before Initialize and
 * after Uninitialize. */
BACKUP_API int Initialize(const char16_t* configuration, LogCallback logCallback,
                          BackupStatusCallback backupStatusCallback, RestoreStatusCallback restoreStatusCallback,
                          void* context);
BACKUP_API void Uninitialize(void);

/* Performance models of SetPerformanceModel. */
enum ePerformanceModel {
    ePerformanceModelNormal = 0,   /* scheduled backups run freely */
    ePerformanceModelLow = 1,      /* scheduled backups pass the performance gate */
    ePerformanceModelDisabled = 2  /* running engines stop; new backups and restores are refused (23) */
};

/* Profiles. Ids name files: an id that is empty, ".", "..", holds "/", "\"
 * or a control character, or ends in "_status" is refused with 7. */

/* 0 and *profiles = the JSON list [{"<id>":"<name>"},...]; else the store's
 * code with *profiles = null. */
BACKUP_API int ListBackupProfiles(char16_t** profiles);
/* Reads, validates and saves the profile configuration JSON under the id
 * given (the "id" inside the JSON is not compared with it). The two are
 * one function. Besides the id rule above, 7 refuses: a null or empty id
 * or JSON, an id of blanks only, an encrypted profile whose pass phrase is
 * not in the wrapped form of GenerateEncryptionPassPhrase, and a local
 * destination that is a source or a folder above one. Else the reader's or
 * the validation's code, or the store's. A local destination named by a
 * symbolic link is kept as named; each run follows the link once, at its
 * start, and backs up into the folder it leads to then (a linked source is
 * followed the same way, and so is a restore target). */
BACKUP_API int CreateBackupProfile(const char16_t* profileId, const char16_t* profileJson);
BACKUP_API int ChangeBackupProfile(const char16_t* profileId, const char16_t* profileJson);
/* Removes the profile's configuration file: 0, 7, 14 not found, 15 access denied, 1. */
BACKUP_API int DeleteBackupProfile(const char16_t* profileId);
/* 0 when a runner thread started; 23 while the model is disabled, 24 for a
 * scheduled profile not yet due, 25 when no engine was made (also when a
 * continuous run of the profile is only told to start over), 26 when the
 * runner could not start, 41 when a run of the profile is going on (in this
 * or another process; a start that only learns so once its runner began
 * sends Started and Ended with iLastError 41); else the store's code. */
BACKUP_API int StartBackupProfile(const char16_t* profileId);
/* 0 and *information = the profile's status JSON; on failure *information
 * is left as it was. */
BACKUP_API int GetBackupProfileInformation(const char16_t* profileId, char16_t** information);
/* 0 and *scheduled = {"ScheduledBackups":["<id>",...]}: the profiles
 * scheduled by interval whose next run has passed. 1 before Initialize. */
BACKUP_API int RetrieveScheduledBackups(char16_t** scheduled);
/* 0, 1 before Initialize, 31 for a value that is no model (it stays stored). */
BACKUP_API int SetPerformanceModel(int model);

/* Destinations. Media 3 is a local folder, 5 Dropbox, 6 Google Drive, 7
 * OneDrive; the cloud media sign in with the account name and authorization
 * result (30 when that cannot be set up). Any other medium answers 31 (27 in
 * CreateRestoreProfile). */

/* 0 and *backups = {"AvailableBackups":[{"<set>":<word>},...]}, the sets
 * holding a "backup.attr" word, ordered by name (cloud: their remote paths,
 * a set not searched further); for a local folder without any set 0 and
 * *backups = null, for a cloud account {"AvailableBackups":[]}. *backups is null on every failure: 7 (no
 * path, or not an existing folder of at least two characters without a
 * trailing "/"), 32 the folder cannot be listed. */
BACKUP_API int ListAvailableBackups(int media, const char16_t* localPath, const char16_t* accountName,
                                    const char16_t* authorizationResult, char16_t** backups);
/* 0 and *content = [{"name":..,"realname":..,"filesize":..,"directory":..},...]
 * for the folder subPath (null: the set's top) of the set backupName in the
 * local folder (cloud: "haschildren", "modifytime", "hash", "directorytype"
 * and "devicetype" follow); 7, 13 or 16 (its "backup.attr" cannot be read),
 * 32. */
BACKUP_API int ListBackupContent(int media, const char16_t* localPath, const char16_t* backupName,
                                 const char16_t* subPath, const char16_t* accountName,
                                 const char16_t* authorizationResult, char16_t** content);
/* 0 with *usedBytes and *totalBytes of the cloud account the authorization
 * result signs in to (Dropbox 5, Google Drive 6, OneDrive 7); 7 without an authorization
 * result, 31 for another medium, 37 no access token, 38 (Dropbox, OneDrive) or
 * 39 (Google Drive) the service did not answer, 9 an answer without the two
 * counts (*usedBytes may then be set). */
BACKUP_API int GetBackupQuota(int media, const char16_t* authorizationResult, int64_t* usedBytes,
                              int64_t* totalBytes);
/* Reads the restore job JSON, keeps each item's "backup.attr" word in it,
 * saves it under its id (the argument when the JSON has none) and starts
 * its restore: 0 when the runner started; 7, 8, 13, 16, 23, 25, 26, 27, 33
 * (no session process of the user), 34 (the job could not be saved). */
/* The "iLastError" of a restore's Ended: 0 when it ran through ("iFilesErrors"
 * then counts the files it could not restore, "i64FilesBackedUp" those it
 * restored), or, when one reason stopped most of the files it could not
 * restore, 107 (the target's disk has no room) or 112 (the target cannot be
 * written: read-only, no permission); 100 when it could not begin
 * (the user's identity, the source folder or the account's sign-in, or the
 * listing of its items; a pass phrase that does not open the set is told
 * first by EncryptionKeyNeeded); 101
 * when a processing thread could not start, take the user's identity or open
 * its drive; 105 when the restored files could not be flushed to their disk;
 * 103 when the host did not answer 3 to Started; 211 when the status of
 * Started could not be made. */
BACKUP_API int CreateRestoreProfile(const char16_t* restoreProfileId, const char16_t* restoreProfileJson);

/* Cloud sign-in (media 5 Dropbox, 6 Google Drive, 7 OneDrive). Neither
 * export waits for the network: a thread of the library asks the token
 * relay and the service while the user signs in. */

/* *url = the service's authorize page for a new sign-in session, to open in
 * the user's browser; the result is the session's number (1 to 32767), or
 * -1 for another medium and when the configuration leaves the service's
 * application id or "TokenRelayHost" empty (logged with the setting's
 * name), -2 for a null url, when the text cannot be allocated or every
 * session number is taken, -3 when no random session hash can be made
 * (*url is null for each of them). */
BACKUP_API int GetAuthorizationURL(int media, char16_t** url);
/* 0 with *accountName and *authorizationResult (the refresh token that
 * profiles and restore jobs carry) once the user has signed in; the session
 * is then gone. 35 while the sign-in is not complete (also for a number that
 * names no session), 27 when the texts cannot be allocated, 7 for a null
 * out-argument; both outs are null unless it answers 0. Uninitialize stops
 * the library's polling thread; sessions stay, and the next call starts it
 * again. */
BACKUP_API int GetAuthorizationResult(int session, char16_t** accountName, char16_t** authorizationResult);

/* Keys. Neither export logs what it protects. */

/* 0 and *wrapped = the 128-hexadecimal-digit wrapped form of the pass
 * phrase; 7 for a pass phrase of fewer than 5 characters, 1 when it cannot
 * be wrapped. */
BACKUP_API int GenerateEncryptionPassPhrase(const char16_t* passphrase, char16_t** wrapped);
/* 0 and *encrypted = the machine-bound text form of text (null counts as
 * empty); 1 when it cannot be made. */
BACKUP_API int EncryptString(const char16_t* text, char16_t** encrypted);

/* Releases a string returned by any export; null is allowed. */
BACKUP_API void FreeResultString(char16_t* result);

#ifdef __cplusplus
}
#endif

#endif /* QUILLMERE_BACKUP_H */
