// The local backup engine: backs a profile's sources up into a folder on a
// local or removable disk.
//
// Threads: one feeding thread (destination check, versioning, the scan that
// queues one work item per new or changed file, later rescans) and one
// processing thread per usable core (2 to 8), each copying through a drive
// of its own. The drives' callback turns copied bytes into the run's
// percentage on the processing threads. A compressed profile's run also has
// a compression pool of as many threads, on which the workers deflate the
// chunks of their large files, and the workers take the largest waiting
// file first, so the run does not end with a few large files on few cores.
//
// A continuous run has one processing thread, so that the changes of a path
// are carried out in the order they happened; the feeding thread watches
// the sources after the first scan and feeds the watcher's changes to the
// change queue (PerformBackup) until the run stops.
//
// Locks: the status record's lock (the progress map's lock is taken inside
// it), the queue's, the run log's. No host callback is made while any of
// them is held. m_bFeedingDone and the base's stop and pause flags are
// atomics, polled.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/CompressionPool.h"
#include "drives/LocalDrive.h"
#include "drives/LocalFolderTraits.h"
#include "engines/core/BackupEngine.h"
#include "engines/core/LockedProgressMap.h"
#include "engines/core/WorkGate.h"
#include "platform/Event.h"

class CStoredListings;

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
    bool IsLeftOutPath(const std::string& localPath) override;
    void LeaveOutClaimedName(const std::string& localPath, bool folder, const std::string& holder) override;
    // The stored name of one component below parent in an encrypted
    // backup: the entry that carries that real name, else a fresh name no
    // earlier call handed out. path: parent and that name.
    bool BuildEncryptedComponent(CLocalDrive& drive, const std::string& parent, const std::string& name,
                                 int32_t changeType, bool directory, std::string& path);
    bool ReindexBackup(const std::string* path) override;

    // --- the destination (feeding thread) ---
    bool InitLocalDrive(CLocalDrive& drive);
    bool CheckDestinationAttributes(CLocalDrive& drive);
    bool PrepareVersioning(CLocalDrive& drive);
    bool CreateVersionFolder(CLocalDrive& drive);
    bool WriteBackupVersion(uint32_t time, CLocalDrive& drive);
    bool ReadBackupVersion(CLocalDrive& drive);
    // The time in the version record of a folder of the set, read as the engine.
    bool ReadVersionRecord(CLocalDrive& drive, const std::string& folder, uint32_t& created);

    // --- item processing (processing threads) ---
    bool ProcessItem(CLocalDrive& drive, BACKUPITEM* item);
    bool ProcessUploadFile(CLocalDrive& drive, BACKUPITEM* item);
    bool ProcessRemove(CLocalDrive& drive, BACKUPITEM* item);
    bool ProcessRenameDirectory(CLocalDrive& drive, BACKUPITEM* item);
    bool ProcessRenameFile(CLocalDrive& drive, BACKUPITEM* item);
    static int SendHideProgress(int code, unsigned lo, int hi, void* context);

    // --- continuous runs (feeding thread) ---
    // Watches the sources, scans them once, waits for that scan's work, then
    // hands every change the watcher reports to the change queue until the
    // run stops or a watched source vanishes (true) or a step fails (false).
    bool PerformBackup(nsRCDW::CFilesystemWatcher& watcher);

    // --- the scan (feeding thread) ---
    // entry: the listing's entry of a file; none for a source or a folder.
    // storedCopy: the file's stored copy as its folder's listing gave it;
    // none when the folder was not listed or holds no such copy.
    // storedListed: the stored folder was listed, so a file without a
    // storedCopy has none.
    bool SyncFolder(const std::string& local, const std::string& backup, const std::string& topLevel,
                    const LOCALDIRITEM* entry, int32_t* count, const LOCALITEM* storedCopy = nullptr,
                    bool storedListed = false);
    // The stored folder's listing, made ahead where the scan has it so.
    bool ListStoredFolder(const std::string& backup, LocalItemList& items);
    // Through the snapshots while they serve, else plainly. False when the
    // folder cannot be listed (or the run stops).
    // entries, when given and the folder was listed plainly: 1 when it
    // holds any entry at all (links and special files too), else 0; left
    // alone otherwise.
    bool EnumerateDirItems(const std::string& folder, std::vector<LOCALDIRITEM>& list, int* entries = nullptr);
    // The folder listed without the snapshots; false (errno set) when it
    // cannot be opened or read to its end.
    bool ListFolderPlainly(const std::string& folder, std::vector<LOCALDIRITEM>& list, int* entries = nullptr);
    // The profile's rules, and the destination: false for a path the
    // exclusions or filters leave out, or that lies in the destination.
    bool ShouldBackUpPath(const std::string& path);
    // The exclusions (by the path walked or as the profile names it) and
    // the filters alone.
    bool PassesProfileRules(const std::string& path);
    // The destination folder of this run, by device and inode: path is it
    // (a folder of the walk), or it or a folder above it is.
    bool IsDestinationFolder(const std::string& path) const;
    bool DestinationHolds(const std::string& path) const;
    // The folder a source is walked as: one given as a link to a folder is
    // resolved once per run; any other is walked as the profile names it.
    std::string WalkedSourcePath(const std::string& source);
    // A walked path as the profile names it (below a resolved source, the
    // source's own path in its place).
    std::string NamedPathOf(const std::string& path) const;
    // The real name a folder of the walk is stored under.
    std::string RealFolderName(const std::string& local) const;
    // Makes the missing folders of an encrypted backup above a file, each
    // with its name record, top down.
    bool CreateEncryptedParentFolders(const std::string& backupFolder, const std::string& localFolder);
    // folderEntries: for a folder just listed, whether it holds any entry
    // (as EnumerateDirItems gives it); -1 looks again.
    bool QueueItem(BACKUPITEM& item, const std::string& local, const std::string& backup, const std::string& topLevel,
                   int32_t* count, int folderEntries = -1);
    void RemoveRemoteItem(CLocalDrive& drive, const std::string& backup);
    // A path the walk cannot reach (error: why) is no missing file: it is
    // left out as a counted error with its reason. True.
    bool LeaveOutUnreachable(const std::string& local, int error);
    void WarnNamesTooLong();
    bool ClearBlockingItem(CLocalDrive& drive, const std::string& backup);
    // The stored name of each source (source path -> "/<name>"), numbered
    // where names collide.
    std::string SourceBackupName(const std::string& source, bool isFolder) const;
    // The name a source is stored under at the backup's root, without the
    // ".gz" of a file: its own, or numbered apart from the others.
    std::string SourceStoredName(const std::string& source) const;
    // Every source's name in profile order, distinct (folded, when folds).
    std::vector<std::string> NumberSourceNames(bool folds) const;
    // Fixes the sources' names for the run, checked distinct as the
    // destination compares names; false (logged) when two would meet.
    bool PrepareSourceNames();
    // The missing-source report for the given (path, status, device name).
    static std::string MissingSourceReport(const std::vector<std::vector<std::string>>& entries);

    // --- set-up that tests and the factory reach ---
    // Processing threads of a run: the usable cores, clamped to 2 ... 8.
    static int ProcessingThreadCount();
    // Small files of one folder, taken by one worker at a time.
    static constexpr size_t kRunFiles = 32;
    static constexpr int64_t kRunFileSize = int64_t{64} << 10;
    static bool SameFolderRun(const BACKUPITEM& first, const BACKUPITEM& next);
    // The clock the versioning uses (seconds since 1970); tests replace it.
    time_t (*m_pfnNow)() = nullptr;
    // The pause after each change the continuous loop takes from the
    // watcher (10 ms); tests replace it.
    void (*m_pfnChangePause)(uint32_t ms) = nullptr;
    // Flushes the file system holding the backup folder before the run
    // says it is done (CLocalDrive::FlushFileSystem when empty); tests
    // replace it.
    std::function<bool(const std::string& folder)> m_flushFileSystem;
    // True: copies are made under noted temporary names, as on a file
    // system without unnamed files; tests set it.
    bool m_bNamedTempFiles = false;
    // The file that notes the temporary files of local backups' copies
    // (shared by the profiles of the data folder; each run removes only
    // what lies in its own backup folder).
    static std::string TempRecordPath();

    std::string m_strBackupFolder;
    std::string m_strVersionFolder;
    // Files of this scan whose compressed stored name (the name and ".gz")
    // is longer than a name can be: they fail, and the scan names them once.
    std::vector<std::string> m_vecNamesTooLong;
    CLocalDrive m_LocalDrive;
    platform::CEvent m_hStopEvent{true, false};
    // Set by the watcher whenever it queues a change or finds a source gone.
    platform::CEvent m_hWatchEvent{false, true};
    std::atomic<bool> m_bFeedingDone{false};
    std::unique_ptr<CLockedProgressMap> m_mapThreadProgress;
    // Opened once the walk has queued a first batch of work or has ended;
    // idle processing threads of a run wait for it.
    CWorkGate m_workGate;
    // Made before the processing threads start, gone after they end.
    std::unique_ptr<CCompressionPool> m_pCompressionPool;

protected:
    bool StopRun() override;

private:
    void FeedingThread();
    void ProcessingThread();
    bool PrepareBackupFolder();
    // DestinationMissing to the host, once per run.
    void ReportDestinationMissing();
    // A copy found the destination gone: the host is told and the run ends
    // with the error of a run that starts without it.
    void DestinationGone();
    // Fixes the backup folder's device and inode for the rest of the run
    // (this drive's and every worker's); false (the destination gone) when
    // it cannot be looked at.
    bool PinBackupFolder();
    std::atomic<bool> m_bDestinationReported{false};
    int OnProgress(int code, int64_t value);
    int OnFileAccess(const DRIVEFILEACCESSERROR* record);
    void SendProgress();
    void LogItem(const std::string& text, const std::string& path, int32_t status);
    time_t Now() const;
    // Blocks while paused; false once the run stops.
    bool WaitWhilePaused();
    bool Continuous() const { return (m_dwFlags & eEngineFlagContinuous) != 0; }
    // Takes the empty version folder of the run away (the check item of a
    // scheduled run; at the end of a continuous one).
    void RemoveEmptyVersionFolder(CLocalDrive& drive);

    // Progress 100 to the host, then the run marked done; once.
    void ReportRunDone();
    // Flushes the file system the backup folder is on (m_flushFileSystem
    // when set): the copies written since the last flush are on the disk.
    bool FlushBackupFolder();
    std::atomic<bool> m_bDoneReported{false};
    // Removes what copies an earlier run's crash cut off, beside the scan.
    void StartLeftoverCleanup();
    // Looks once per run whether the destination folds case and how exactly
    // it keeps times (said in the log where it keeps none).
    void LookAtDestination();
    localfs::FolderTraits m_destinationTraits;
    // A name of the walk that a case-folding destination cannot keep apart
    // from first, a name before it in the same folder: a failed file.
    void LeaveOutCaseCollision(const std::string& local, bool folder, const std::string& first);

    // A stored file where a folder of the walk now goes is cleared first.
    void ClearFileInTheWay(const std::string& backup);

    std::vector<std::string> m_vecSourceNames;  // SourceBackupName's table, in profile order
    // The destination folder, set before the walk and the processing
    // threads start.
    bool m_bDestinationKnown = false;
    dev_t m_destinationDevice = 0;
    ino_t m_destinationInode = 0;
    // The backup folder the run began on.
    bool m_bBackupFolderPinned = false;
    dev_t m_backupFolderDevice = 0;
    ino_t m_backupFolderInode = 0;
    bool m_bBackupFolderInodeLasts = true;
    // Sources given as links to folders: (source, folder walked).
    mutable std::mutex m_linkedSourcesLock;  // guards m_linkedSources; a leaf
    std::vector<std::pair<std::string, std::string>> m_linkedSources;
    // Sources left out because the destination holds them, counted once.
    std::set<std::string> m_sourcesInDestination;
    // Temporary files changed before it are leftovers.
    time_t m_runStart = 0;
    long m_runStartNs = 0;
    // The temporary files the run's drives name, noted outside the backup.
    std::shared_ptr<localfs::TempRecord> m_pTempRecord;
    // Set by every drive of the run that changes the backup.
    std::shared_ptr<std::atomic<bool>> m_pBackupChanged = std::make_shared<std::atomic<bool>>(false);
    std::thread m_cleanupThread;
    // The stored folders' listings made ahead of the scan, while it walks
    // (feeding thread only); null otherwise.
    CStoredListings* m_pStoredListings = nullptr;
    std::atomic<bool> m_bThreadsStarted{false};
    // Keeps Progress notifications in the order of their percentages: held
    // while one is made and sent to the host; taken before the status lock.
    std::mutex m_progressSendLock;
};
