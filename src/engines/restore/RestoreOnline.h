// The restore of a backup kept on a cloud service (media 5, 6 and 7).
//
// One feeding thread asks the host a second time whether it may start, then
// walks each item of the job through a drive of its own and queues one work
// item per stored file; one processing thread downloads them through its
// own drive, which decrypts and inflates them, and gives each file its
// stored modification time. A file whose copy at the destination already
// has the stored size and a time within 2 seconds is not downloaded again.
//
// A folder holding its own attribute word starts a set nested in the one
// around it, with its own compression and key; every work item carries the
// settings of the set it was found in, and the processing drive is set
// from them exactly.
//
// A name read from the backup or the job leads nowhere outside the
// destination: an empty one, ".", "..", or one holding "/" or NUL is
// refused with a log line and one more error, and nothing below it is
// restored.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "drives/DriveTypes.h"
#include "engines/restore/RestoreEngine.h"

class CGenericDrive;
class CPathIdMap;

class CRestoreOnline final : public CRestoreEngine {
public:
    // Makes a worker's drive for a media code; null when the media has no
    // drive. pathIds is the engine's shared map for a drive that addresses
    // items by id (media 6), else null.
    using DriveMaker = std::function<std::unique_ptr<CGenericDrive>(int32_t media, CPathIdMap* pathIds)>;

    CRestoreOnline();
    // Stops and joins any thread still running (a failed Start leaves them).
    ~CRestoreOnline() override;

    // Asks the host, then starts the feeding thread and the one processing
    // thread.
    bool Start() override;
    // Joins the threads.

    // Replaces the drive maker (before Start).
    void SetDriveMaker(DriveMaker maker);

    // The drives' callback: progress of the download in hand (code 101), a
    // network failure (102, never retried); 0 to go on, -1 to abort.
    static int SendHideProgress(int code, unsigned lo, int hi, void* engine);

private:
    using SetState = RestoreSet;
    class CSource;

    void FeedingThread();
    void ProcessingThread();

    // The worker's drive for the job's media, set up as this engine's; null
    // (logged) when the media has none.
    std::unique_ptr<CGenericDrive> MakeDrive(bool feeding);
    bool SignIn(CGenericDrive& drive);
    CPathIdMap* SharedPathIdMap();

    bool PrepareDrive(CGenericDrive& drive);
    // Whether the service holds every item of the job (each missing one
    // logged); false too when one cannot be looked up.
    bool AllItemsPresent(CGenericDrive& drive);
    bool AddItems(CGenericDrive& drive);
    // The walk of the entry through the drive.
    bool EnumerateItem(CGenericDrive& drive, const std::string& remotePath, const std::string& destFolder,
                       const DRIVEITEM& item, SetState& state);
    // The settings of a set found at the folder with its word, inside outer;
    // false when they cannot be had.
    bool EnterNestedSet(CGenericDrive& drive, const std::string& folder, uint32_t word, const SetState& outer,
                        SetState& state);
    // Lists the folder to prove the key; asks for the pass phrase (and
    // fails) on a wrong key.
    bool CheckKey(CGenericDrive& drive, const std::string& folder);
    bool AskForPassphrase();
    // A file of the set's own layout at this place: not restored.
    static bool IsLayoutFile(const std::string& folder, const RestoreEntry& child, const SetState& state);

    bool ProcessItem(CGenericDrive& drive, BACKUPITEM* item);
    bool DownloadItem(CGenericDrive& drive, BACKUPITEM* item);
    // False (logged) when a file restored as stored differs in length from
    // its listed size.
    bool HasStoredLength(int fd, const BACKUPITEM& item);
    // The download into the item's destination, with the stored time.
    bool DownloadInPlace(CGenericDrive& drive, const BACKUPITEM& item);

    static void ApplyBackupAttr(CGenericDrive& drive, const SetState& state, bool log);

    class COwner;

    DriveMaker m_driveMaker;
    std::unique_ptr<COwner> m_owner;
    std::mutex m_pathIdLock;  // guards the making of m_pPathIdMap; a leaf
    std::unique_ptr<CPathIdMap> m_pPathIdMap;
};
