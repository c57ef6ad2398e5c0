// The online backup engine's real work over the shell: the handlers of the
// work items and what a finished item changes in the status, the run log and
// the cache; the walk of the sources and the synchronisation of the remote
// folders with them; the service's change log; the continuous loop.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/JsonValue.h"
#include "engines/online/BackupOnline.h"
#include "engines/snapshot/LocalDirItem.h"

class CBackupOnlineEngine : public CBackupOnline {
public:
    CBackupOnlineEngine() = default;
    ~CBackupOnlineEngine() override;

    // --- item processing ---
    bool ProcessItem(CGenericDrive* drive, BACKUPITEM* item) override;
    bool ProcessValidateCache(CGenericDrive* drive, BACKUPITEM* item) override;

    // --- the service's change log (OnlineOplog.cpp) ---
    // A file or folder another client added or changed (Dropbox), by its
    // remote path.
    struct CHANGEDENTRY {
        bool directory = false;
        int64_t size = 0;
    };
    using ChangedEntryMap = std::map<std::string, CHANGEDENTRY>;

    // Undoes what other clients did in the backup's folder since the saved
    // cursor. False when the run must stop; a malformed answer throws the
    // JSON value's errors. Any failure after the changes were asked for
    // starts the cache afresh, since the run's end moves the cursor on.
    bool ProcessOplog() override;
    // The entries of one answer page: deletions to the list, additions and
    // changes to the map; only paths below the remote root count.
    void ParseDropboxEntries(const JsonArray& entries, std::vector<std::string>& deleted, ChangedEntryMap& changed);
    // Google Drive: deletions and trashed items to the list; foreign items
    // are deleted and moves or renames put back at once.
    void ParseGoogleChanges(const JsonArray& items, std::vector<std::string>& deleted);
    // Deletes foreign files from the destination and the cache and gives
    // each changed folder a fresh listing from the service, innermost first.
    void ApplyChangedEntries(const ChangedEntryMap& changed);
    // The remote path with the letter case of the local files it stands
    // for, where they can be found; equal to it but for ASCII case.
    std::string MatchLocalCase(const std::string& remotePath);

    // --- the continuous loop (OnlineContinuous.cpp) ---
    bool PerformBackup(nsRCDW::CFilesystemWatcher& watcher) override;
    // The loop reads this watcher in place of the one it is given (tests
    // script the changes).
    ::CFilesystemWatcher* m_pScriptedWatcher = nullptr;
    bool ProcessPartialUpload(CGenericDrive* drive, BACKUPITEM* item);
    // What the three uploads share: the item shown and its cached listing
    // dropped before; the status, run log and answer after (ok: the file
    // went up; -4 skips arrive here as not ok).
    void BeginUploadItem(BACKUPITEM* item);
    bool SettleUploadItem(BACKUPITEM* item, bool ok, int logStatus);
    bool ProcessPatchFile(CGenericDrive* drive, BACKUPITEM* item);
    bool ProcessUploadFile(CGenericDrive* drive, BACKUPITEM* item);
    bool ProcessRemoveDirectory(CGenericDrive* drive, BACKUPITEM* item);
    bool ProcessRemoveFile(CGenericDrive* drive, BACKUPITEM* item);
    // Drops a removed entry from the key/value cache once the service confirmed the removal.
    void ForgetRemovedEntry(const std::string& remotePath);
    bool ProcessRenameDirectory(CGenericDrive* drive, BACKUPITEM* item);
    bool ProcessRenameFile(CGenericDrive* drive, BACKUPITEM* item);
    void UpdateStatus(BACKUPITEM* item);
    void UpdateBackedUpFiles(BACKUPITEM* item);
    int UpdateItemState(BACKUPITEM* item, int32_t state, CGenericDrive* drive);
    bool PropagateItemState(const std::string& localPath, int32_t state);

    // --- the walk of the sources and the sync of the remote folders ---
    bool ReindexBackup(const std::string* path) override;
    bool IsLeftOutPath(const std::string& localPath) override { return IsExcluded(localPath); }
    void LeaveOutClaimedName(const std::string& localPath, bool folder, const std::string& holder) override {
        FailCaseTwin(localPath, folder, holder);
    }
    // Compares one local item with its remote entry (listed, or null) and
    // queues what the destination needs; a folder is walked child by child.
    bool ReindexBackupRecursive(const std::string& localPath, const std::string& remoteParent,
                                const std::string& remoteName, const std::string& topLevel, const DRIVEITEM* listed,
                                bool listChildren, const LOCALDIRITEM* entry, bool& changed, int32_t& count);
    // The entries of a local folder; readable tells an unreadable folder
    // from an empty one. False only when the run stops meanwhile.
    bool EnumerateDirItems(const std::string& folder, bool* useSnapshots, std::vector<LOCALDIRITEM>& list,
                           bool* readable = nullptr);
    // The files below a local folder that a walk would take.
    int32_t CountLocalFiles(const std::string& folder);
    std::vector<std::string> LocalFilesBelow(const std::string& folder);
    // A local file or folder whose name equals the kept one's but for case:
    // the destination cannot hold both, so it and every file below it count
    // as failed, each with a run-log entry naming both.
    void FailCaseTwin(const std::string& path, bool folder, const std::string& kept);
    // False (logged) for a listed entry whose name cannot be removed below
    // the folder: empty, "." or "..", or holding "/".
    bool IsRemovableEntry(const std::string& folder, const DRIVEITEM& entry);
    // Queues the removal of the root's entries of no source: 1 when it
    // queued one.
    int32_t SyncRootFolder(const std::string& root, const DriveItemList& listing);
    // Removes the entries of a remote folder without a local counterpart
    // (at once for one whose kind changed); false only when stopped.
    bool SyncFolder(const std::string& remoteFolder, const std::string& localFolder, const DriveItemList& listing,
                    bool useSnapshots, bool& removed);

    // The waits of a continuous walk whose root listing fails, by the
    // drive's error (tests shorten them through m_pfnWaitStop).
    static uint32_t RootListingRetryMs(int driveError);

    // The service's cursor handed to the cache at most once a minute (each
    // save copies the database); the run's end saves it anyway.
    uint32_t m_dwCursorSaveIntervalMs = 60000;

protected:
    bool IsContinuousRun() const { return (m_dwFlags & eEngineFlagContinuous) != 0; }
    // A run-log entry with an empty text.
    void LogItem(const std::string& path, int32_t status);
    void SaveRunLog();
    void CountFileError();
    // Whether a versioned profile keeps the earlier copy of a file this size.
    bool KeepsVersion(const BACKUPITEM& item) const;
    // The run-log path of a removal: the local path, else the remote one.
    std::string RemovalLogPath(const BACKUPITEM& item);
    // The upload, in a snapshot first when the run takes them.
    bool UploadWithFallback(CGenericDrive* drive, const std::string& remotePath, const std::string& localPath,
                            bool keepVersion);
    // The service's cursor through the calling thread's drive.
    void SaveCursorIfDue(CGenericDrive* drive);
    bool WaitWhilePausedOrStop();
    bool IsExcluded(const std::string& localPath) const;
    // Raises iProgress from the status totals and tells the host, outside
    // the status lock.
    void ReportWalkProgress();
    // The throttle's statistics, 7 hours after the last hand-over (or the
    // engine's construction).
    void SendStatisticsIfDue();

private:
    bool ProcessOplogChanges();
    // Forgets a deleted path in the cache; false only when the cache holds
    // it and could not drop it.
    bool ForgetCachedPath(const std::string& path);
    void StartCacheAfresh();

    bool m_bCursorSaved = false;
    uint64_t m_cursorSaveTick = 0;
};
