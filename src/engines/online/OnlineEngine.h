// The online backup engine's real work over the shell: the handlers of the
// work items and what a finished item changes in the status, the run log and
// the cache; the walk of the sources and the synchronisation of the remote
// folders with them.
//
// The change log and the continuous loop stay open to a subclass until they
// are built (ProcessOplog, PerformBackup).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engines/online/BackupOnline.h"

class CBackupOnlineEngine : public CBackupOnline {
public:
    CBackupOnlineEngine() = default;
    ~CBackupOnlineEngine() override;

    // --- item processing ---
    bool ProcessItem(CGenericDrive* drive, BACKUPITEM* item) override;
    bool ProcessValidateCache(CGenericDrive* drive, BACKUPITEM* item) override;
    bool ProcessPartialUpload(CGenericDrive* drive, BACKUPITEM* item);
    bool ProcessPatchFile(CGenericDrive* drive, BACKUPITEM* item);
    bool ProcessUploadFile(CGenericDrive* drive, BACKUPITEM* item);
    bool ProcessRemoveDirectory(CGenericDrive* drive, BACKUPITEM* item);
    bool ProcessRemoveFile(CGenericDrive* drive, BACKUPITEM* item);
    bool ProcessRenameDirectory(CGenericDrive* drive, BACKUPITEM* item);
    bool ProcessRenameFile(CGenericDrive* drive, BACKUPITEM* item);
    void UpdateStatus(BACKUPITEM* item);
    void UpdateBackedUpFiles(BACKUPITEM* item);
    int UpdateItemState(BACKUPITEM* item, int32_t state, CGenericDrive* drive);
    bool PropagateItemState(const std::string& localPath, int32_t state);

    // The service's cursor handed to the cache at most once a minute (each
    // save copies the database); the run's end saves it anyway.
    uint32_t m_dwCursorSaveIntervalMs = 60000;

protected:
    bool IsContinuousRun() const { return (m_dwFlags & eEngineFlagContinuous) != 0; }
    // A run-log entry with an empty text.
    void LogItem(const std::string& path, int32_t status);
    void SaveRunLog();
    void RefreshLogTotals();
    void CountFileError();
    // Whether a versioned profile keeps the earlier copy of a file this size.
    bool KeepsVersion(const BACKUPITEM& item) const;
    // The run-log path of a removal: the local path, else the remote one.
    std::string RemovalLogPath(const BACKUPITEM& item);
    // The upload, in a snapshot first when the run takes them.
    bool UploadWithFallback(CGenericDrive* drive, const std::string& remotePath, const std::string& localPath,
                            bool keepVersion);
    void SaveCursorIfDue();

private:
    bool m_bCursorSaved = false;
    uint64_t m_cursorSaveTick = 0;
};
