// The restore of a backup kept in a local or removable folder (media 3).
//
// One feeding thread walks each item of the job through a drive rooted at
// the job's source folder and queues one work item per stored file; the
// processing threads (one per usable core, at least 2) copy the files out
// through drives of their own, which decrypt and inflate them. Each work
// item carries the compression and key of the set it was found in, so
// items of sets written with other settings (one set nested in another)
// restore each with their own.
//
// A name read from the backup leads nowhere outside the destination: an
// empty one, ".", "..", or one holding "/" or NUL is refused with a log line
// and one more error, and nothing below it is restored.
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "drives/DriveTypes.h"
#include "drives/LocalWriteOut.h"
#include "engines/restore/RestoreEngine.h"

class CLocalDrive;
class CCompressionPool;

class CRestoreLocal final : public CRestoreEngine {
public:
    CRestoreLocal() : CRestoreEngine(true) { m_bQueuesFolderRuns = true; }
    // Stops and joins any thread still running (a failed Start leaves them).
    ~CRestoreLocal() override;

    // Asks the host, then starts the feeding and processing threads.
    bool Start() override;
    // Joins the threads.

    // The drives' callback: progress of the copy in hand (code 201), 0 to
    // go on, -1 to abort it.
    static int SendHideProgress(int code, unsigned lo, int hi, void* engine);

private:
    using SetState = RestoreSet;
    class CSource;

    void FeedingThread();
    void ProcessingThread();
    // The record local backups note their copies in: what it names is no
    // file of a set.
    std::shared_ptr<localfs::TempRecord> m_pBackupRecord;
    // Where there are cores enough: inflates a large file's runs of chunks
    // on several cores, and reads stored folders and their entries ahead
    // for the walk, with the user's rights; outlives the walk's and the
    // workers' drives.
    std::unique_ptr<CCompressionPool> m_pInflatePool;
    // A pool whose threads act as the user; none when the user's identity
    // cannot be taken.
    std::unique_ptr<CCompressionPool> MakePoolAsUser(int threads) const;
    // Starts the disk on the restored files while the run goes on; the
    // first worker at its closing flush ends it.
    std::unique_ptr<localfs::BackgroundWriteOut> m_pWriteOut;

    bool InitLocalDrive(CLocalDrive& drive);
    bool AddItems(CLocalDrive& drive);
    // Gives state the key of the item's pass phrase; false (after telling
    // the host or logging) when there is none or it does not unwrap.
    bool TakeItemKey(const std::string& item, const std::string& setRoot, SetState& state);
    // The walk of the entry through the drive.
    bool EnumerateItem(CLocalDrive& drive, const std::string& remotePath, const std::string& destFolder,
                       const LOCALITEM& item, SetState& state);
    // The name an entry is restored under: its own, but for a drive ("C:")
    // at the top of a set, which becomes a folder ("C").
    static std::string RestoredName(CLocalDrive& drive, const std::string& remotePath, const RestoreEntry& item,
                                    const SetState& state);
    // A nested set at the folder: its word (0x20 when none); false when the
    // word is there but cannot be read.
    bool ReadNestedWord(CLocalDrive& drive, const std::string& folder, uint32_t& word);
    // The settings of a set found at the folder with its word, inside outer;
    // false (the host told) when its key cannot be had.
    bool EnterNestedSet(CLocalDrive& drive, const std::string& folder, uint32_t word, const SetState& outer,
                        SetState& state);
    // A file of the set's own layout at this place: not restored.
    static bool IsLayoutFile(const std::string& folder, const RestoreEntry& child, const SetState& state);
    // A run of files of one folder (one alone, or one of another kind);
    // target: this worker's way through the restore target.
    void ProcessRun(CLocalDrive& drive, std::vector<BACKUPITEM*>& run, localfs::FolderWalker& target);
    // folder: the item's target folder, invalid with folderError when it
    // cannot be opened.
    bool ProcessItem(CLocalDrive& drive, BACKUPITEM* item, const localfs::UniqueFd& folder, int folderError);

    static void Apply(CLocalDrive& drive, const SetState& state);
};
