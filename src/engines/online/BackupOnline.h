// The online backup engine: backs a profile's sources up to a Dropbox (5),
// Google Drive (6) or OneDrive (7) account through the cloud drives.
//
// Threads: one feeding thread (its own drive, the start-up checks, the
// remote folders, then the walk of the sources or the continuous loop) and
// one processing thread (a drive of its own; takes the work items one at a
// time and decides when a manual or scheduled run has ended). Both stop
// cooperatively: every timed wait waits on m_hStopEvent, and Uninit joins
// them.
//
// Locks, in this order when more than one is held: m_csCacheInfo (re-entrant)
// before m_csCache before m_csRevision; the queue's bulk lock before its list
// lock. No host callback is made while the status lock is held: the progress
// text is built under it and sent after.
//
// The item handlers, the walk of the sources, the change log and the
// continuous loop are the subclass's (the four pure operations below).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "drives/DriveOwner.h"
#include "engines/core/BackupEngine.h"
#include "engines/core/LockedProgressMap.h"
#include "engines/core/SourceSizeCalculator.h"
#include "platform/CritSec.h"
#include "platform/Event.h"

class CGenericDrive;
class CPathIdMap;
class CPathIdMapView;
class CRemoteTreeCache;

class CBackupOnline : public CBackupEngine, public IDriveOwner {
public:
    // Makes the drive of a media code (null for a code without one).
    using DriveMaker = std::function<std::unique_ptr<CGenericDrive>(int32_t media)>;

    CBackupOnline();
    ~CBackupOnline() override;

    // --- engine slots ---
    bool Init(const std::string& profilePath, CDeviceNotificationMgr* deviceMgr) override;
    bool Uninit() override;
    bool Start() override;
    bool Pause() override;
    bool Resume() override;
    // The local engine's rule (CopyStatusForRunner).
    bool GetStatus(ENGINESTATUS& status) override;
    bool BuildRemotePath(void* drive, const std::string& localPath, std::string& remotePath, int32_t changeType,
                         bool directory, bool addCompressionSuffix) override;
    bool IsPathForProcessing(void* drive, BACKUPITEM* item, std::string& remotePath, int32_t changeType,
                             bool directory) override;
    bool InvalidateCachePath(BACKUPITEM* item) override;
    bool VerifyRemotePath(void* drive, const std::string& remotePath) override;
    bool LoadCachedDirectory(const std::string& key, int32_t unused, bool normalized) override;
    bool GetCachedDirectory(const std::string& key, DriveItemList& items) override;
    bool GetCacheInfo(const std::string& remotePath, CACHEKEY& entry, bool normalized) override;
    bool GetCacheInfo(const std::string& directory, CacheChildMap& children) override;
    bool UpdateCacheInfo(const std::string& remotePath, BACKUPITEM* item, const CACHEINFO& info,
                         const std::string& newRemotePath, bool success) override;
    bool FindCachedItem(const std::string& remotePath, const std::string& localPath, CACHEINFO& info, int32_t value,
                        bool normalized) override;
    bool GetCacheItem(const std::string& remotePath, CHANGEITEM* change, int32_t newStatus, int32_t value,
                      CACHEKEY& entry) override;
    bool EnsureCacheParentPaths(const std::string& key, const std::string& localPath, int32_t status) override;
    void SetUploadThrottleMgr(UploadThrottleMgr* mgr) override;

    // --- what the drives ask of their owner ---
    bool RunsBackup() const override { return true; }
    bool RunsRestore() const override { return false; }
    std::string GetOwnerId() const override;
    int GetOwnerMedia() const override;
    void OnAuthorizationNeeded(std::string_view function) override;
    CSnapshotFunctions* GetSnapshotFunctions() override { return this; }

    // --- set-up ---
    // Opens the persistent cache. False when it cannot be opened even after
    // a reset; the run goes on without it. Requires m_csCache and
    // m_csRevision held.
    bool InitLocalCache(bool reset);
    // Prepares a drive for this run; retryDelayMs tells a continuous run
    // when to try again after a failure.
    bool ConfigureDrive(CGenericDrive* drive, uint32_t& retryDelayMs);
    bool InitDriveProfile(CGenericDrive* drive);
    // Starts the cache afresh when the service's revision is ahead. Requires
    // m_csCache and m_csRevision held.
    bool ResetCache();

    // --- threads ---
    int FeedingThread();
    bool StartProcessingThreads();
    int ProcessingThreadImpl();

    // --- the drives' callback and the attribute word ---
    static int SendHideProgressCallback(int code, unsigned lo, int hi, void* context);
    int SendHideProgress(int code, int64_t argument);
    bool BuildBackupAttr(CGenericDrive* drive);
    // The word of "backup.attr" in the remote root: 0 with the word (the
    // missing mark when there is none), or the readers' 13 or 16.
    int ReadCloudBackupAttr(uint32_t& word, CGenericDrive& drive);
    bool WriteCloudBackupAttr(uint32_t word, CGenericDrive& drive);

    // --- start-up actions and the destination's room ---
    int DoInitAction(int action, CGenericDrive* drive);
    void SaveQuotaInRegs(uint32_t quota, uint32_t usage);
    bool CheckDropboxQuota(CGenericDrive* drive);
    void WaitForDestinationSpace(bool addsData);
    // On a destination without the backup's root: the device and user
    // documents ("DeviceInfo.xml", "UserInfo.xml") that give the folders'
    // readable names, each written only when missing. False on a failure
    // (logged); the run goes on either way.
    bool VerifyDevicePaths(const std::string& root, CGenericDrive* drive);
    // Uploads text as it is to remotePath through the feeding drive, by way
    // of a temporary file; false only when that file cannot be written.
    bool UploadServiceFile(const std::string& text, const std::string& profileId, const std::string& remotePath);

    // --- remote paths ---
    void UpdateFriendlyNames(std::string& root);
    // Whether the sources' entry names at the backup's root are distinct as
    // the services compare names; false (logged) when two would share one.
    bool SourceNamesApart();
    bool CheckDestination(const std::string& root, CGenericDrive* drive);
    // The source a local path lies in (index in profile order) and the path
    // from the source's parent on, its first component being the source's
    // remote entry name ("/Docs-2/a/b.txt").
    bool IdentifyLocalFromSourcePath(const std::string& localPath, std::string& relative, int32_t& index);
    bool BuildRemoteEncryptedPath(CGenericDrive* drive, const std::string& localFolder, std::string& remoteFolder,
                                  const std::string& name, int32_t changeType, bool& isDirectory, bool isLast,
                                  const std::string& localName);

    // --- cache operations ---
    bool InvalidateCacheParentPath(const std::string& remotePath);
    void ValidateCachePath(const std::string& localPath, const std::string& remotePath);
    // The children of a remote folder: from the persistent cache where the
    // media allows it, else from the drive (the one given, else the feeding
    // drive). A folder that is not there lists empty.
    bool ListRemotePath(const std::string& remotePath, DriveItemList& items, CGenericDrive* drive);
    // Erases the folder of the key and every folder below it (caller holds
    // m_csCacheInfo).
    bool RemoveCachedDirectories(const std::string& key);

    // --- the change cursor ---
    bool SaveDropboxCursor(const std::string& cursor);
    // Through drive, else the feeding drive: a drive serves one thread at a
    // time, so a processing thread passes its own.
    std::string GetLatestCursor(CGenericDrive* drive = nullptr);

    // --- the subclass's work ---
    bool ReindexBackup(const std::string* path) override = 0;
    virtual bool ProcessItem(CGenericDrive* drive, BACKUPITEM* item) = 0;
    virtual bool ProcessOplog() = 0;
    virtual bool ProcessValidateCache(CGenericDrive* drive, BACKUPITEM* item) = 0;
    virtual bool PerformBackup(nsRCDW::CFilesystemWatcher& watcher) = 0;

    // --- members ---
    std::unique_ptr<CRemoteTreeCache> m_pCache;
    std::string m_strRemoteRoot;
    std::string m_strBackupRoot;
    std::string m_strDeviceId;
    std::string m_strDeviceName;
    CSourceSizeCalculator m_sizeCalculator;
    // Guards the use of m_pCache and the changes of m_bCacheReady. Taken after
    // m_csCacheInfo and the queue's bulk lock, before m_csRevision and the cache's own.
    CCritSec m_csCache;
    std::atomic<bool> m_bCacheReady{false};
    int64_t m_i64LastRevisionNumber = 0;
    int64_t m_i64ServerRevision = 0;
    bool m_bCacheReset = false;
    platform::CEvent m_hStopEvent{true, false};
    platform::CEvent m_hWatchEvent{false, true};
    std::atomic<bool> m_bFeedingDone{false};
    std::atomic<int32_t> m_nDestinationState{0};
    std::atomic<int64_t> m_i64UploadedBytes{0};
    double m_dtLastEventReport = 0.0;
    UploadThrottleMgr* m_pUploadThrottleMgr = nullptr;
    uint64_t m_i64LastStatisticsTick = 0;
    std::atomic<int32_t> m_nOptimalUploadSpeed{-1};
    std::unique_ptr<CLockedProgressMap> m_mapThreadProgress;
    std::unique_ptr<CPathIdMap> m_pPathIdMap;
    std::unique_ptr<CPathIdMapView> m_pPathIdMapView;
    // Held while the revision is read from the cache and while the cache opens
    // afresh; taken after m_csCache, before m_csProfileFile (a cursor saved).
    CCritSec m_csRevision;
    std::unique_ptr<CGenericDrive> m_pFeedingDrive;

    // --- what tests replace ---
    DriveMaker m_makeDrive;
    // The computer's id for "$DeviceName".
    std::function<std::string()> m_pfnDeviceId;
    // A timed wait that ends early when the run stops; true when stopped.
    std::function<bool(uint32_t ms)> m_pfnWaitStop;
    // Milliseconds of a monotonic clock, and a short sleep.
    QueueTiming m_timing = QueueTiming::System();

protected:
    bool StopRun() override;
    // Ends and joins every worker of the run. A subclass calls it first in
    // its destructor, since the workers call its operations.
    void ShutDownWorkers();

    // The data folder (the profile file's folder's parent) and this
    // profile's cache folder in it, "<data folder>/LocalCache/<id>".
    std::string DataFolder() const;
    std::string CacheFolder() const;
    bool WaitStop(uint32_t ms);
    void SleepMs(uint32_t ms);
    uint64_t Tick();
    // Sets iLastError unless it holds 103 (or, with onlyOverZero, any code).
    void FailRun(int32_t code, bool onlyOverZero = false);
    // The shell profile shows 212 again (unless it shows one of the others).
    void MarkShellStatusNormal(bool unlessFull);
    void SaveShellStatus(int32_t status);
    // Sends a Progress notification of the status as it is now.
    int SendProgressNotification();

private:
    bool JoinWorkers();
    void MakePathIdMap();
    std::unique_ptr<CGenericDrive> MakeDrive(bool feeding);
    int OnFileAccessError(int64_t argument);

    // The last fresh Dropbox quota answer and when it came. m_quotaLock guards
    // them and is held across the question; taken after the queue's bulk lock.
    std::mutex m_quotaLock;
    uint64_t m_lastQuotaTick = 0;
    bool m_bQuotaKnown = false;
    bool m_bQuotaFull = false;
    // The low-performance stop was logged.
    std::atomic<bool> m_bLowPerformanceStopSaid{false};
};
