/*
 * Keeps a cloud account's quota and usage, and the time they were stored, as three values under
 * one registry key of the machine hive. The age check reads only the time and the space check only
 * the two numbers, so each works without the other. Nothing is held in memory between calls: every
 * function opens the hive anew.
 */
#include "records/QuotaCache.h"

#include <cmath>
#include <cstring>

#include "core/RegistryStore.h"
#include "core/Utils.h"

namespace {

constexpr char kQuota[] = "OnlineDriveQuota";
constexpr char kUsage[] = "OnlineDriveUsage";
constexpr char kLastRetrieved[] = "LastRetrievedQuota";

// A missing value and one of another type both give false.
bool ReadDword(const CRegistryStore& hive, const char* name, uint32_t& out) {
    RegValue v;
    return hive.ReadValue(kInformationKey, name, v) == RegResult::kOk && v.AsDword(out);
}

bool WriteDate(CRegistryStore& hive, const char* name, double date) {
    return hive.WriteValue(kInformationKey, name, RegValue::Binary(&date, sizeof date));
}

}  // namespace

double SystemOleDate() { return GetCurrentOleDate(); }

bool IsQuotaRefreshDue(const OleClock& now) {
    CRegistryStore hive = OpenRegistryHive(eRegistryHive::LocalMachine);
    const double present = now();
    RegValue v;
    if (hive.ReadValue(kInformationKey, kLastRetrieved, v) != RegResult::kOk) {
        // The first question only starts the clock.
        WriteDate(hive, kLastRetrieved, present);
        return false;
    }
    double last = 0;
    if (v.type != eRegBinary || v.data.size() != sizeof last) return false;
    std::memcpy(&last, v.data.data(), sizeof last);
    // Written as a negation so that a NaN is refused along with zero and negative times.
    if (!(last > 0)) return false;
    // Whole minutes, after rounding the difference by half a second away
    // from zero.
    double days = present - last;
    // An age of 60 min 59.4 s becomes 60 min 59.9 s and truncates to 60, not yet due; 60 min 59.6
    // s becomes 61 min 0.1 s and is due.
    days += days >= 0 ? 0.5 / 86400.0 : -0.5 / 86400.0;
    const double minutes = std::trunc(days * 1440.0);
    return minutes > 60;
}

bool SaveOnlineDriveQuota(uint32_t quota, uint32_t usage, const OleClock& now) {
    CRegistryStore hive = OpenRegistryHive(eRegistryHive::LocalMachine);
    return hive.WriteValue(kInformationKey, kQuota, RegValue::Dword(quota)) &&
           hive.WriteValue(kInformationKey, kUsage, RegValue::Dword(usage)) &&
           WriteDate(hive, kLastRetrieved, now());
}

bool LoadOnlineDriveQuota(uint32_t& quota, uint32_t& usage) {
    const CRegistryStore hive = OpenRegistryHive(eRegistryHive::LocalMachine);
    uint32_t q = 0, u = 0;
    // Reads into locals first, so the caller's variables stay untouched unless both values were
    // found.
    if (!ReadDword(hive, kQuota, q) || !ReadDword(hive, kUsage, u)) return false;
    quota = q;
    usage = u;
    return true;
}

bool IsOnlineDriveSpaceLow() {
    uint32_t quota = 0, usage = 0;
    if (!LoadOnlineDriveQuota(quota, usage) || quota < 10240) return false;
    // Must precede the subtraction: the numbers are unsigned, and a usage of 10300 against 10240
    // would wrap to a huge free space.
    if (usage > quota) return true;
    return quota - usage <= 1024;
}
