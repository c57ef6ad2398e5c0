#include "engines/core/BackupEngine.h"

#include <algorithm>
#include <cmath>

#include "core/FailureLine.h"
#include "core/GlobalSettings.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "platform/Format.h"
#include "platform/Time.h"

#define LOG_FAILURE_RESULT(result) \
    LogMessage(eLogError, "%s failed at line %i error %d.", SOURCE_FILE, __LINE__, static_cast<int>(result))

namespace {

constexpr char kDeviceNotAvailable[] = "IDS_GENERIC_DEVICE_NOT_AVAILABLE";
constexpr char kIncomplete[] = "IDS_BK_STATUS_INCOMPLETE";
constexpr char kStatusOk[] = "IDS_BACKUPLOG_STATUS_OK";
constexpr int32_t kStatusInfo = 10;
constexpr int32_t kMaxCountedRetries = 10;
constexpr int kHostContinue = 3;
constexpr uint32_t kRescanWaitMs = 10000;  // between looks at the returned sources
constexpr char kUserCancelled[] = "User Cancelled current backup!";

double DateOf(int year, int month, int day, const platform::LocalTime& timeOfDay) {
    platform::LocalTime t;
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = timeOfDay.hour;
    t.minute = timeOfDay.minute;
    t.second = timeOfDay.second;
    return platform::LocalTimeToOleDate(t);
}

}  // namespace

double NextBackupDate(double storedNext, double now, int32_t interval) {
    const double difference = now - storedNext;
    const int64_t overdue = static_cast<int64_t>(difference >= 0 ? difference + 0.5 : difference - 0.5);
    const platform::LocalTime stored = platform::OleDateToLocalTime(storedNext);
    const platform::LocalTime present = platform::OleDateToLocalTime(now);
    const int minuteGap = (stored.hour * 60 + stored.minute) - (present.hour * 60 + present.minute);
    const int64_t dayCount = overdue + (minuteGap > 60 ? 1 : 0);
    const double today = DateOf(present.year, present.month, present.day, stored);
    int64_t add = 0;
    if (overdue <= 0 && minuteGap <= 60) {
        add = interval == 1 ? 1 : interval == 3 ? 30 : 7;
    } else if (interval == 1) {
        add = 0;
    } else if (interval == 2) {
        add = dayCount >= 7 ? 7 : 7 - dayCount;
    } else if (interval == 3) {
        add = dayCount >= 30 ? 30 : 30 - dayCount;
    } else {
        add = 7;
    }
    return today + static_cast<double>(add);
}

std::optional<std::pair<const char*, int32_t>> FinalRunLogEntry(int32_t lastError) {
    switch (lastError) {
    case eEngineErrorInit:
        return std::make_pair("IDS_GENERIC_ERR_INIT_BACKUP", 9);
    case eEngineErrorWorkerThread:
        return std::make_pair("IDS_GENERIC_ERR_INIT_PROTHREAD", 9);
    case eEngineErrorListing:
        return std::make_pair("IDS_GENERIC_ERR_LIST_FILES", 9);
    case eEngineErrorFlush:
        return std::make_pair("IDS_GENERIC_ERR_FLUSH_DISK", 9);
    case eEngineErrorCancelled:
        return std::make_pair("IDS_GENERIC_ERR_USERCANCELED", 10);
    case eEngineErrorCloudFull:
        return std::make_pair("IDS_GENERIC_ERR_THIRDPARTYOUTOFSPACE", 10);
    default:
        return std::nullopt;
    }
}

CBackupEngine::~CBackupEngine() {
    JoinDeviceThreads();
    for (std::thread& t : m_vecThreads)
        if (t.joinable()) t.join();
    if (m_hFeedingThread.joinable()) m_hFeedingThread.join();
    // A context the run did not free goes with the engine.
    if (m_pVss && m_fQMVSS_Free) m_fQMVSS_Free(m_pVss);
    m_pVss = nullptr;
}

// --- slots and their base behaviour ---

bool CBackupEngine::Init(const std::string&, CDeviceNotificationMgr* deviceMgr) {
    m_pDeviceMgr = deviceMgr;
    return true;
}

bool CBackupEngine::Uninit() {
    ReportMissingDevices(kDeviceNotAvailable);
    {
        CCritSecLock logLock(m_pBackupLog ? &m_pBackupLog->Lock() : nullptr);
        CCritSecLock lock(m_csTopLevel);
        const auto items = std::move(m_mapTopLevel);
        m_mapTopLevel.clear();
        for (const auto& [path, state] : items) {
            if (state.enumerated && state.pending == 0) {
                CompleteTopLevelItem(path);
            } else if (m_pBackupLog) {
                m_pBackupLog->AddItemStatus(kIncomplete, path, kStatusInfo);
            }
        }
    }
    m_pendingPaths.Event().Set();
    // Device threads are cooperative: each ends once its queue work is done.
    JoinDeviceThreads();
    return true;
}

bool CBackupEngine::Start() { return false; }
bool CBackupEngine::Pause() { return false; }
bool CBackupEngine::Resume() { return false; }

bool CBackupEngine::GetStatus(ENGINESTATUS& status) {
    status = m_status.Copy();
    return true;
}

bool CBackupEngine::CopyStatusForRunner(ENGINESTATUS& status) {
    const std::string logPath = m_pBackupLog ? m_pBackupLog->GetLogFilePath() : std::string();
    CCritSecLock lock(m_status.Lock());
    ENGINESTATUS& f = m_status.Fields();
    if (m_pBackupLog) f.strFileName = logPath;
    const int32_t progress = status.iProgress;
    const std::string topLevel = status.strTopLevelItem;
    status = f;
    status.strTopLevelItem = topLevel;
    status.iProgress = std::max(progress, f.iProgress);
    return true;
}

bool CBackupEngine::BuildRemotePath(void*, const std::string&, std::string&, int32_t, bool, bool) { return false; }
bool CBackupEngine::IsPathForProcessing(void*, BACKUPITEM*, std::string&, int32_t, bool) { return false; }
bool CBackupEngine::IsLeftOutPath(const std::string&) { return false; }
void CBackupEngine::LeaveOutClaimedName(const std::string&, bool, const std::string&) {}
bool CBackupEngine::InvalidateCachePath(BACKUPITEM*) { return false; }
bool CBackupEngine::VerifyRemotePath(void*, const std::string&) { return false; }
void CBackupEngine::NormalizeCachePath(std::string&) {}
bool CBackupEngine::LoadCachedDirectory(const std::string&, int32_t, bool) { return false; }
bool CBackupEngine::GetCachedDirectory(const std::string&, DriveItemList&) { return false; }
bool CBackupEngine::GetCacheInfo(const std::string&, CACHEKEY&, bool) { return false; }
bool CBackupEngine::GetCacheInfo(const std::string&, CacheChildMap&) { return false; }
bool CBackupEngine::UpdateCacheInfo(const std::string&, BACKUPITEM*, const CACHEINFO&, const std::string&, bool) {
    return false;
}
bool CBackupEngine::FindCachedItem(const std::string&, const std::string&, CACHEINFO&, int32_t, bool) {
    return false;
}
bool CBackupEngine::GetCacheItem(const std::string&, CHANGEITEM*, int32_t, int32_t, CACHEKEY&) {
    return false;
}
bool CBackupEngine::EnsureCacheParentPaths(const std::string&, const std::string&, int32_t) { return false; }

bool CBackupEngine::ReindexBackup(const std::string*) { return true; }

void CBackupEngine::SetUploadThrottleMgr(UploadThrottleMgr*) {}

bool CBackupEngine::StopRun() { return false; }

bool CBackupEngine::Stop() {
    std::unique_lock<std::mutex> lock(m_stopLock);
    m_bStop = true;
    if (m_stopState == StopState::kDone) return m_stopResult;
    if (m_stopState == StopState::kRunning) {
        // A stop asked for from inside the stop (a host callback of the
        // stopping thread) cannot wait for itself.
        if (m_stopThread == std::this_thread::get_id()) return false;
        m_stopDone.wait(lock, [this] { return m_stopState == StopState::kDone; });
        return m_stopResult;
    }
    m_stopState = StopState::kRunning;
    m_stopThread = std::this_thread::get_id();
    // The work runs without the lock: it calls the host.
    lock.unlock();
    const bool result = StopRun();
    lock.lock();
    m_stopResult = result;
    m_stopState = StopState::kDone;
    m_stopDone.notify_all();
    return result;
}

// --- setting up and closing a backup run ---

bool CBackupEngine::InitBackupProfile(const std::string& profilePath) {
    m_pBackupProfile = std::make_unique<BACKUPPROFILE>();
    m_pBackupLog = std::make_unique<CBackupLog>();

    const std::string name = GetFileNameFromPath(profilePath);
    const std::string id = name.size() > 5 ? name.substr(0, name.size() - 5) : std::string();

    const int32_t result = BACKUPPROFILE::Load(profilePath, m_pBackupProfile.get(), true);
    if (result != 0) {
        LOG_FAILURE_RESULT(result);
        return false;
    }
    m_pBackupProfile->uniqueId = id;
    m_strProfilePath = profilePath;
    const std::string dataFolder = GetParentPath(GetParentPath(profilePath));
    m_strDataRoot = GetParentPath(GetParentPath(dataFolder));
    m_pBackupLog->m_pProfile = m_pBackupProfile.get();

    for (const std::string& path : m_vecExclusions) m_pBackupProfile->excludes.push_back(path);

    if ((m_dwFlags & eEngineFlagOnline) && m_pBackupProfile->media != eMediaLocal &&
        m_pBackupProfile->onlinePath.empty()) {
        LOG_FAILURE_LINE();
        return false;
    }

    m_strShellProfileId = StrFormat("%d", static_cast<int>(g_nShellProfileId.load()));
    m_bShellProfile = m_strShellProfileId == id;

    if (m_dwFlags & eEngineFlagContinuous) {
        m_pBackupLog->m_bContinuous = true;
        m_pBackupLog->m_nStatus = 2;
        m_pBackupLog->Save(true);
    }
    return true;
}

bool CBackupEngine::UninitBackupProfile() {
    if (!m_pBackupProfile) return false;
    // In the engine's lock order: the run log's, then the profile file's.
    CCritSecLock logLock(m_pBackupLog ? &m_pBackupLog->Lock() : nullptr);
    CCritSecLock profileLock(m_csProfileFile);
    const ENGINESTATUS status = m_status.Copy();
    const double now = GetCurrentOleDate();
    const bool complete = status.eSpecialAction == eSpecialActionDone && status.iLastError == 0;
    const bool continuous = (m_dwFlags & eEngineFlagContinuous) != 0;
    const bool scanDone = m_bScanDone;
    const auto lastKnownIds = m_pBackupProfile->lastKnownIds;
    const uint32_t flags = m_dwFlags;
    const auto media = m_pBackupProfile->media;
    bool loaded = false;
    // Read and written back in one hold of the profile mutex: a change of
    // the configuration from another process is neither lost nor loses
    // this run's results.
    const int32_t result = BACKUPPROFILE::Update(m_strProfilePath, true, [&](BACKUPPROFILE& copy) {
        loaded = true;
        copy.lastKnownIds = lastKnownIds;
        // The media this run went to: a local run's destination is left out
        // of later walks by name as well, and "ask every time" starts where
        // it was.
        if ((flags & eEngineFlagLocal) && !(flags & eEngineFlagOnline)) {
            copy.lastMedia = eMediaLocal;
        } else if ((flags & eEngineFlagOnline) && media > eMediaAskEveryTime) {
            copy.lastMedia = media;
        }
        if (scanDone) {
            copy.lastSize = status.i64TotalSize;
            copy.lastFilesCount = status.i64FilesInspected;
        }
        if (complete) copy.lastBackup = now;
        if (m_dwFlags & eEngineFlagScheduled) copy.nextBackup = NextBackupDate(copy.nextBackup, now, copy.interval);
        if (complete || continuous) copy.lastCompleted = now;
    });
    if (!loaded) {
        LOG_FAILURE_RESULT(result);
        return false;
    }

    if (m_pBackupLog) {
        CCritSecLock lock(m_pBackupLog->Lock());
        m_pBackupLog->m_nTotalFiles = static_cast<int32_t>(status.i64FilesInspected);
        m_pBackupLog->m_nFilesTransferred = static_cast<int32_t>(status.i64FilesBackedUp);
        m_pBackupLog->m_i64TotalData = status.i64TotalSize;
        // Files that could not be stored leave the run incomplete.
        if (complete && status.iFilesErrors == 0) {
            m_pBackupLog->m_nStatus = 1;
        } else if (m_pBackupLog->m_nStatus == 2) {
            m_pBackupLog->m_nStatus = 3;
        }
        if (const auto entry = FinalRunLogEntry(status.iLastError))
            m_pBackupLog->AddItemStatus(entry->first, "", entry->second);
        m_pBackupLog->m_dtEndTime = now;
        m_pBackupLog->Save(true);
    }
    if (result != 0) {
        LOG_FAILURE_RESULT(result);
        return false;
    }
    return true;
}

bool CBackupEngine::LoadRestoreProfile(const std::string& jobPath) {
    m_pRestoreProfile = std::make_unique<RESTOREPROFILE>();
    const std::string name = GetFileNameFromPath(jobPath);
    m_pRestoreProfile->uniqueId = name.size() > 5 ? name.substr(0, name.size() - 5) : std::string();
    if (!RESTOREPROFILE::Load(jobPath, m_pRestoreProfile.get())) {
        LOG_FAILURE_LINE();
        return false;
    }
    // The file names the job: an id inside it that differs does not count.
    m_pRestoreProfile->uniqueId = name.size() > 5 ? name.substr(0, name.size() - 5) : std::string();
    m_strProfilePath = jobPath;
    const std::string dataFolder = GetParentPath(GetParentPath(jobPath));
    m_strDataRoot = GetParentPath(GetParentPath(dataFolder));
    return true;
}

void CBackupEngine::WriteLog(const std::string& text, int32_t level, bool silent) {
    if (silent || m_nLogLevel < level) return;
    const std::string name = m_pBackupProfile ? m_pBackupProfile->name : std::string();
    LogProfileMessage(eLogInfo, name, "%s", text.c_str());
}

// --- status ---

bool CBackupEngine::SetRunError(int32_t code) {
    if (m_bStop && code != eEngineErrorCancelled) return false;
    return m_status.SetLastError(code);
}

void CBackupEngine::CancelledByHost() {
    if (m_status.LastError() == eEngineErrorCancelled) return;
    LogInfo("%s", kUserCancelled);
    SetRunError(eEngineErrorCancelled);
}

bool CBackupEngine::HostLetsRunStart(int type) {
    std::u16string text;
    if (m_status.Serialize(text) != 0) {
        SetRunError(eEngineErrorNotification);
        return false;
    }
    const int answer = m_pServer ? m_pServer->SendBackupStatus(type, m_pBackupProfile->uniqueId, text) : 0;
    if (answer == kHostContinue) return true;
    CancelledByHost();
    return false;
}

void CBackupEngine::RescanReturnedSources(std::atomic<bool>& feedingDone, bool wakeQueue) {
    while (!m_bStop) {
        m_pendingPaths.Event().Reset();
        std::string path;
        while (!m_bStop && m_pendingPaths.PopFront(path)) {
            feedingDone = false;
            ReindexBackup(&path);
            feedingDone = true;
            if (wakeQueue) m_queue.Wake();
        }
        if (m_bStop) break;
        m_pendingPaths.Event().Wait(kRescanWaitMs);
    }
}

void CBackupEngine::RefreshLogTotals() {
    if (!m_pBackupLog) return;
    const ENGINESTATUS s = m_status.Copy();
    CCritSecLock lock(m_pBackupLog->Lock());
    m_pBackupLog->m_nTotalFiles = static_cast<int32_t>(s.i64FilesInspected);
    m_pBackupLog->m_nFilesTransferred = static_cast<int32_t>(s.i64FilesBackedUp);
    m_pBackupLog->m_i64TotalData = s.i64TotalSize;
}

bool CBackupEngine::RequestFromHost(int32_t action, const std::string& data) {
    m_status.Publish(action, data);
    return true;
}

void CBackupEngine::RegisterTopLevelItem(const std::string& path) {
    CCritSecLock lock(m_csTopLevel);
    TOPLEVELSTATE& state = m_mapTopLevel[path];
    state.pending = 0;
    state.enumerated = true;
}

void CBackupEngine::AddTopLevelItems(const std::string& path, int32_t count) {
    // Items that finished while the scan still counted leave the count at
    // 0 here: the end of the run completes the entry.
    CCritSecLock lock(m_csTopLevel);
    auto found = m_mapTopLevel.find(path);
    if (found == m_mapTopLevel.end()) return;
    found->second.pending += count;
    found->second.enumerated = true;
}

void CBackupEngine::FinishTopLevelItem(const std::string& path) {
    {
        CCritSecLock lock(m_csTopLevel);
        auto found = m_mapTopLevel.find(path);
        if (found == m_mapTopLevel.end()) {
            LogInfo("Finished an item that is not in the incomplete top level map.");
            return;
        }
        const int32_t before = found->second.pending--;
        if (!found->second.enumerated || before != 1) return;
        m_mapTopLevel.erase(found);
    }
    CompleteTopLevelItem(path);
}

void CBackupEngine::CompleteTopLevelItem(const std::string& path) {
    if (m_pBackupLog) {
        CCritSecLock lock(m_pBackupLog->Lock());
        m_pBackupLog->AddItemStatus(kStatusOk, path, kStatusInfo);
    }
    CCritSecLock lock(m_csProfileFile);
    const int32_t saved =
        BACKUPPROFILE::Update(m_strProfilePath, true, [&](BACKUPPROFILE& copy) { copy.AddCompletedItem(path); });
    if (saved != 0) LOG_FAILURE_RESULT(saved);
}

TOPLEVELSTATE CBackupEngine::TopLevelState(const std::string& path, bool* found) const {
    CCritSecLock lock(m_csTopLevel);
    auto it = m_mapTopLevel.find(path);
    if (found) *found = it != m_mapTopLevel.end();
    return it == m_mapTopLevel.end() ? TOPLEVELSTATE{} : it->second;
}

// --- queues ---

bool CBackupEngine::WriteCacheEntry(const CACHEKEY& key, const std::function<void(CACHEINFO&)>& write) {
    CCritSecLock lock(m_csCacheInfo);
    auto folder = m_mapCacheInfo.find(key.directory);
    if (folder == m_mapCacheInfo.end()) return false;
    auto child = folder->second.children.find(key.child);
    if (child == folder->second.children.end()) return false;
    write(child->second);
    return true;
}

bool CBackupEngine::AddDataToProcess(BACKUPITEM* item, const CACHEKEY* entry, int32_t changeType) {
    if (!item || item->localPath.empty() || item->action == eActionNone) return false;
    if (item->fromChange) {
        WriteLog(StrFormat("AddDataToProcess nChangeType= %s", ChangeTypeName(changeType).c_str()), 2);
        if (entry) {
            const auto now = static_cast<uint64_t>(platform::TickMs());
            WriteCacheEntry(*entry, [&](CACHEINFO& info) {
                info.changeType = changeType;
                info.queueTime = now;
            });
        }
    }
    const bool queued = m_queue.AddItem(*item, !item->fromChange);
    WriteLog(StrFormat("AddDataToProcess action= %s", ActionName(item->action).c_str()), 2);
    return queued;
}

bool CBackupEngine::CompleteChangeItem(BACKUPITEM* item, bool success) {
    if (!item) return false;
    if (item->fromChange && item->change) {
        CHANGEITEM* change = item->change;
        if (success) {
            m_changeQueue.Remove(change);
        } else {
            CCritSecLock lock(m_changeQueue.Lock());
            const bool online = (m_dwFlags & eEngineFlagOnline) != 0;
            const bool retry = online ? change->lastError != kChangeErrorSkippedByUser
                                      : change->lastError != kChangeErrorNetwork;
            // A change that is not retried is settled: left taken it would
            // never be handed out or freed until the run ends.
            if (!retry || change->retryCount >= kMaxCountedRetries || !m_changeQueue.ScheduleRetry(change))
                m_changeQueue.Remove(change);
        }
    }
    m_queue.RemoveItem(item);
    return true;
}
