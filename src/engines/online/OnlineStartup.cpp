// The online engine's start-up actions and its watch over the room left on
// the destination.
#include <map>
#include <string>

#include "core/Crypto.h"
#include "core/FailureLine.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "drives/GenericDrive.h"
#include "drives/LocalFolderTraits.h"
#include "engines/online/OnlineRules.h"
#include "engines/online/BackupOnline.h"
#include "platform/Format.h"
#include "platform/KnownFolders.h"
#include "platform/Text.h"
#include "platform/Token.h"
#include "records/Identity.h"
#include "records/QuotaCache.h"
#include "records/StatusNotification.h"

namespace {

constexpr int kNotifyDestinationMissing = 7;
constexpr uint64_t kQuotaQuestionMs = 60000;
constexpr uint32_t kSpaceWaitMs = 1000;

}  // namespace

bool CBackupOnline::SourceNamesApart() {
    const BACKUPPROFILE& p = *m_pBackupProfile;
    std::map<std::string, std::string> seen;
    for (const std::string& source : p.sourceItems) {
        const std::string name = SourceEntryName(source, PathExistsAs(RemoveTrailingBackslash(source), true), p);
        const auto [at, added] = seen.emplace(localfs::FoldedName(name), source);
        if (added) continue;
        LogMessage(eLogError, "[e] The sources %s and %s would share the entry %s at the destination; nothing is backed up",
                   at->second.c_str(), source.c_str(), name.c_str());
        return false;
    }
    return true;
}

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

namespace {

// Whether a remote path is there: 1 yes, 0 no, -1 the drive could not say.
int RemoteState(CGenericDrive& drive, const std::string& path) {
    DRIVEITEM item;
    // The documents and the root are looked at as stored: they carry no
    // name header.
    if (drive.GetItemInfo(path, 0, item, true, false)) return 1;
    return drive.m_nLastError == eDriveNotFound ? 0 : -1;
}

}  // namespace

bool CBackupOnline::VerifyDevicePaths(const std::string& root, CGenericDrive* drive) {
    if (!drive || !m_pBackupProfile) {
        LOG_FAILURE_LINE();
        return false;
    }
    const int rootState = RemoteState(*drive, root);
    if (rootState == 1) return true;
    if (rootState < 0 || m_strDeviceId.empty() || m_strUserId.empty()) {
        LOG_FAILURE_LINE();
        return false;
    }
    const std::string devicePath = StrFormat("/%s/DeviceInfo.xml", m_strDeviceId.c_str());
    const std::string userPath = StrFormat("/%s/%s/UserInfo.xml", m_strDeviceId.c_str(), m_strUserId.c_str());
    const auto writeIfMissing = [&](const std::string& path, const std::string& text) {
        const int state = RemoteState(*drive, path);
        if (state != 0) return state == 1;
        {
            // A cache behind the service's revision starts afresh before
            // the account changes.
            CCritSecLock cacheLock(m_csCache);
            CCritSecLock revisionLock(m_csRevision);
            ResetCache();
        }
        return !text.empty() && UploadServiceFile(text, m_pBackupProfile->uniqueId, path);
    };
    if (!writeIfMissing(devicePath, BuildDeviceInfoXml(m_strDeviceName)) ||
        !writeIfMissing(userPath, BuildUserInfoXml(m_strUserName))) {
        LOG_FAILURE_LINE();
        return false;
    }
    return true;
}

bool CBackupOnline::UploadServiceFile(const std::string& text, const std::string& profileId,
                                      const std::string& remotePath) {
    if (!m_pFeedingDrive || profileId.empty()) {
        LOG_FAILURE_LINE();
        return false;
    }
    const std::string bytes = platform::Utf16ToLeBytes(platform::Utf8ToUtf16Lenient(remotePath));
    const std::string name = ComputeMD5Hex(bytes.data(), static_cast<int>(bytes.size()));
    const std::string local =
        StrFormat("%s/Quillmere/Backup/Temp/BackupDevice/%s/%s",
                  platform::KnownFolderPath(platform::kFolderRoamingAppData).c_str(), profileId.c_str(), name.c_str());
    if (name.empty() || !CreateDirectoryTree(local, true) ||
        !SaveBufferToFile(local, text.data(), static_cast<int64_t>(text.size()))) {
        LogMessage(eLogError, "Could not write %s", local.c_str());
        return false;
    }
    // The document is no item of the run: its transfer neither counts nor
    // asks the run's questions, and stored as it is (no key, no
    // compression), so that a person can read it.
    CGenericDrive& drive = *m_pFeedingDrive;
    const DriveCallback callback = drive.m_pfnCallback;
    drive.m_pfnCallback = nullptr;
    if (!drive.UploadFile(remotePath, local, 0, true, 0, false, 0))
        LogMessage(eLogError, "Could not upload %s", remotePath.c_str());
    drive.m_pfnCallback = callback;
    DeleteFileOrFolder(local, false);
    return true;
}
