// The online engine's lifecycle: construction, Init with the persistent
// cache, Start, the stop, Pause, Resume and Uninit, and the per-drive set-up.
#include "engines/online/BackupOnline.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "cloud/UploadThrottle.h"
#include "core/Crypto.h"
#include "core/FailureLine.h"
#include "core/GlobalSettings.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "drives/CloudDriveMaker.h"
#include "drives/GenericDrive.h"
#include "drives/GoogleDrive.h"
#include "drives/PathIdMap.h"
#include "engines/cache/LocalCache.h"
#include "engines/cache/PathIdMapView.h"
#include "engines/cache/ThirdPartyCache.h"
#include "engines/core/DriveOwnerEvents.h"
#include "engines/online/OnlineRules.h"
#include "platform/Format.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "platform/Token.h"
#include "records/Identity.h"

namespace {

constexpr int kNotifyProgress = 3;
constexpr int kNotifyEnded = 4;
constexpr int kHostContinue = 3;
constexpr char kUserCancelled[] = "User Cancelled current backup!";
constexpr uint32_t kMissingKeyRetryMs = 1800000;

}  // namespace

CBackupOnline::CBackupOnline() {
    m_makeDrive = [](int32_t media) { return MakeCloudDrive(media); };
    m_pfnDeviceId = [] { return GetDeviceId(); };
    m_i64LastStatisticsTick = static_cast<uint64_t>(platform::TickMs());
}

void CBackupOnline::ShutDownWorkers() {
    m_bStop = true;
    m_queue.Close();
    m_changeQueue.Close();
    m_hStopEvent.Set();
    m_pendingPaths.Event().Set();
    m_sizeCalculator.Stop();
    JoinWorkers();
    m_watcher.Uninitialize();
}

CBackupOnline::~CBackupOnline() {
    // No worker outlives the engine, even when Stop was never called.
    ShutDownWorkers();
    m_pFeedingDrive.reset();
    if (m_pCache) {
        CCritSecLock lock(m_csCache);
        m_pCache->Uninitialize();
    }
}

// --- small shared steps ---

bool CBackupOnline::WaitStop(uint32_t ms) {
    if (m_pfnWaitStop) return m_pfnWaitStop(ms);
    return m_hStopEvent.Wait(ms);
}

void CBackupOnline::SleepMs(uint32_t ms) {
    if (m_timing.sleep) m_timing.sleep(ms);
    else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

uint64_t CBackupOnline::Tick() {
    return m_timing.tick ? m_timing.tick() : static_cast<uint64_t>(platform::TickMs());
}

void CBackupOnline::FailRun(int32_t code, bool onlyOverZero) {
    CCritSecLock lock(m_status.Lock());
    if (onlyOverZero && m_status.Fields().iLastError != 0) return;
    SetRunError(code);
}

void CBackupOnline::SaveShellStatus(int32_t status) {
    if (!m_bShellProfile || g_nDefaultProfileStatus == status) return;
    g_nDefaultProfileStatus = status;
    SaveGlobalSettingsValues({&g_nDefaultProfileStatus});
}

void CBackupOnline::MarkShellStatusNormal(bool unlessFull) {
    if (!m_bShellProfile) return;
    const int32_t now = g_nDefaultProfileStatus;
    if (now == 212 || (unlessFull && now == 209)) return;
    SaveShellStatus(212);
}

int CBackupOnline::SendProgressNotification() {
    if (!m_pServer || !m_pBackupProfile) return 0;
    std::u16string text;
    if (m_status.Serialize(text) != 0) return -1;
    return m_pServer->SendBackupStatus(kNotifyProgress, m_pBackupProfile->uniqueId, text);
}

std::string CBackupOnline::DataFolder() const {
    // "<data>/Profiles/<id>.json": the data folder is two levels above the id.
    const std::string stem = m_strProfilePath.size() > 5 ? m_strProfilePath.substr(0, m_strProfilePath.size() - 5)
                                                        : std::string();
    return GetParentPath(GetParentPath(stem));
}

std::string CBackupOnline::CacheFolder() const {
    return StrFormat("%s/LocalCache/%s", DataFolder().c_str(),
                     m_pBackupProfile ? m_pBackupProfile->uniqueId.c_str() : "");
}

std::string CBackupOnline::GetOwnerId() const { return m_pBackupProfile ? m_pBackupProfile->uniqueId : std::string(); }

int CBackupOnline::GetOwnerMedia() const { return m_pBackupProfile ? m_pBackupProfile->media : 0; }

void CBackupOnline::OnAuthorizationNeeded(std::string_view function) {
    SendAuthorizationNeeded(m_pServer, *this, function);
}

void CBackupOnline::MakePathIdMap() {
    if (!m_pPathIdMap) {
        m_pPathIdMap = std::make_unique<CPathIdMap>();
        m_pPathIdMapView = std::make_unique<CPathIdMapView>(*m_pPathIdMap);
    }
}

void CBackupOnline::SetUploadThrottleMgr(UploadThrottleMgr* mgr) { m_pUploadThrottleMgr = mgr; }

// --- Init and the cache ---

bool CBackupOnline::Init(const std::string& profilePath, CDeviceNotificationMgr* deviceMgr) {
    m_pDeviceMgr = deviceMgr;
    if (!InitBackupProfile(profilePath)) {
        WriteLog(StrFormat("InitBackupProfile Failed, path:%s", profilePath.c_str()), 0);
        LOG_FAILURE_LINE();
        return false;
    }
    CollectMissingVolumes();
    UpdateFriendlySourceNames();
    if (!InitVssFunctions(&m_pVss)) {
        LOG_FAILURE_LINE();
        return false;
    }
    {
        CCritSecLock cacheLock(m_csCache);
        CCritSecLock revisionLock(m_csRevision);
        InitLocalCache(false);
    }
    if (m_dwFlags & eEngineFlagContinuous) m_perfModel.m_eRunKind = eRunContinuous;
    else if (m_dwFlags & eEngineFlagScheduled) m_perfModel.m_eRunKind = eRunScheduled;
    else m_perfModel.m_eRunKind = eRunManual;
    return true;
}

bool CBackupOnline::InitLocalCache(bool resetIn) {
    if (!m_pBackupProfile) return false;
    const int32_t media = m_pBackupProfile->media;
    if (!m_pCache) {
        if (media == eMediaOneDrive) m_pCache = std::make_unique<CLocalCache>();
        else m_pCache = std::make_unique<CThirdPartyCache>();
    }
    const std::string folder = CacheFolder();
    if ((media == eMediaDropbox || media == eMediaGoogleDrive) &&
        (PathExists(folder + "/sqlite.revision") || PathExists(folder + "/sqlite.db"))) {
        // A cache of the other kind, from an earlier destination.
        DeleteDirectoryTree(folder, false);
    }
    bool reset = resetIn;
    if (!PathExists(folder + "/sqlite.revision")) {
        WriteLog("Revision file missing. Resetting local cache...", 0);
        reset = true;
    }
    const int id = static_cast<int>(std::strtol(m_pBackupProfile->uniqueId.c_str(), nullptr, 10));
    std::string cursor;
    bool opened = m_pCache->Initialize(id, reset, cursor, folder);
    if (!opened && !reset) {
        WriteLog("Local cache initialization failed, attempting to reset it.", 0);
        m_pCache->Uninitialize();
        reset = true;
        cursor.clear();
        opened = m_pCache->Initialize(id, true, cursor, folder);
    }
    if (!opened) {
        WriteLog("Local cache initialization failed even after reset, continuing without it.", 0);
        m_pCache->Uninitialize();
        m_bCacheReady = false;
        return false;
    }
    if (!cursor.empty()) SaveDropboxCursor(cursor);
    if (!reset) {
        CCritSecLock lock(m_csRevision);
        m_pCache->GetRevision(m_i64LastRevisionNumber);
    }
    if (media == eMediaDropbox || media == eMediaGoogleDrive) {
        MakePathIdMap();
        m_pCache->SetPathIdMap(m_pPathIdMapView.get());
    }
    WriteLog(StrFormat("Local cache initialization OK, RevisionNumber=%d", static_cast<int>(m_i64LastRevisionNumber)),
             0);
    m_bCacheReady = true;
    return true;
}

bool CBackupOnline::ResetCache() {
    if (!m_bCacheReady || m_i64ServerRevision <= 0 || !m_pCache) return false;
    m_bCacheReady = false;
    m_bCacheReset = true;
    LogInfo("ResetCache i64ServerRevision=%lld m_i64LastRevisionNumber=%lld",
            static_cast<long long>(m_i64ServerRevision), static_cast<long long>(m_i64LastRevisionNumber));
    m_pCache->Uninitialize();
    InitLocalCache(true);
    m_i64LastRevisionNumber = m_i64ServerRevision;
    m_pCache->SetRevision(m_i64LastRevisionNumber);
    return true;
}

// --- the drives ---

std::unique_ptr<CGenericDrive> CBackupOnline::MakeDrive(bool feeding) {
    const int32_t media = m_pBackupProfile ? m_pBackupProfile->media : 0;
    const char* line = nullptr;
    switch (media) {
    case eMediaDropbox:
        line = feeding ? "Initializing Dropbox drive (feeding)" : "Initializing Dropbox drive";
        break;
    case eMediaGoogleDrive:
        line = feeding ? "Initializing Google drive (feeding)" : "Initializing GoogleDrive";
        break;
    case eMediaOneDrive:
        line = feeding ? "Initializing One drive (feeding)" : "Initializing OneDrive";
        break;
    default:
        LogInfo("%s", feeding ? "Invalid drive type (feeding)" : "Invalid drive type");
        return nullptr;
    }
    std::unique_ptr<CGenericDrive> drive = m_makeDrive ? m_makeDrive(media) : nullptr;
    if (drive && (media == eMediaDropbox || media == eMediaGoogleDrive)) {
        MakePathIdMap();
        drive->m_pPathIdMap = m_pPathIdMap.get();
    }
    // A folder or file the map does not know (a lost cache, a run that
    // failed before it saved the map) is looked for by its title before one
    // is made: otherwise a second copy of the backup grows beside the first.
    if (auto* google = dynamic_cast<CGoogleDrive*>(drive.get())) google->m_bLookupByTitle = true;
    LogInfo("%s", line);
    return drive;
}

bool CBackupOnline::ConfigureDrive(CGenericDrive* drive, uint32_t& retryDelayMs) {
    if (!drive || !m_pBackupProfile) {
        LOG_FAILURE_LINE();
        return false;
    }
    drive->m_pEngine = this;
    drive->m_pfnCallback = &CBackupOnline::SendHideProgressCallback;
    drive->m_pCallbackContext = this;
    const uint32_t word = OnlineOperationWord(m_dwFlags);
    drive->m_nOperationFlags = static_cast<int>(word);
    if (m_pBackupProfile->compressed) drive->m_bCompress = true;
    if (m_pBackupProfile->encrypted) {
        std::u16string wrapped;
        platform::Utf8ToUtf16(m_pBackupProfile->passphrase, wrapped);
        const std::unique_ptr<SecretKey> key = UnwrapPassphraseKey(wrapped);
        if (!key) {
            retryDelayMs = kMissingKeyRetryMs;
            LOG_FAILURE_LINE();
            return false;
        }
        drive->SetKey(key->bytes);
        LogInfo("Filenames are %s", m_pBackupProfile->unencryptedFileNames ? "UNencrypted" : "encrypted");
        drive->m_bUnencryptedNames = m_pBackupProfile->unencryptedFileNames;
    }
    const bool slow = UpdateThreadThrottling();
    if (m_pFeedingDrive) {
        m_pFeedingDrive->m_bSlowRead = slow;
        if (m_pFeedingDrive->m_pCurrentLocalStream) m_pFeedingDrive->m_pCurrentLocalStream->SetSlow(slow);
        if (m_pFeedingDrive->m_pCurrentVssStream) m_pFeedingDrive->m_pCurrentVssStream->SetSlow(slow);
    }
    WriteLog(StrFormat("OD initialization OK, OP=%x", word), 0);
    return true;
}

bool CBackupOnline::InitDriveProfile(CGenericDrive* drive) {
    WriteLog(StrFormat("OD profile intitialized %s, OP=%x", m_pBackupProfile ? m_pBackupProfile->name.c_str() : "",
                       drive ? static_cast<unsigned>(drive->m_nOperationFlags) : 0u),
             0);
    return true;
}

// --- Start, the stop, Pause, Resume ---

bool CBackupOnline::Start() {
    // An online run starts with a Progress notice.
    if (m_pServer && m_pBackupProfile && !HostLetsRunStart(kNotifyProgress)) return false;
    if (m_pBackupLog) {
        CCritSecLock lock(m_pBackupLog->Lock());
        m_pBackupLog->m_dtStartTime = GetCurrentOleDate();
    }
    if (m_pBackupProfile) m_sizeCalculator.Start(*m_pBackupProfile);
    bool temporarilyAllowed = false;
    if (!m_perfModel.IsScheduledBackupAllowed(temporarilyAllowed)) {
        LOG_FAILURE_LINE();
        return false;
    }
    try {
        m_hFeedingThread = std::thread([this] { FeedingThread(); });
    } catch (const std::system_error&) {
        SetRunError(eEngineErrorInit);
        return false;
    }
    return true;
}

bool CBackupOnline::Pause() {
    m_bPaused = true;
    m_sizeCalculator.Pause();
    return true;
}

bool CBackupOnline::Resume() {
    m_bPaused = false;
    m_sizeCalculator.Resume();
    return true;
}

bool CBackupOnline::GetStatus(ENGINESTATUS& status) { return CopyStatusForRunner(status); }

bool CBackupOnline::StopRun() {
    // The base set the stop flag; every timed wait ends now.
    m_hStopEvent.Set();
    m_queue.Close();
    m_sizeCalculator.Stop();
    m_pendingPaths.Event().Set();
    // The feeding thread's drive serves the pending cache validations once
    // that thread has ended.
    if (m_hFeedingThread.joinable()) m_hFeedingThread.join();
    if (m_pBackupProfile && m_pBackupProfile->media == eMediaGoogleDrive && m_pFeedingDrive) {
        CCritSecLock bulk(m_queue.BulkLock());
        std::vector<BACKUPITEM> validations =
            m_queue.CopyItems([](const BACKUPITEM& item) { return item.action == eActionValidateCache; });
        // Their listings run after the stop flag is set.
        m_bFinishing = true;
        for (BACKUPITEM& item : validations) ProcessValidateCache(m_pFeedingDrive.get(), &item);
        m_bFinishing = false;
    }
    // Ended is the run's last notice and carries its final counts: no worker
    // may report after it.
    JoinWorkers();
    if (m_pServer && m_pBackupProfile) {
        std::u16string text;
        if (m_status.Serialize(text) != 0) {
            SetRunError(eEngineErrorNotification);
        } else {
            const int answer = m_pServer->SendBackupStatus(kNotifyEnded, m_pBackupProfile->uniqueId, text);
            if (answer != kHostContinue) CancelledByHost();
        }
    }
    {
        CCritSecLock lock(m_status.Lock());
        const ENGINESTATUS& f = m_status.Fields();
        if (f.eSpecialAction != eSpecialActionDone && f.iLastError == 0) {
            LogInfo("%s", kUserCancelled);
            SetRunError(eEngineErrorCancelled);
        }
    }
    LogInfo("Engine Stopped, LastRevisionNumber=%d, ServerRevision=%d", static_cast<int>(m_i64LastRevisionNumber),
            static_cast<int>(m_i64ServerRevision));
    if (m_status.LastError() == 0) {
        CCritSecLock lock(m_csCache);
        if (m_bCacheReady && m_pCache) m_pCache->SetRevision(m_i64LastRevisionNumber);
    }
    return Uninit();
}

bool CBackupOnline::JoinWorkers() {
    if (m_hFeedingThread.joinable()) m_hFeedingThread.join();
    m_sizeCalculator.Join();
    for (std::thread& t : m_vecThreads)
        if (t.joinable()) t.join();
    m_vecThreads.clear();
    return true;
}

bool CBackupOnline::Uninit() {
    // Workers end first, so that none touches what the run's end records.
    m_bStop = true;
    m_hStopEvent.Set();
    m_pendingPaths.Event().Set();
    m_sizeCalculator.Stop();
    JoinWorkers();
    // Every reader has ended: the snapshots can go.
    if (m_fQMVSS_Free && m_pVss) {
        m_fQMVSS_Free(m_pVss);
        m_pVss = nullptr;
    }
    if (!CBackupEngine::Uninit()) return false;
    // The device threads that could add watches have ended; the watcher
    // signals this engine's event, so it ends before the engine.
    m_watcher.Uninitialize();
    platform::RevertToSelf();
    if (m_pUploadThrottleMgr) {
        const int32_t speed = m_pUploadThrottleMgr->GetOptimalSpeed();
        if (m_pServer && speed != -1) {
            g_nOptimalUploadSpeed = speed;
            SaveGlobalSettingsValues({&g_nOptimalUploadSpeed});
            LogInfo("Successfully store optimal speed in registry. Value: %d.", static_cast<int>(speed));
        }
        const ENGINESTATUS s = m_status.Copy();
        const bool success = s.eSpecialAction == eSpecialActionDone && s.iLastError == 0;
        m_pUploadThrottleMgr->SendStatistics(
            OnlineStatisticsLine(m_pBackupProfile ? m_pBackupProfile->name : std::string(), m_dwFlags, success));
    }
    if (m_pBackupProfile &&
        (m_pBackupProfile->media == eMediaDropbox || m_pBackupProfile->media == eMediaGoogleDrive)) {
        m_bFinishing = true;
        SaveDropboxCursor(std::string());
        const std::string& cursor = m_pBackupProfile->media == eMediaDropbox ? m_pBackupProfile->dropboxCursor
                                                                             : m_pBackupProfile->googleDriveCursor;
        {
            CCritSecLock lock(m_csCache);
            if (m_bCacheReady && m_pCache) m_pCache->SaveCursorBackup(cursor);
        }
        m_bFinishing = false;
    }
    if (m_pBackupProfile) UninitBackupProfile();
    {
        CCritSecLock lock(m_csCache);
        m_bCacheReady = false;
        if (m_pCache) m_pCache->Uninitialize();
    }
    return true;
}

// --- the change cursor ---

std::string CBackupOnline::GetLatestCursor(CGenericDrive* drive) {
    CGenericDrive* use = drive ? drive : m_pFeedingDrive.get();
    if (!m_pBackupProfile || !use) return {};
    const int32_t media = m_pBackupProfile->media;
    if (media != eMediaDropbox && media != eMediaGoogleDrive) return {};
    return use->GetLatestCursor(m_strRemoteRoot);
}

bool CBackupOnline::SaveDropboxCursor(const std::string& cursorIn) {
    if (!m_pBackupProfile) return true;
    const int64_t started = platform::TickMs();
    const std::string cursor = cursorIn.empty() ? GetLatestCursor() : cursorIn;
    if (cursor.empty()) return true;
    std::string& mine =
        m_pBackupProfile->media == eMediaDropbox ? m_pBackupProfile->dropboxCursor : m_pBackupProfile->googleDriveCursor;
    if (cursor == mine) return true;
    mine = cursor;
    {
        CCritSecLock lock(m_csProfileFile);
        const bool dropbox = m_pBackupProfile->media == eMediaDropbox;
        BACKUPPROFILE::Update(m_strProfilePath, true, [&](BACKUPPROFILE& copy) {
            (dropbox ? copy.dropboxCursor : copy.googleDriveCursor) = cursor;
        });
    }
    LogInfo("%s took %llu", "CBackupOnline::SaveDropboxCursor",
            static_cast<unsigned long long>(platform::TickMs() - started));
    return true;
}
