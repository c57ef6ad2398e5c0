// The bodies of the destination and restore exports: the backup sets a
// destination holds, one folder of a set, and building and starting a
// restore job. Each answers an eSdkResult. Only local folders (media 3) are
// reachable today; the cloud media answer as an unknown one does.
#pragma once

#include "Backup.h"

int ListAvailableBackupsImpl(int media, const char16_t* localPath, const char16_t* accountName,
                             const char16_t* authorizationResult, char16_t** backups);
int ListBackupContentImpl(int media, const char16_t* localPath, const char16_t* backupName, const char16_t* subPath,
                          const char16_t* accountName, const char16_t* authorizationResult, char16_t** content);
int CreateRestoreProfileImpl(const char16_t* restoreProfileId, const char16_t* restoreProfileJson);
