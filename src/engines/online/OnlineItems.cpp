// The work of one queued item against the cloud drive, and what it changes
// in the status record, the run log, the cache and the shell's item states.
#include <exception>
#include <string>

#include "core/FailureLine.h"
#include "core/GlobalSettings.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "drives/GenericDrive.h"
#include "drives/PathIdMap.h"
#include "engines/cache/RemoteTreeCache.h"
#include "engines/cache/ThirdPartyCache.h"
#include "engines/online/OnlineEngine.h"
#include "platform/Format.h"
#include "platform/Text.h"
#include "records/BackupProfile.h"
#include "records/ProfileStore.h"

namespace {

constexpr char kIncomplete[] = ".incomplete";

uint32_t ThreadId() {
    static thread_local const uint32_t id = static_cast<uint32_t>(::gettid());
    return id;
}

std::string DriveAddress(const CGenericDrive* drive) {
    return StrFormat("%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(drive)));
}

bool IsUpload(int32_t action) {
    return action == eActionPartialUpload || action == eActionPatchFile || action == eActionUploadFile;
}

}  // namespace

CBackupOnlineEngine::~CBackupOnlineEngine() { ShutDownWorkers(); }

// --- small helpers ---

void CBackupOnlineEngine::LogItem(const std::string& path, int32_t status) {
    if (m_pBackupLog) m_pBackupLog->AddItemStatus("", path, status);
}

void CBackupOnlineEngine::SaveRunLog() {
    if (m_pBackupLog) m_pBackupLog->Save(false);
}

void CBackupOnlineEngine::CountFileError() {
    CCritSecLock lock(m_status.Lock());
    ++m_status.Fields().iFilesErrors;
}

bool CBackupOnlineEngine::KeepsVersion(const BACKUPITEM& item) const {
    if (!item.replacesCopy) return false;
    const BACKUPPROFILE& p = *m_pBackupProfile;
    if (p.versioned && p.maxSize > 0) {
        const auto limit = static_cast<int64_t>(static_cast<double>(p.maxSize) * 1024.0);
        if (item.size > limit) return false;
    }
    return true;
}

std::string CBackupOnlineEngine::RemovalLogPath(const BACKUPITEM& item) {
    if (!item.localPath.empty()) return item.localPath;
    std::string path = item.remotePath;
    NormalizeCachePath(path);
    return path;
}

bool CBackupOnlineEngine::UploadWithFallback(CGenericDrive* drive, const std::string& remotePath,
                                             const std::string& localPath, bool keepVersion) {
    if (m_bUseSnapshots) {
        bool ok = false;
        try {
            ok = drive->UploadVSSFile(remotePath, localPath, 0, false, keepVersion ? 1 : 0, false, 0);
        } catch (const std::exception&) {
            WriteLog("UploadVSSFile crashed", 0);
        }
        if (ok) return true;
        // A skipped file is not read a second time, nor one that changed
        // while it was read twice.
        if (drive->GetLastDriveError() == eDriveSkipped || drive->GetLastDriveError() == eDriveSourceChanged)
            return false;
        WriteLog("UploadVSSFile failed", 0);
    }
    return drive->UploadFile(remotePath, localPath, 0, false, keepVersion ? 1 : 0, false, 0);
}

void CBackupOnlineEngine::SaveCursorIfDue(CGenericDrive* drive) {
    const int32_t media = m_pBackupProfile->media;
    if (!drive || (media != eMediaDropbox && media != eMediaGoogleDrive)) return;
    const uint64_t now = Tick();
    if (m_bCursorSaved && now - m_cursorSaveTick < m_dwCursorSaveIntervalMs) return;
    // The calling thread's own drive: the feeding drive may be walking.
    const std::string cursor = GetLatestCursor(drive);
    if (cursor.empty()) return;
    m_bCursorSaved = true;
    m_cursorSaveTick = now;
    CCritSecLock lock(m_csCache);
    if (m_bCacheReady && m_pCache) m_pCache->SaveCursorBackup(cursor);
}

// --- the dispatch ---

bool CBackupOnlineEngine::ProcessItem(CGenericDrive* drive, BACKUPITEM* item) {
    if (!item) return false;
    const std::string name = ActionName(item->action);
    WriteLog(StrFormat("Start ProcessItem, action:%s, pDrive=%s", name.c_str(), DriveAddress(drive).c_str()), 2);
    {
        CCritSecLock lock(m_status.Lock());
        m_status.Fields().strItemName = item->localPath;
    }
    UpdateItemState(item, 2, drive);

    bool ok = true;
    switch (item->action) {
    case eActionPartialUpload:
        ok = ProcessPartialUpload(drive, item);
        break;
    case eActionPatchFile:
        ok = ProcessPatchFile(drive, item);
        break;
    case eActionUploadFile:
        ok = ProcessUploadFile(drive, item);
        break;
    case eActionRemoveDirectory:
        ok = ProcessRemoveDirectory(drive, item);
        break;
    case eActionRemoveFile:
        ok = ProcessRemoveFile(drive, item);
        break;
    case eActionCreateDirectory:
    case eActionCreateEncryptedDirectory:
        InvalidateCachePath(item);
        ok = drive->CreateDirectory(item->remotePath, GetFileNameFromPath(item->localPath));
        if (!ok) LOG_FAILURE_LINE();
        break;
    case eActionValidateCache:
        ok = ProcessValidateCache(drive, item);
        break;
    case eActionRenameDirectory:
        ok = ProcessRenameDirectory(drive, item);
        break;
    case eActionRenameFile:
        ok = ProcessRenameFile(drive, item);
        break;
    default:
        break;
    }
    if (IsUpload(item->action)) {
        if (m_mapThreadProgress) m_mapThreadProgress->Set(ThreadId(), 0);
        if (ok) UpdateStatus(item);
    }

    const int driveError = drive ? drive->GetLastDriveError() : 0;
    if (ok) {
        MarkShellStatusNormal(true);
        const bool removal = item->action == eActionRemoveDirectory || item->action == eActionRemoveFile;
        UpdateItemState(item, removal ? 0 : 1, drive);
    } else {
        if (item->action != eActionValidateCache) {
            if (item->fromChange && item->change)
                item->change->lastError = driveError == eDriveSkipped ? m_nLastAccessError.Get() : driveError;
            CountFileError();
            if (m_status.LastError() != eEngineErrorCancelled) LogItem(item->localPath, 11);
        }
        WriteLog(StrFormat("ProcessItem failed, action:%s, pDrive=%s", name.c_str(), DriveAddress(drive).c_str()),
                 0);
        if (!IsContinuousRun() && driveError == eDriveNetwork) FailRun(104);
    }
    m_nLastAccessError.Clear();
    WriteLog(StrFormat("End ProcessItem, action:%s, pDrive=%s", name.c_str(), DriveAddress(drive).c_str()), 2);

    if (!item->inProgress) return ok;
    if (item->action == eActionValidateCache) {
        m_queue.RemoveItem(item);
        return ok;
    }
    if (item->fromChange) {
        FinishChangeItem(item, ok);
        return ok;
    }
    if (!ok && IsContinuousRun() && driveError == eDriveFull) {
        int quota = 0;
        int usage = 0;
        if (drive->GetQuota(quota, usage, true))
            SaveQuotaInRegs(static_cast<uint32_t>(quota), static_cast<uint32_t>(usage));
        WaitStop(1000);
        // The item stays queued and is taken again.
        m_queue.Release(item);
        return false;
    }
    m_queue.RemoveItem(item);
    return ok;
}

// --- uploads ---

void CBackupOnlineEngine::BeginUploadItem(BACKUPITEM* item) {
    {
        CCritSecLock lock(m_status.Lock());
        m_status.Fields().strItemName = item->localPath;
    }
    InvalidateCachePath(item);
}

bool CBackupOnlineEngine::SettleUploadItem(BACKUPITEM* item, bool ok, int logStatus) {
    // A manual or scheduled item answers true whatever became of the file
    // (a skipped one counts as an error); a change or continuous one answers
    // the upload's result and has its run log saved at once.
    const bool answersTrue = !item->fromChange && !IsContinuousRun();
    if (ok) {
        MarkShellStatusNormal(false);
        if (item->fromChange || item->topLevelItem.empty()) LogItem(item->localPath, logStatus);
        UpdateBackedUpFiles(item);
    } else if (answersTrue) {
        CountFileError();
    }
    if (answersTrue) return true;
    SaveRunLog();
    return ok;
}

bool CBackupOnlineEngine::ProcessPartialUpload(CGenericDrive* drive, BACKUPITEM* item) {
    BeginUploadItem(item);
    item->replacesCopy = KeepsVersion(*item);
    // No drive carries an upload session over from an earlier run: the file
    // goes whole to its final name, and the interrupted copy goes after.
    const bool ok = UploadWithFallback(drive, item->remotePath, item->localPath, item->replacesCopy);
    const bool skipped = !ok && drive->GetLastDriveError() == eDriveSkipped;
    if (!ok && !skipped) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (ok && !drive->DeleteFile(item->remotePath + kIncomplete, 0))
        WriteLog("The interrupted copy could not be removed", 0);
    return SettleUploadItem(item, ok, 2);
}

bool CBackupOnlineEngine::ProcessPatchFile(CGenericDrive* drive, BACKUPITEM* item) {
    BeginUploadItem(item);
    item->replacesCopy = KeepsVersion(*item);
    bool ok = drive->UploadFileSimple(item->remotePath, item->localPath, item->replacesCopy ? 1 : 0, 0);
    WriteLog("Patching file..", ok ? 1 : 0);
    if (!ok && drive->GetLastDriveError() != eDriveNetwork && drive->GetLastDriveError() != eDriveSourceChanged) {
        WriteLog("Patch failed, force upload.", 0);
        ok = drive->UploadFile(item->remotePath, item->localPath, 0, false, item->replacesCopy ? 1 : 0, false, 0);
    }
    const bool skipped = !ok && drive->GetLastDriveError() == eDriveSkipped;
    if (!ok && !skipped) {
        LOG_FAILURE_LINE();
        return false;
    }
    return SettleUploadItem(item, ok, 2);
}

bool CBackupOnlineEngine::ProcessUploadFile(CGenericDrive* drive, BACKUPITEM* item) {
    BeginUploadItem(item);
    const bool ok = UploadWithFallback(drive, item->remotePath, item->localPath, item->replacesCopy);
    const bool skipped = !ok && drive->GetLastDriveError() == eDriveSkipped;
    if (!ok) {
        WriteLog("UploadFile failed", 0);
        if (!skipped) {
            LOG_FAILURE_LINE();
            return false;
        }
    }
    const bool answer = SettleUploadItem(item, ok, item->replacesCopy ? 2 : 1);
    if (ok) SaveCursorIfDue(drive);
    return answer;
}

// --- removals and renames ---

void CBackupOnlineEngine::ForgetRemovedEntry(const std::string& remotePath) {
    // Only once the service confirmed the removal: an entry that stays
    // names what a later run removes again.
    CCritSecLock lock(m_csCache);
    if (m_bCacheReady && dynamic_cast<CThirdPartyCache*>(m_pCache.get())) m_pCache->DeleteEntry(remotePath, 1);
}

bool CBackupOnlineEngine::ProcessRemoveDirectory(CGenericDrive* drive, BACKUPITEM* item) {
    InvalidateCachePath(item);
    InvalidateCacheParentPath(item->remotePath);
    if (!drive->DeleteDirectory(item->remotePath, 1)) {
        LOG_FAILURE_LINE();
        return false;
    }
    ForgetRemovedEntry(item->remotePath);
    LogItem(RemovalLogPath(*item), 3);
    if (item->fromChange || IsContinuousRun()) SaveRunLog();
    return true;
}

bool CBackupOnlineEngine::ProcessRemoveFile(CGenericDrive* drive, BACKUPITEM* item) {
    InvalidateCachePath(item);
    if (!drive->DeleteFile(item->remotePath, item->replacesCopy ? 1 : 0)) {
        LOG_FAILURE_LINE();
        return false;
    }
    ForgetRemovedEntry(item->remotePath);
    LogItem(RemovalLogPath(*item), 3);
    if (item->fromChange || IsContinuousRun()) {
        {
            CCritSecLock lock(m_status.Lock());
            m_status.Fields().i64TotalSize -= item->removalSize;
            --m_status.Fields().i64FilesInspected;
        }
        RefreshLogTotals();
        SaveRunLog();
    }
    return true;
}

bool CBackupOnlineEngine::ProcessRenameDirectory(CGenericDrive* drive, BACKUPITEM* item) {
    InvalidateCachePath(item);
    InvalidateCacheParentPath(item->remotePath);
    // An encrypted folder keeps its stored name; its name record takes the
    // new real name.
    const bool ok = m_pBackupProfile->encrypted
                        ? drive->CreateDirectory(item->remotePath, GetFileNameFromPath(item->localPath))
                        : drive->MoveFile(item->remotePath, item->newRemotePath);
    if (!ok) {
        LOG_FAILURE_LINE();
        return false;
    }
    LogItem(item->localPath, 2);
    if (item->fromChange || IsContinuousRun()) SaveRunLog();
    return true;
}

bool CBackupOnlineEngine::ProcessRenameFile(CGenericDrive* drive, BACKUPITEM* item) {
    InvalidateCachePath(item);
    if (!m_pBackupProfile->encrypted) {
        if (!drive->MoveDirectory(item->remotePath, item->newRemotePath)) {
            LOG_FAILURE_LINE();
            return false;
        }
    } else {
        // The stored name follows the name: the file is stored anew under
        // its new name before the old copy goes, so that a failed upload
        // leaves the old copy in place.
        if (!UploadWithFallback(drive, item->newRemotePath, item->localPath, false)) {
            LOG_FAILURE_LINE();
            return false;
        }
        MarkShellStatusNormal(false);
        if (!drive->DeleteFile(item->remotePath, item->replacesCopy ? 1 : 0)) {
            LOG_FAILURE_LINE();
            return false;
        }
    }
    LogItem(item->localPath, 2);
    if (item->fromChange || IsContinuousRun()) SaveRunLog();
    return true;
}

// --- a folder's listing into the cache ---

bool CBackupOnlineEngine::ProcessValidateCache(CGenericDrive* drive, BACKUPITEM* item) {
    if (!drive || !item) return false;
    DriveItemList list;
    if (!drive->ListDirectory(item->remotePath, list, 8, false)) {
        LOG_FAILURE_LINE();
        return false;
    }
    std::string key = item->remotePath;
    NormalizeCachePath(key);
    const int32_t media = m_pBackupProfile->media;
    {
        CCritSecLock lock(m_csCache);
        if (media == eMediaDropbox) {
            for (DRIVEITEM& entry : list)
                entry.modifytime =
                    static_cast<int32_t>(GetFileModifiedTime(item->localPath + "/" + entry.realname));
        }
        if (m_bCacheReady && m_pCache) {
            if (media == eMediaGoogleDrive && m_pBackupProfile->encrypted && m_pPathIdMap) {
                const std::string index = item->remotePath + "/index";
                std::u16string wide;
                platform::Utf8ToUtf16(index, wide);
                if (!m_pPathIdMap->Get(wide).empty()) m_pCache->SetEntryId(index);
            }
            m_pCache->SetDirectory(key, list, std::string());
        }
    }
    WriteLog(StrFormat("ProcessValidateCache SetDirectory list size=%i.", static_cast<int>(list.size())), 0);
    return true;
}

// --- the status record and the shell's item states ---

void CBackupOnlineEngine::UpdateStatus(BACKUPITEM* item) {
    {
        CCritSecLock lock(m_status.Lock());
        ENGINESTATUS& f = m_status.Fields();
        f.strItemName = item->localPath;
        if (!item->directory) --f.i64FilesRemaining;
        f.i64TotalProgress += item->size;
        f.i64CurrentFileSize = item->size;
        f.i64CurrentFilePosition = 0;
    }
    if (!item->topLevelItem.empty()) FinishTopLevelItem(item->topLevelItem);
}

void CBackupOnlineEngine::UpdateBackedUpFiles(BACKUPITEM* item) {
    if (item->rescan) return;
    {
        CCritSecLock lock(m_status.Lock());
        ++m_status.Fields().i64FilesBackedUp;
    }
    RefreshLogTotals();
}

int CBackupOnlineEngine::UpdateItemState(BACKUPITEM* item, int32_t state, CGenericDrive* drive) {
    (void)drive;
    const int32_t action = item->action;
    if (action == eActionCreateDirectory || action == eActionCreateEncryptedDirectory ||
        action == eActionValidateCache || action == eActionCheckVersioningFolder)
        return 1;
    if (!m_pBackupProfile || m_strShellProfileId.empty() || m_pBackupProfile->uniqueId != m_strShellProfileId ||
        item->fromChange || item->localPath.empty())
        return 1;
    CHANGEITEM change;
    change.changeType = (action == eActionRemoveDirectory || action == eActionRemoveFile) ? eFCTDeleted : eFCTChanged;
    change.path = item->localPath;
    CACHEKEY entry;
    if (GetCacheItem(item->remotePath, &change, state, 0, entry))
        WriteCacheEntry(entry, [state](CACHEINFO& info) { info.status = state; });
    m_pathStatusList.Expire();
    m_pathStatusList.Add(item->localPath, state, false);
    std::string key = item->remotePath;
    NormalizeCachePath(key);
    if (!EnsureCacheParentPaths(key, item->localPath, state)) PropagateItemState(item->localPath, state);
    return 1;
}

bool CBackupOnlineEngine::PropagateItemState(const std::string& localPath, int32_t state) {
    if (localPath.empty()) return false;
    std::string path = localPath;
    for (;;) {
        const size_t cut = path.find_last_of('/');
        if (cut == std::string::npos || cut == 0) return true;
        path.resize(cut);
        int32_t pathClass = ePathUnrelated;
        BACKUPPROFILE::ClassifyPath(path, *m_pBackupProfile, pathClass);
        if (pathClass == ePathSourceItem || pathClass == ePathInSourceItem) {
            m_pathStatusList.Expire();
            m_pathStatusList.Add(path, state, false);
        } else if (pathClass == ePathExcluded || pathClass == ePathInExcluded) {
            return false;
        }
    }
}
