/*
 * Decides whether a scheduled run may go on while the host's low-performance flag is set.
 * ShouldStopBackup asks IsScheduledBackupAllowed, waits on a wake-up event after a refusal, asks
 * again and then latches the denial in m_bDenied. The host should call SetLowPerformance before
 * Wake, so that the woken run sees the new model.
 */
#include "records/PerformanceModel.h"

#include <cstring>
#include <new>

#include "core/Log.h"
#include "core/RegistryStore.h"
#include "core/Security.h"

namespace {

constexpr char kDenyTime[] = "LastPerformanceDenyTimeStamp";
constexpr char kTempAllow[] = "TempAllowScheduledBackups";

// The model is the host's choice; the engine knows no finer reason.
constexpr char kDenyReason[] = "the host set the low-performance model";

}  // namespace

CPerformanceModel::CPerformanceModel(OleClock now, uint32_t waitMs) : m_now(std::move(now)), m_waitMs(waitMs) {}

void CPerformanceModel::SetLowPerformance(bool low) { m_bLowPerformance = low; }

platform::CEvent* CPerformanceModel::WakeEvent(bool create) {
    std::lock_guard<std::mutex> lock(m_eventLock);
    if (!m_hWakeEvent && create) {
        try {
            m_hWakeEvent = std::make_unique<platform::CEvent>(true, false);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    // Once made, the event stays until this object is destroyed, so the pointer may be used after
    // the lock is released.
    return m_hWakeEvent.get();
}

void CPerformanceModel::Wake() {
    // Without an event no run has waited yet, and there is nothing to wake.
    if (platform::CEvent* event = WakeEvent(false)) event->Set();
}

bool CPerformanceModel::IsScheduledBackupAllowed(bool& temporarilyAllowed) {
    if (m_eRunKind != eRunScheduled) return true;
    temporarilyAllowed = false;
    if (!m_bLowPerformance) {
        // Erasing both values makes the next low period start without an earlier refusal or a
        // permission.
        DeleteRegistryValue(kInformationKey, kDenyTime);
        DeleteRegistryValue(kInformationKey, kTempAllow);
        return true;
    }
    CRegistryStore hive = OpenRegistryHive(eRegistryHive::CurrentUser);
    RegValue v;
    // The presence of the value is the permission; its content is not looked at.
    if (hive.ReadValue(kInformationKey, kTempAllow, v) == RegResult::kOk) {
        temporarilyAllowed = true;
        return true;
    }
    LogMessage(eLogInfo, "Stopping scheduled backup due to low system performance. Reason: %s", kDenyReason);
    const double present = m_now();
    bool allowed = false;
    double last = 0;
    // A value of another type or size counts as no earlier refusal, and the copy below stays
    // within its data.
    if (hive.ReadValue(kInformationKey, kDenyTime, v) == RegResult::kOk && v.type == eRegBinary &&
        v.data.size() == sizeof last) {
        std::memcpy(&last, v.data.data(), sizeof last);
        // The times count days: 45000.0 then 45002.5 differ by 2.5 and pass, 45001.5 does not.
        if (present - last >= 2.0) {
            hive.WriteValue(kInformationKey, kTempAllow, RegValue::Dword(1));
            temporarilyAllowed = true;
            allowed = true;
        }
    }
    // Every refusal restarts the two-day clock.
    hive.WriteValue(kInformationKey, kDenyTime, RegValue::Binary(&present, sizeof present));
    return allowed;
}

bool CPerformanceModel::ShouldStopBackup() {
    if (m_eRunKind != eRunScheduled) return false;
    if (m_bDenied) return true;
    bool temporarily = false;
    if (IsScheduledBackupAllowed(temporarily)) return false;
    platform::CEvent* event = WakeEvent(true);
    if (!event) {
        LogMessage(eLogError, "Could not create battery changed event.");
        m_bDenied = true;
        return true;
    }
    event->Wait(m_waitMs);
    // Reset comes before the second question, so a wake-up arriving after it stays set for a later
    // wait.
    event->Reset();
    if (IsScheduledBackupAllowed(temporarily)) return false;
    m_bDenied = true;
    return true;
}
