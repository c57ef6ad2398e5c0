// The engine base every backup and restore engine derives from, as the
// library's engine factory and runner thread drive it, and the server
// services an engine reaches.
//
// Locks: the status record's lock, the two queue locks (bulk before list),
// the change queue's lock, m_csCacheInfo, m_csDevices, m_csTopLevel and the
// run log's lock (taken before m_csTopLevel). No host callback is made
// while any of them is held.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/EngineServices.h"
#include "drives/DriveTypes.h"
#include "engines/core/BackupItem.h"
#include "engines/core/ClaimCheck.h"
#include "engines/core/BackupQueue.h"
#include "engines/core/CacheInfo.h"
#include "engines/core/ChangeItem.h"
#include "engines/core/ChangeQueue.h"
#include "engines/core/EngineStatus.h"
#include "engines/core/HostStatusSink.h"
#include "engines/core/PathStatusList.h"
#include "engines/core/PendingPathList.h"
#include "engines/core/ThreadAccessErrors.h"
#include "engines/snapshot/SnapshotFunctions.h"
#include "engines/threads/ThreadRegistry.h"
#include "engines/threads/ThreadThrottle.h"
#include "engines/watch/FilesystemWatcher.h"
#include "platform/Token.h"
#include "platform/CritSec.h"
#include "platform/Event.h"
#include "records/BackupLog.h"
#include "records/BackupProfile.h"
#include "records/PerformanceModel.h"
#include "records/RestoreProfile.h"

class CDeviceNotificationMgr;
class UploadThrottleMgr;
struct DEVICEINFO;

// The engine flags: a bit set given to the factory and kept in the engine.
enum eEngineFlag : uint32_t {
    eEngineFlagRestore = 0x001,
    eEngineFlagOnline = 0x002,     // cloud destination (media 5, 6, 7)
    eEngineFlagLocal = 0x010,      // local folder destination (media 3)
    eEngineFlagManual = 0x080,
    eEngineFlagScheduled = 0x100,
    eEngineFlagContinuous = 0x400,  // fed by the file-system watcher
};

// What an engine reaches of the server that made it: the host's status
// callbacks, the hourly throttle refresh and the optimal-speed store. The
// library's backup server implements it.
class IBackupServer : public IHostStatusSink {
public:
    virtual void RefreshUploadThrottleParams() = 0;
    // -1 (no speed found) changes nothing.
    virtual void StoreOptimalUploadSpeed(int speed) = 0;
    // Which runs the throttle limits: 0x1 continuous, 0x2 scheduled, 0x4 manual.
    virtual int ThrottleTarget() const = 0;

protected:
    ~IBackupServer() = default;
};

// A source item of the run and whether its items are all done.
struct TOPLEVELSTATE {
    int32_t pending = 0;      // items queued for it and not yet finished; may go below 0 during the scan
    bool enumerated = false;  // the scan has counted it
};

// The next scheduled backup after a run ended at now: the stored date's
// time of day on a day chosen by the interval (1 daily, 2 weekly, 3
// monthly) and by how late the run is. OLE dates in local time.
double NextBackupDate(double storedNext, double now, int32_t interval);

// The run-log entry that ends a run with this iLastError: its text and
// status; none for codes without one.
std::optional<std::pair<const char*, int32_t>> FinalRunLogEntry(int32_t lastError);

class CBackupEngine : public CSnapshotFunctionTable {
public:
    CBackupEngine() = default;
    // Joins any thread a subclass left joinable, so that none runs on.
    virtual ~CBackupEngine();
    CBackupEngine(const CBackupEngine&) = delete;
    CBackupEngine& operator=(const CBackupEngine&) = delete;

    // --- the operations the library and the device manager drive ---

    // Called on a thread that impersonates the user, with the backup
    // profile's ".json" file or the restore job's file; the engine keeps the
    // device manager. True when the engine is ready to start.
    virtual bool Init(const std::string& profilePath, CDeviceNotificationMgr* deviceMgr);
    // The shared end of a backup run: missing devices reported, top-level
    // items completed or marked incomplete, device threads joined.
    virtual bool Uninit();
    // True when the engine's feeding thread was started.
    virtual bool Start();
    virtual bool Pause();
    virtual bool Resume();
    // Copies the status record (under its lock).
    virtual bool GetStatus(ENGINESTATUS& status);
    // The backup engines' status for the runner: the run log's path filled
    // in, the caller's progress never lowered and its top-level item kept.
    bool CopyStatusForRunner(ENGINESTATUS& status);
    // The drive arguments are the calling thread's own drive, of the class
    // the engine works with.
    virtual bool BuildRemotePath(void* drive, const std::string& localPath, std::string& remotePath,
                                 int32_t changeType, bool directory, bool addCompressionSuffix);
    virtual bool IsPathForProcessing(void* drive, BACKUPITEM* item, std::string& remotePath, int32_t changeType,
                                     bool directory);
    virtual bool InvalidateCachePath(BACKUPITEM* item);
    virtual bool VerifyRemotePath(void* drive, const std::string& remotePath);
    // Whether the profile leaves the path out (exclusions, filters): such a
    // path claims no stored name.
    virtual bool IsLeftOutPath(const std::string& localPath);
    // Counts a path whose stored name another source path holds as a failed
    // file naming both (a folder: each file below it).
    virtual void LeaveOutClaimedName(const std::string& localPath, bool folder, const std::string& holder);
    // The claim check of one stored copy: true when local may be written to
    // stored; else it was counted as failed. Paths left out claim nothing.
    bool ClaimStoredName(const std::string& stored, const std::string& local, bool directory);
    virtual void NormalizeCachePath(std::string& path);
    virtual bool LoadCachedDirectory(const std::string& key, int32_t unused, bool normalized);
    virtual bool GetCachedDirectory(const std::string& key, DriveItemList& items);
    // The record of an item of the in-memory cache map, named by its key.
    virtual bool GetCacheInfo(const std::string& remotePath, CACHEKEY& entry, bool normalized);
    // A copy of a cached folder's children.
    virtual bool GetCacheInfo(const std::string& directory, CacheChildMap& children);
    virtual bool UpdateCacheInfo(const std::string& remotePath, BACKUPITEM* item, const CACHEINFO& info,
                                 const std::string& newRemotePath, bool success);
    virtual bool FindCachedItem(const std::string& remotePath, const std::string& localPath, CACHEINFO& info,
                                int32_t value, bool normalized);
    virtual bool GetCacheItem(const std::string& remotePath, CHANGEITEM* change, int32_t newStatus, int32_t value,
                              CACHEKEY& entry);
    virtual bool EnsureCacheParentPaths(const std::string& key, const std::string& localPath, int32_t status);
    virtual bool OnDeviceArrival(const DEVICEINFO* device);
    virtual bool OnDeviceRemoval(const DEVICEINFO* device);
    // False refuses the removal.
    virtual bool OnDeviceQueryRemove(const DEVICEINFO* device);
    // A path to scan again, or null for every source.
    virtual bool ReindexBackup(const std::string* path);
    // The online backup engine keeps the library's throttle; the others
    // ignore it.
    virtual void SetUploadThrottleMgr(UploadThrottleMgr* mgr);

    // Ends the run (the engine's StopRun) and answers true on success. Any
    // thread may call it, more than once: the first call does the work,
    // later ones wait for it and give its answer. The stop flag is set
    // before the work starts.
    bool Stop();

    // The running-engine count: 0 after construction; the runner thread
    // holds one reference while the engine is in the server's list.
    int AddRef() { return ++m_nRefCount; }
    int Release() { return --m_nRefCount; }
    int RefCount() const { return m_nRefCount; }

    // --- the shared parts of a run ---

    // Sets up a backup run from the profile file: the profile with its
    // status, the run log, the data root, the exclusions, the shell-profile
    // mark. False (with a failure line) when any step fails.
    bool InitBackupProfile(const std::string& profilePath);
    // Closes a backup run: saves a freshly loaded copy of the profile with
    // this run's results and writes the run log's end. The engine's own
    // profile stays (the factory may still read it). False, touching
    // nothing, when the profile cannot be reloaded.
    bool UninitBackupProfile();
    // Sets up a restore run from the job file: the job (its id from the
    // file name), the job path and the data root. False (with a failure
    // line) when the job cannot be read.
    bool LoadRestoreProfile(const std::string& jobPath);
    // "[<profile name>] : <text>" at information level, when the level is
    // within m_nLogLevel and silent is false.
    void WriteLog(const std::string& text, int32_t level, bool silent = false);

    // The one writer of iLastError: never over 103, and nothing while the
    // run is stopping unless it is the cancellation itself (a step that
    // fails because of the stop is no error of its own).
    bool SetRunError(int32_t code);
    // The host answered other than "go on": the run ends cancelled, logged
    // once.
    void CancelledByHost();
    // Tells the host a backup run starts: a notification of type with the
    // run's status. False, with the run's error set, when the status cannot
    // be written or the host (none counts as no) does not let it go on.
    bool HostLetsRunStart(int type);
    // Until the run stops: the sources whose device came back are walked
    // again, one at a time, feedingDone false while one is; wakeQueue wakes
    // the queue's workers after each.
    void RescanReturnedSources(std::atomic<bool>& feedingDone, bool wakeQueue);
    // The run log's totals (files inspected and backed up, bytes) from the
    // status.
    void RefreshLogTotals();
    // Marks the run done (special action 7, progress 100), once.
    bool MarkRunDone() { return m_status.MarkDone(); }
    // Progress that only rises and stays at 99 or below.
    void RaiseProgress(int32_t percent) { m_status.RaiseProgress(percent); }
    // Publishes a special action to the host and returns; the host answers,
    // if ever, by a later start or stop.
    bool RequestFromHost(int32_t action, const std::string& data);

    void RegisterTopLevelItem(const std::string& path);
    // The scan queued count items of the top-level item.
    void AddTopLevelItems(const std::string& path, int32_t count);
    void FinishTopLevelItem(const std::string& path);
    void CompleteTopLevelItem(const std::string& path);
    TOPLEVELSTATE TopLevelState(const std::string& path, bool* found = nullptr) const;

    // Queues a work item made from a change; a from-change item skips the
    // back-pressure (its producer is a processing thread).
    bool AddDataToProcess(BACKUPITEM* item, const CACHEKEY* entry, int32_t changeType);
    // Runs write on the record the key names, under m_csCacheInfo; false,
    // with nothing run, when the map holds no such record.
    bool WriteCacheEntry(const CACHEKEY& key, const std::function<void(CACHEINFO&)>& write);
    // Settles the change behind a finished item (removed, or retried with a
    // delay) and removes the item from the queue.
    bool CompleteChangeItem(BACKUPITEM* item, bool success);

    // --- continuous change handling (ChangeHandling.cpp) ---

    // Appends one change made from a watcher report; a rename carries its
    // new path apart (never joined into one text: "|" is legal in names).
    // Always true.
    bool AddChangeToQueue(std::vector<CHANGEITEM>& changes, const std::string& path, int32_t changeType,
                          const std::string& newPath = std::string());
    // Turns a taken change into at most one work item. True when an item
    // was queued; false when the change produced no work.
    bool IncrementalBackup(CHANGEITEM* change, void* drive);
    bool BuildChangeRemotePath(void* drive, const std::string& localPath, std::string& remotePath,
                               int32_t changeType, bool directory);
    // Records the outcome of a finished item and settles its change. True
    // when the item came from a change; the item leaves the queue either way.
    bool FinishChangeItem(BACKUPITEM* item, bool success);

    // --- the continuous loop of the backup engines (ContinuousLoop.cpp) ---

    // What the engines' loops do apart.
    struct ContinuousLoopHooks {
        platform::CEvent* stopEvent = nullptr;   // set by the stop
        platform::CEvent* watchEvent = nullptr;  // set by the watcher
        // After the first walk and the rescans that waited for it.
        std::function<void()> firstWalkDone;
        // Once the first walk's work is done, before the first change.
        std::function<void()> watching;
        // At each wake-up, once any pause is over.
        std::function<void()> wokenUp;
        // The pause after each change (10 ms) and the pause poll (100 ms).
        std::function<void(uint32_t ms)> changePause;
        std::function<void(uint32_t ms)> pausePoll;
    };
    // Watches the available sources, walks them once, waits for that walk's
    // work, then hands every change the watcher reports to the change queue
    // (a rescan change walks its path again) until the run stops or a
    // watched source vanishes: true. False when a watch, the watcher, the
    // first walk or a rescan fails, or when the stop comes before the first
    // walk's work is done.
    bool RunContinuousLoop(::CFilesystemWatcher& watcher, const ContinuousLoopHooks& hooks);

    // --- device bookkeeping (DeviceEvents.cpp) ---
    bool IsDeviceOfProfile(const DEVICEINFO* device);
    void CollectMissingVolumes();
    // At most one wait per run, shared by the processing threads, for the
    // devices of missing sources; true when one arrived in time.
    bool WaitForMissingDevices();
    bool UpdateDeviceDriveLetters(bool reportMissing);
    // A restore's target follows its disk to where it is mounted now; the
    // job is saved when it moved.
    void UpdateRestoreTarget();
    void ReportMissingDevices(const std::string& text);
    // The queue work of a device event (1 arrival, 2 removal), on the
    // device thread it runs on.
    void RemoveUnavailableItems(const DEVICEINFO& device, int32_t mode);
    // The mount points of the device that hold a source: the one under
    // which a source lies, or, for a source whose device reference names
    // the device, the mount point of the referenced volume.
    std::vector<std::string> SourceMountsOnDevice(const DEVICEINFO& device);
    // Joins every device thread started so far.
    void JoinDeviceThreads();
    // Whether the device of a source path or the destination is there. A
    // path the profile's device map covers (its own entry or its source's)
    // needs that recorded volume mounted where the path lies: an empty
    // mount point is no source and no destination. Other paths follow the
    // device manager; without one every path is.
    bool IsProfilePathAvailable(const std::string& path);
    // One entry of the missing-source report for a source that is absent:
    // {source, "device_missing", device name} when its recorded device is
    // not there, else {source, "network_missing" or "item_missing"}.
    std::vector<std::string> MissingSourceEntry(const std::string& source);

    // --- snapshots, the user's identity and worker threads ---

    // Fills the snapshot table, makes the context into *context and gives it
    // the user's process; reads the user's token for the whole run.
    bool InitVssFunctions(CBackupVss** context);
    // The snapshots of the sources, one at a time across processes, taken as
    // the library; the calling thread impersonates the user again after.
    bool CreateBackupSnapshots();
    // The calling thread takes on the user's token, read once (at
    // InitVssFunctions, else at the first call): 0, or an error code.
    int ImpersonateUser();
    // Whether worker threads are throttled now (never, here).
    bool UpdateThreadThrottling();

    // --- local paths and look-ups ---

    // -1 skip (missing, ignored name, special file), 0 process.
    int InspectLocalPath(CHANGEITEM* change);
    // The item's rescan flag, directory flag, size, time and local path,
    // from the entry or the file system; false, item untouched, when the
    // path cannot be read.
    bool SetItemQueueData(const std::string& path, BACKUPITEM* item, const LOCALDIRITEM* entry);
    void UpdateFriendlySourceNames();
    // Exact comparison: local names are case-sensitive.
    bool IsSourceItem(const std::string& path) const;
    bool IsIncompletePath(const std::string& path) const;
    // The source's record, all zero when none; true.
    bool GetLastKnownId(const std::string& source, LASTKNOWNID& id) const;
    bool SetLastKnownId(const std::string& source, const LASTKNOWNID& id);

    // --- members ---

    // Set by the factory before Init.
    IBackupServer* m_pServer = nullptr;
    pid_t m_dwUserPid = 0;
    uint32_t m_dwFlags = 0;
    std::string m_strUserId;
    std::string m_strUserName;
    std::vector<std::string> m_vecExclusions;  // backups only

    CDeviceNotificationMgr* m_pDeviceMgr = nullptr;
    std::string m_strProfilePath;
    // Two levels above the data folder; temporary and cache folders go below it.
    std::string m_strDataRoot;
    std::atomic<bool> m_bUseSnapshots{false};

    CBackupQueue m_queue;
    CChangeQueue m_changeQueue;
    CPathStatusList m_pathStatusList;

    // The profile a backup engine runs; null for a restore. It lives until
    // the engine is destroyed: the factory reads it while the engine is
    // listed as running.
    std::unique_ptr<BACKUPPROFILE> m_pBackupProfile;
    std::unique_ptr<CBackupLog> m_pBackupLog;
    // The job a restore engine runs; null for a backup.
    std::unique_ptr<RESTOREPROFILE> m_pRestoreProfile;
    CStatusRecord m_status;

    bool m_bShellProfile = false;
    bool m_bPassphraseSupplied = false;
    std::string m_strPassphrase;
    std::atomic<bool> m_bScanDone{false};
    // True once a stop has begun.
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bPaused{false};
    std::atomic<bool> m_bFinishing{false};
    // Asks a running continuous engine to start over.
    std::atomic<bool> m_bRestartRequested{false};
    int32_t m_nThreadCount = 0;
    std::vector<std::thread> m_vecThreads;
    std::thread m_hFeedingThread;
    int32_t m_nLogLevel = 1;

    // Guards m_mapCacheInfo; taken before the online engine's m_csCache (a
    // folder loaded from the cache) and the path status list's lock.
    CCritSec m_csCacheInfo;
    CacheDirectoryMap m_mapCacheInfo;
    std::atomic<bool> m_bRescanning{false};
    std::list<std::string> m_lstIncompletePaths;
    CThreadAccessErrors m_nLastAccessError;
    std::string m_strShellProfileId;

    std::atomic<bool> m_bDeviceLeaving{false};
    CCritSec m_csDevices;  // guards the next five; a leaf
    std::vector<std::thread> m_vecDeviceThreads;
    std::unique_ptr<platform::CEvent> m_hEvDeviceArrived;
    // Volume serials of sources whose device is not there; a serial names
    // the volume whatever mount point it gets.
    std::set<uint32_t> m_setMissingVolumes;
    bool m_bWaitForDevices = true;
    // Volume serial -> the mount point the engine last saw it at, so that a
    // volume mounted elsewhere can have its paths rewritten.
    std::map<uint32_t, std::string> m_mapVolumeMounts;
    // The waits of device handling (tests shorten them).
    uint32_t m_dwDeviceWaitMs = 10000;     // for missing devices, once per run
    uint32_t m_dwDeviceLeavingMs = 10000;  // for the copy in hand before a removal
    // The watcher of a continuous run; idle until the engine initialises it.
    nsRCDW::CFilesystemWatcher m_watcher;
    CPendingPathList m_pendingPaths;
    // Which source path holds each stored name of this run; asked before
    // every stored copy is written or removed.
    CClaimCheck m_claims;

    // Guards m_mapTopLevel; taken after the run log's lock, before m_csProfileFile.
    mutable CCritSec m_csTopLevel;
    std::map<std::string, TOPLEVELSTATE> m_mapTopLevel;
    // Serialises the engine's reload-change-save passes over its profile
    // file, so that two threads completing items never lose one's change.
    // Taken after the run log's lock, m_csTopLevel and the online m_csCache and
    // m_csRevision; under it only the status lock (the run log's is re-entered).
    CCritSec m_csProfileFile;

    // The performance gate of scheduled runs; SetPerformanceModel writes its
    // low-performance flag and wakes it.
    CPerformanceModel m_perfModel;

    // Registered worker threads (m_csThreads, m_mapThreads).
    CThreadRegistry m_threads;
    CThreadThrottle m_throttle;

protected:
    // The work of Stop, done once.
    virtual bool StopRun();

private:
    void ReadUserToken();

    std::mutex m_userTokenLock;  // guards the next two; a leaf
    bool m_bUserTokenRead = false;
    std::optional<platform::CUserToken> m_userToken;
    mutable CCritSec m_csLastKnownIds;  // the profile's last-known ids; a leaf
    std::atomic<int> m_nRefCount{0};

    // Guards the stop's state below; left while StopRun runs, so a leaf.
    std::mutex m_stopLock;
    std::condition_variable m_stopDone;
    enum class StopState { kNone, kRunning, kDone } m_stopState = StopState::kNone;
    std::thread::id m_stopThread;
    bool m_stopResult = false;
};
