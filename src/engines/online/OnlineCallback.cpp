// The drives' callback of the online engine (progress, lost connections, a
// full destination, unreadable local files) and the backup attribute word
// the remote root carries.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "cloud/UploadThrottle.h"
#include "core/FailureLine.h"
#include "core/GlobalSettings.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "drives/BackupAttr.h"
#include "drives/GenericDrive.h"
#include "drives/PathIdMap.h"
#include "engines/cache/RemoteTreeCache.h"
#include "engines/online/BackupOnline.h"
#include "engines/devices/DeviceNotificationMgr.h"
#include "platform/Format.h"
#include "platform/Token.h"

namespace {

constexpr int kTransferErrorWaits = 20;
constexpr uint32_t kTransferErrorWaitMs = 1000;
constexpr int32_t kLogStatusError = 9;
constexpr int32_t kLogStatusFull = 10;
constexpr int32_t kLogStatusUnreadable = 4;

// Asked for every file: a system call once per thread.
uint32_t CurrentThreadId() {
    static thread_local const uint32_t id = static_cast<uint32_t>(::gettid());
    return id;
}

std::string AttrPath(const std::string& root) { return (root == "/" ? std::string() : root) + "/" + kBackupAttrFileName; }

}  // namespace

int CBackupOnline::ReadCloudBackupAttr(uint32_t& word, CGenericDrive& drive) {
    platform::CScopedSelfIdentity self;
    return ReadBackupAttr(m_strRemoteRoot, word, drive);
}

bool CBackupOnline::WriteCloudBackupAttr(uint32_t word, CGenericDrive& drive) {
    platform::CScopedSelfIdentity self;
    return WriteBackupAttr(m_strRemoteRoot, word, drive);
}

int CBackupOnline::SendHideProgressCallback(int code, unsigned lo, int hi, void* context) {
    auto* self = static_cast<CBackupOnline*>(context);
    if (!self) return -1;
    return self->SendHideProgress(code, JoinDriveValue(lo, hi));
}

int CBackupOnline::SendHideProgress(int code, int64_t argument) {
    if (m_bDeviceLeaving) {
        LogInfo("Stopping backup %s due to not connected device.", m_pBackupProfile ? m_pBackupProfile->name.c_str() : "");
        return -1;
    }
    if (m_perfModel.ShouldStopBackup()) {
        // Every later question gets -1 too; the reason is said once.
        if (!m_bLowPerformanceStopSaid.exchange(true))
            LogInfo("Stopping backup %s due to low system performance.",
                    m_pBackupProfile ? m_pBackupProfile->name.c_str() : "");
        return -1;
    }
    const bool slow = UpdateThreadThrottling();
    if (m_pFeedingDrive) {
        m_pFeedingDrive->m_bSlowRead = slow;
        if (m_pFeedingDrive->m_pCurrentLocalStream) m_pFeedingDrive->m_pCurrentLocalStream->SetSlow(slow);
        if (m_pFeedingDrive->m_pCurrentVssStream) m_pFeedingDrive->m_pCurrentVssStream->SetSlow(slow);
    }
    if (m_pUploadThrottleMgr && m_pServer) {
        const int32_t speed = m_pUploadThrottleMgr->GetOptimalSpeed();
        const int32_t before = m_nOptimalUploadSpeed.exchange(speed);
        if (before != speed) {
            platform::CScopedSelfIdentity self;
            m_pServer->StoreOptimalUploadSpeed(speed);
        }
    }
    while (m_bPaused && !m_bStop) SleepMs(100);
    if (m_bStop && !m_bFinishing) return -1;

    // The calculator's totals, once it has them and the run has none.
    if (m_sizeCalculator.IsDone() && m_sizeCalculator.TotalSize() > 0) {
        bool taken = false;
        ENGINESTATUS copy;
        {
            CCritSecLock lock(m_status.Lock());
            ENGINESTATUS& f = m_status.Fields();
            if (f.i64TotalSize <= 0) {
                f.i64TotalSize = m_sizeCalculator.TotalSize();
                f.i64FilesInspected = m_sizeCalculator.FileCount();
                m_sizeCalculator.ForgetTotals();
                taken = true;
                copy = f;
            }
        }
        if (taken && m_pBackupLog) {
            CCritSecLock lock(m_pBackupLog->Lock());
            m_pBackupLog->m_i64TotalData = copy.i64TotalSize;
            m_pBackupLog->m_nFilesTransferred = static_cast<int32_t>(copy.i64FilesBackedUp);
            m_pBackupLog->m_nTotalFiles = static_cast<int32_t>(copy.i64FilesInspected);
            m_pBackupLog->Save(false);
        }
    }

    switch (code) {
    case eDriveTransferPosition: {
        if (argument == 0) return 0;
        m_nDestinationState = 0;
        std::u16string text;
        {
            CCritSecLock lock(m_status.Lock());
            ENGINESTATUS& f = m_status.Fields();
            if (f.i64TotalSize <= 0) return 0;
            m_i64UploadedBytes += argument;
            f.i64CurrentFilePosition = argument;
            if (!m_sizeCalculator.IsDone() && !m_bFeedingDone) return 0;
            if (m_mapThreadProgress) m_mapThreadProgress->Set(CurrentThreadId(), argument);
            const int64_t inFlight = m_mapThreadProgress ? m_mapThreadProgress->GetTotal() : argument;
            const auto p = static_cast<int32_t>(static_cast<double>(f.i64TotalProgress + inFlight) /
                                                static_cast<double>(f.i64TotalSize) * 99.0);
            if (p < f.iProgress) {
                if (!m_mapThreadProgress || m_mapThreadProgress->FirstDropOfFile(CurrentThreadId()))
                    LogInfo("Inconsistent progress detected and will not be updated.");
                return 0;
            }
            // 100 is the end of the run's alone.
            if (f.iProgress >= 100) return 0;
            if (p >= 100) {
                f.iProgress = 99;
            } else if (p >= 1 && p > f.iProgress) {
                f.iProgress = p;
            } else {
                return 0;
            }
            if (!m_pServer || !m_pBackupProfile || m_status.Serialize(text) != 0) return 0;
        }
        // Sent after the lock: the host may call back into the engine.
        m_pServer->SendBackupStatus(3, m_pBackupProfile->uniqueId, text);
        return 0;
    }
    case eDriveChunkNetworkFailed: {
        const bool continuous = (m_dwFlags & eEngineFlagContinuous) != 0;
        if (!continuous && m_pBackupLog) {
            const bool dropbox = m_pBackupProfile && m_pBackupProfile->lastMedia == eMediaDropbox;
            CCritSecLock lock(m_pBackupLog->Lock());
            m_pBackupLog->AddItemStatus(dropbox ? "IDS_GENERIC_ERR_DROPBOX_UNAVAILABLE" : "IDS_GENERIC_NOCONNECTION",
                                        "", kLogStatusError);
            m_pBackupLog->Save(false);
        }
        WriteLog(StrFormat("ODS_TRANSFERERROR: %s failed at line %i.", SOURCE_FILE, __LINE__), 0);
        if (m_bShellProfile && g_nDefaultProfileStatus != 210) SaveShellStatus(210);
        if (!continuous) {
            SetRunError(eEngineErrorConnection);
            return -1;
        }
        for (int i = 0; i < kTransferErrorWaits; ++i) {
            while (m_bPaused && !m_bStop) SleepMs(100);
            if (m_bStop) return -1;
            if (WaitStop(kTransferErrorWaitMs) || m_bStop) return -1;
        }
        m_nDestinationState = 2;
        return 1;
    }
    case eDriveChunkDestinationFull: {
        const int32_t media = m_pBackupProfile ? m_pBackupProfile->media : 0;
        if (media != eMediaOneDrive && m_pBackupLog) {
            CCritSecLock lock(m_pBackupLog->Lock());
            m_pBackupLog->AddItemStatus("IDS_GENERIC_ERR_THIRDPARTYOUTOFSPACE",
                                        media == eMediaGoogleDrive ? "Google Drive" : "Dropbox", kLogStatusFull);
            m_pBackupLog->Save(false);
        }
        WriteLog(StrFormat("ODS_NOTENOUGHSPACE: %s failed at line %i.", SOURCE_FILE, __LINE__), 0);
        if (m_bShellProfile && g_nDefaultProfileStatus != 209) SaveShellStatus(209);
        if (m_dwFlags & eEngineFlagContinuous) {
            CCritSecLock lock(m_status.Lock());
            m_status.Fields().eSpecialAction = eSpecialActionContinuous;
        } else {
            SetRunError(eEngineErrorDestinationFull);
        }
        m_nDestinationState = 1;
        return -1;
    }
    case eDriveFileAccessError:
        return OnFileAccessError(argument);
    default:
        return 0;
    }
}

int CBackupOnline::OnFileAccessError(int64_t argument) {
    const auto* record = reinterpret_cast<const DRIVEFILEACCESSERROR*>(static_cast<intptr_t>(argument));
    WriteLog("ODS_GENERICERROR", 0);
    if (!record) return eFileAccessGiveUp;
    m_nLastAccessError.Set(record->error);
    const bool deviceGone = MayMeanGone(record->error) && m_pDeviceMgr && !m_pDeviceMgr->IsPathAvailable(record->path);
    {
        CCritSecLock lock(m_status.Lock());
        ++m_status.Fields().iFilesAutoSkip;
    }
    if (!deviceGone && m_pBackupLog) {
        CCritSecLock lock(m_pBackupLog->Lock());
        m_pBackupLog->AddItemStatus(GetSystemErrorMessage(record->error), record->path, kLogStatusUnreadable);
    }
    return eFileAccessGiveUp;
}

bool CBackupOnline::BuildBackupAttr(CGenericDrive* drive) {
    if (!drive || !m_pBackupProfile) {
        LOG_FAILURE_LINE();
        return false;
    }
    const BACKUPPROFILE& p = *m_pBackupProfile;
    const uint32_t wanted = (p.compressed ? eBackupAttrCompressed : 0u) | (p.encrypted ? eBackupAttrEncrypted : 0u) |
                            (p.versioned ? eBackupAttrVersioned : 0u) |
                            (p.unencryptedFileNames ? eBackupAttrUnencryptedFilenames : 0u);
    uint32_t stored = eBackupAttrMissing;
    if (ReadCloudBackupAttr(stored, *drive) != kBackupAttrOk) {
        LOG_FAILURE_LINE();
        return false;
    }
    MarkShellStatusNormal(true);
    bool keyMatches = true;
    if ((wanted & eBackupAttrEncrypted) && (stored & eBackupAttrEncrypted) && stored != eBackupAttrMissing) {
        DriveItemList items;
        if (!drive->ListDirectory(m_strRemoteRoot, items, 0, false)) {
            if (drive->m_nLastError == eDriveNetwork) {
                LOG_FAILURE_LINE();
                return false;
            }
            if (drive->m_nLastError == eDriveWrongKey) keyMatches = false;
        }
    }
    if (stored == wanted && keyMatches) {
        // Nothing to write.
    } else {
        bool reset = true;
        if (stored == eBackupAttrMissing && keyMatches) {
            bool empty = false;
            if (wanted == 0) {
                reset = false;
            } else if (!drive->IsDirectoryEmpty(m_strRemoteRoot, empty, true)) {
                LOG_FAILURE_LINE();
                return false;
            } else {
                reset = !empty;
            }
            if (reset) {
                // A folder with content and no attribute word is not this
                // system's: it is never deleted.
                LogMessage(eLogError, "The remote folder %s holds content but no backup.attr; it is left as it is.",
                           m_strRemoteRoot.c_str());
                return false;
            }
        }
        if (reset) {
            if (!drive->DeleteDirectory(m_strRemoteRoot, 0) && drive->m_nLastError == eDriveNetwork) {
                LOG_FAILURE_LINE();
                return false;
            }
            bool exists = true;
            if (!drive->ItemExists(m_strRemoteRoot, exists, true) || exists) {
                LOG_FAILURE_LINE();
                return false;
            }
            CCritSecLock lock(m_csCache);
            if (p.media == eMediaOneDrive) {
                if (m_pCache) m_pCache->Uninitialize();
                CCritSecLock revision(m_csRevision);
                InitLocalCache(true);
            } else {
                if (m_pCache) m_pCache->Reset();
                if (m_pPathIdMap) m_pPathIdMap->Clear();
            }
        }
        if (!WriteCloudBackupAttr(wanted, *drive)) {
            LOG_FAILURE_LINE();
            return false;
        }
    }
    if (p.media == eMediaGoogleDrive) {
        CCritSecLock lock(m_csCache);
        if (m_pCache) m_pCache->SetEntryId(AttrPath(m_strRemoteRoot));
    }
    return true;
}
