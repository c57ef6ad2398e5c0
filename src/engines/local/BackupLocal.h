// The local backup engine: backs a profile's sources up into a folder on a
// local or removable disk.
//
// Threads: one feeding thread (destination check, versioning, the scan that
// queues one work item per new or changed file, later rescans) and one
// processing thread per usable core (2 to 8), each copying through a drive
// of its own. The drives' callback turns copied bytes into the run's
// percentage on the processing threads.
//
// Locks: the status record's lock (the progress map's lock is taken inside
// it), the queue's, the run log's. No host callback is made while any of
// them is held. m_bFeedingDone and the base's stop and pause flags are
// atomics, polled.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drives/LocalDrive.h"
#include "engines/core/BackupEngine.h"
#include "engines/core/LockedProgressMap.h"
#include "platform/Event.h"

// A local folder listing entry of the scan.
struct LOCALSCANITEM {
    bool directory = false;
    std::string name;
};

class CBackupLocal : public CBackupEngine {
public:
    CBackupLocal();
    ~CBackupLocal() override;

    bool Init(const std::string& profilePath, CDeviceNotificationMgr* deviceMgr) override;
    bool Uninit() override;
    bool Start() override;
    bool Pause() override;
    bool Resume() override;
    bool GetStatus(ENGINESTATUS& status) override;
    bool BuildRemotePath(void* drive, const std::string& localPath, std::string& remotePath, int32_t changeType,
                         bool directory, bool addCompressionSuffix) override;
    bool IsPathForProcessing(void* drive, BACKUPITEM* item, std::string& remotePath, int32_t changeType,
                             bool directory) override;
    bool VerifyRemotePath(void* drive, const std::string& remotePath) override;
    bool ReindexBackup(const std::string* path) override;

    // --- the destination (feeding thread) ---
    bool InitLocalDrive(CLocalDrive& drive);
    bool CheckDestinationAttributes(CLocalDrive& drive);
    bool PrepareVersioning(CLocalDrive& drive);
    bool CreateVersionFolder(CLocalDrive& drive);
    bool WriteBackupVersion(uint32_t time, CLocalDrive& drive);
    bool ReadBackupVersion(CLocalDrive& drive);

    // --- item processing (processing threads) ---
    bool ProcessItem(CLocalDrive& drive, BACKUPITEM* item);
    bool ProcessUploadFile(CLocalDrive& drive, BACKUPITEM* item);
    bool ProcessRemove(CLocalDrive& drive, BACKUPITEM* item);
    bool ProcessRenameDirectory(CLocalDrive& drive, BACKUPITEM* item);
    bool ProcessRenameFile(CLocalDrive& drive, BACKUPITEM* item);
    static int SendHideProgress(int code, unsigned lo, int hi, void* context);

    // --- the scan (feeding thread) ---
    bool SyncFolder(const std::string& local, const std::string& backup, const std::string& topLevel, int32_t* count);
    // False when the folder cannot be listed (or the run stops).
    bool EnumerateDirItems(const std::string& folder, std::vector<LOCALSCANITEM>& list);
    bool ShouldBackUpPath(const std::string& path);
    bool QueueItem(BACKUPITEM& item, const std::string& local, const std::string& backup, const std::string& topLevel,
                   int32_t* count);
    void RemoveRemoteItem(CLocalDrive& drive, const std::string& backup);
    bool ClearBlockingItem(CLocalDrive& drive, const std::string& backup);
    // The stored name of each source (source path -> "/<name>"), numbered
    // where names collide.
    std::string SourceBackupName(const std::string& source, bool isFolder) const;
    // The missing-source report for the given (path, status, device name).
    static std::string MissingSourceReport(const std::vector<std::vector<std::string>>& entries);

    // --- set-up that tests and the factory reach ---
    // Processing threads of a run: the usable cores, clamped to 2 ... 8.
    static int ProcessingThreadCount();
    // The clock the versioning uses (seconds since 1970); tests replace it.
    time_t (*m_pfnNow)() = nullptr;

    std::string m_strBackupFolder;
    std::string m_strVersionFolder;
    CLocalDrive m_LocalDrive;
    platform::CEvent m_hStopEvent{true, false};
    std::atomic<bool> m_bFeedingDone{false};
    std::unique_ptr<CLockedProgressMap> m_mapThreadProgress;

protected:
    bool StopRun() override;

private:
    void FeedingThread();
    void ProcessingThread();
    bool PrepareBackupFolder();
    int OnProgress(int code, int64_t value);
    int OnFileAccess(const DRIVEFILEACCESSERROR* record);
    void SendProgress();
    void RefreshLogTotals();
    void LogItem(const std::string& text, const std::string& path, int32_t status);
    time_t Now() const;
    // Blocks while paused; false once the run stops.
    bool WaitWhilePaused();

    std::vector<std::string> m_vecSourceNames;  // SourceBackupName's table, in profile order
    std::atomic<bool> m_bThreadsStarted{false};
    // Keeps Progress notifications in the order of their percentages.
    std::mutex m_progressSendLock;
};
