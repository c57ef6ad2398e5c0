// The body of the quota export: how full a cloud account is, asked of the
// service with a client made for the one call.
#pragma once

#include <cstdint>

#include "Backup.h"

int GetBackupQuotaImpl(int media, const char16_t* authorizationResult, int64_t* used, int64_t* total);
