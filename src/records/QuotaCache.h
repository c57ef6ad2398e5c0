// Machine-wide records of the cloud backup engine in the registry store:
// the cached quota of the cloud account (machine hive), refreshed about
// once an hour, and the performance gate's values (the current user's
// hive). Failures are silent: a value that cannot be read counts as
// missing, one that cannot be written leaves the previous state.
#pragma once

#include <cstdint>
#include <functional>

// "Software\Quillmere Ltd.\Quillmere\Backup\Information", in both hives.
inline constexpr char kInformationKey[] = "Software\\Quillmere Ltd.\\Quillmere\\Backup\\Information";

// The present local time as an OLE date; tests put in their own.
using OleClock = std::function<double()>;
// GetCurrentOleDate.
double SystemOleDate();

// True when the cached quota is more than 60 whole minutes old. The first
// question on a machine (no "LastRetrievedQuota" yet) stores the present
// time and answers false.
bool IsQuotaRefreshDue(const OleClock& now = SystemOleDate);
// "OnlineDriveQuota", "OnlineDriveUsage", then "LastRetrievedQuota" (the
// present time); false at the first value that cannot be written.
bool SaveOnlineDriveQuota(uint32_t quota, uint32_t usage, const OleClock& now = SystemOleDate);
// True only when both values exist as 4-byte numbers.
bool LoadOnlineDriveQuota(uint32_t& quota, uint32_t& usage);
// The cached figures say the account is full or nearly so: false without
// figures or for a quota below 10240; true when the usage exceeds the quota
// or at most 1024 units are free.
bool IsOnlineDriveSpaceLow();
