// The online engine's start-up actions and its watch over the room left on
// the destination.
#include "core/FailureLine.h"
#include "core/Log.h"
#include "drives/GenericDrive.h"
#include "engines/online/BackupOnline.h"
#include "platform/Format.h"
#include "platform/Token.h"
#include "records/QuotaCache.h"
#include "records/StatusNotification.h"

namespace {

constexpr int kNotifyDestinationMissing = 7;
constexpr uint64_t kQuotaQuestionMs = 60000;
constexpr uint32_t kSpaceWaitMs = 1000;

}  // namespace

int CBackupOnline::DoInitAction(int action, CGenericDrive* drive) {
    LogInfo("InitAction (%i)", action);
    switch (action) {
    case 1: {
        uint32_t retry = 0;
        if (ConfigureDrive(drive, retry)) return 1;
        SetRunError(eEngineErrorInit);
        LOG_FAILURE_LINE();
        return 0;
    }
    case 3:
        if (CheckDestination(m_strRemoteRoot, drive)) return 1;
        if (m_pServer && m_pBackupProfile) {
            const std::u16string text =
                SerializeBackupStatusNotification("CBackupOnline::DoInitAction", kNotifyDestinationMissing,
                                                  m_pBackupProfile->media, m_strRemoteRoot, -1);
            m_pServer->SendBackupStatus(kNotifyDestinationMissing, m_pBackupProfile->uniqueId, text);
        }
        FailRun(eEngineErrorInit, true);
        LOG_FAILURE_LINE();
        return 0;
    case 5:
        if (BuildBackupAttr(drive)) return 1;
        FailRun(eEngineErrorInit, true);
        LOG_FAILURE_LINE();
        return 0;
    case 6:
        if (UpdateDeviceDriveLetters(true)) return 1;
        FailRun(eEngineErrorInit, true);
        LOG_FAILURE_LINE();
        return 0;
    default:
        return 1;
    }
}

bool CBackupOnline::VerifyRemotePath(void* drive, const std::string& remotePath) {
    auto* online = static_cast<CGenericDrive*>(drive);
    if (!online) return false;
    DRIVEITEM item;
    return online->GetItemInfo(remotePath, 0, item, false, false);
}

void CBackupOnline::SaveQuotaInRegs(uint32_t quota, uint32_t usage) {
    // The registry is the library's: stored under its own identity.
    platform::CScopedSelfIdentity self;
    SaveOnlineDriveQuota(quota, usage);
}

bool CBackupOnline::CheckDropboxQuota(CGenericDrive* drive) {
    if (!drive || !m_pBackupProfile || m_pBackupProfile->media != eMediaDropbox) return true;
    // The service is asked at most once a minute; its last answer stands
    // in between.
    bool full = false;
    {
        std::lock_guard<std::mutex> g(m_quotaLock);
        const uint64_t now = Tick();
        if (!m_bQuotaKnown || now - m_lastQuotaTick >= kQuotaQuestionMs) {
            int quota = 0;
            int usage = 0;
            m_lastQuotaTick = now;
            if (drive->GetQuota(quota, usage, false)) {
                m_bQuotaKnown = true;
                m_bQuotaFull = !(static_cast<int64_t>(quota) > static_cast<int64_t>(usage) + 1);
            } else {
                // An unanswered question counts as room.
                m_bQuotaKnown = true;
                m_bQuotaFull = false;
            }
        }
        full = m_bQuotaFull;
    }
    if (!full) return true;
    SetRunError(eEngineErrorCloudFull);
    return false;
}

void CBackupOnline::WaitForDestinationSpace(bool addsData) {
    if (m_nDestinationState != 1) return;
    while (m_nDestinationState == 1) {
        if (m_bStop) return;
        if (m_bScanDone && !addsData) return;
        if (IsQuotaRefreshDue()) {
            platform::RevertToSelf();
            if (ImpersonateUser() != 0) return;
        }
        if (!IsOnlineDriveSpaceLow()) {
            SaveShellStatus(212);
            m_nDestinationState = 212;
        }
        if (WaitStop(kSpaceWaitMs)) return;
    }
}
