// The bodies of the profile exports: list, create and change, delete, start,
// status information, the scheduled profiles due, and the performance model.
// Each answers an eSdkResult; strings for the host are made with
// AllocResultString.
#pragma once

#include <functional>

#include "Backup.h"

int ListBackupProfilesImpl(char16_t** profiles);
// The body of CreateBackupProfile and ChangeBackupProfile.
int CreateBackupProfileImpl(const char16_t* profileId, const char16_t* profileJson);
int DeleteBackupProfileImpl(const char16_t* profileId);
int StartBackupProfileImpl(const char16_t* profileId);
int GetBackupProfileInformationImpl(const char16_t* profileId, char16_t** information);
int RetrieveScheduledBackupsImpl(char16_t** scheduled);
int SetPerformanceModelImpl(int model);

// "SYSTEM\CurrentControlSet\Services\QsBackup" in the machine hive: its
// "Start" value, when present, is set to 2 (automatic) by every start.
inline constexpr char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\QsBackup";

// Test hook: the present time (an OLE date) the schedule rules of the
// exports read; an empty function brings the system's clock back.
void SetExportClockForTesting(std::function<double()> clock);
