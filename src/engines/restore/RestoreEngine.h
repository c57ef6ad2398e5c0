// What the restore engines share: the start handshake with the host, the
// end of a run (the threads joined, then the Ended notification, which
// carries the run's error), the status copy that hands each recorded error
// out once, and the refusal to let the restore's target device go while
// the restore runs.
//
// The one walk over a backup (over the IRestoreSource each engine gives)
// and the one progress step live here too.
//
// The host is never called while the status lock is held.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drives/LocalFs.h"
#include "drives/LocalTempFiles.h"
#include "engines/core/BackupEngine.h"
#include "engines/core/LockedProgressMap.h"
#include "engines/core/WorkGate.h"
#include "engines/restore/RestoreSource.h"

// The restore notification types the engines send.
enum eRestoreStatusNotification : int {
    eRestoreStatusNotificationStarted = 1,
    eRestoreStatusNotificationProgress = 3,
    eRestoreStatusNotificationEnded = 4,
    eRestoreStatusNotificationEncryptionKeyNeeded = 6,
};

// The host's answer that lets a restore go on.
inline constexpr int kStatusCallbackContinue = 3;

class CRestoreEngine : public CBackupEngine {
public:
    // severalWorkers: more than one processing thread copies at a time.
    explicit CRestoreEngine(bool severalWorkers) : m_mapThreadProgress(severalWorkers) {}

    // Loads the job and maps the destination to its device's current mount.
    bool Init(const std::string& jobPath, CDeviceNotificationMgr* deviceMgr) override;
    bool Pause() override;
    bool Resume() override;
    // Copies the record without its top-level item and processing phase;
    // a recorded error is then cleared, so each is seen by one call (the
    // Ended notification still carries it).
    bool GetStatus(ENGINESTATUS& status) override;
    bool OnDeviceArrival(const DEVICEINFO* device) override;
    bool OnDeviceRemoval(const DEVICEINFO* device) override;
    // Refuses (false) the removal of the job's target device, telling the
    // host through special action 11 with the device's name.
    bool OnDeviceQueryRemove(const DEVICEINFO* device) override;

    // The number of processing threads of a local restore: one per usable
    // core, at least 2, at most 8.
    static int32_t LocalProcessingThreadCount();
    // True: restored files are made under noted temporary names, as on a
    // file system without unnamed files; tests set it.
    bool m_bNamedTempFiles = false;
    // The file that notes the temporary files restores name.
    static std::string TempRecordPath();
    // Joins the feeding and processing threads; every wait of theirs gives
    // up once the stop flag is set and the queue is closed.
    bool Uninit() override;

    // Opened once the feeding has queued a first batch or has ended, however;
    // idle processing threads wait for it.
    CWorkGate m_workGate;

protected:
    // Reverts the calling thread to its own identity when the scope ends.
    struct CRevertAtEnd {
        CRevertAtEnd() = default;
        ~CRevertAtEnd();
        CRevertAtEnd(const CRevertAtEnd&) = delete;
        CRevertAtEnd& operator=(const CRevertAtEnd&) = delete;
    };

    static uint32_t ThreadId();
    // Sends a notification with the job's id; the host's answer, 0 when
    // there is no host or no job.
    int Notify(int type, const std::u16string& json);
    // The progress JSON of the record; false when it cannot be built.
    bool StatusText(std::u16string& json) const;
    // Asks the host whether the restore may start; records 211 or 103 and
    // answers false when not.
    bool StartHandshake();
    // The handshake, then the feeding thread and `processing` processing
    // threads running the given bodies; false (with the error recorded)
    // when one cannot start.
    bool StartThreads(int32_t processing, const std::function<void()>& feeding,
                      const std::function<void()>& processingBody);
    // The queue closed and the threads joined (Uninit), then the Ended
    // notification: it is the last the host hears of the run.
    bool StopRun() override;
    // Sleeps while paused; false once the run stops.
    bool WaitWhilePaused() const;
    // Records an error of the run and logs the place.
    void Fail(int32_t code, const char* file, int line);
    void CountFileError();
    // The wrapped pass phrase of the item, else of the root of the set that
    // holds it; null when the job has none.
    const std::string* FindPassphrase(const std::string& item, const std::string& setRoot) const;
    // Counts the files' sizes into the run's total and queues them (feeding
    // thread only); a folder's run of small files goes in together.
    bool QueueRestoreFile(const BACKUPITEM& work);
    bool QueueRestoreFiles(std::vector<BACKUPITEM> works);
    // Whether folder, inside the set rooted at setRoot (none: empty), is a
    // place where a set of its own can start.
    static bool CouldHoldSet(const std::string& folder, const std::string& setRoot);
    // The word and root of the set that holds the job's item at path: the
    // innermost of the job's word for it and the words of the folders above
    // it (read by readWord, the attribute readers' code) that lies where a
    // set can start. No set: the missing mark and an empty root. False when
    // a word above an item without one cannot be read.
    bool FindSetOfItem(const std::string& item, const std::string& path,
                       const std::function<int(const std::string& folder, uint32_t& word)>& readWord, uint32_t& word,
                       std::string& root);
    // A name read from the backup that would lead outside its folder (empty,
    // ".", "..", or holding "/" or NUL): logged with where it was found and
    // counted as one error; true when the name is refused.
    bool RefuseUnsafeName(const std::string& name, const std::string& remotePath);
    // The files below a folder whose name was refused, as far as they can
    // be listed: each counted as a failed file, none restored.
    void CountFilesBelowRefused(IRestoreSource& source, const std::string& remotePath, const RestoreSet& set);
    // The word of a set read from a folder's "backup.attr" (readResult is
    // the attribute reader's answer): 0 with the word; 0 with the missing
    // mark for no file, and for a user's own file of that name that is no
    // word (not 4 bytes, or bits no set is written with); 13 when the file
    // cannot be read.
    static int TakeSetWord(int readResult, uint32_t& word);
    // A nested set whose word or listing cannot be read: logged, counted as
    // one error, and the restore goes on without that subtree.
    void SkipUnreadableSet(const std::string& remotePath);
    // Counts the files a folder's listing could not give, with one log line.
    void LeaveOutUnlisted(const std::string& remotePath, int count);
    // A target at or below the backup folder would be read while it is
    // written (a restore that never ends): logged, true when refused.
    bool RefuseTargetInsideSource(const std::string& source, const std::string& target);
    // Opens the job's target once, before anything is written (feeding
    // thread, as the user): links on its path are followed once, and only
    // those the restoring account or root owns; the walk and the workers
    // then reach everything through that folder, whatever its path comes to
    // name. What of the target is missing is made on first use. False,
    // logged, when it cannot be opened.
    bool OpenTarget();
    // The folder below the job's target at below, a path relative to the
    // target ("" the target itself), opened without following a link below
    // the opened target; with create, made where missing (the target with
    // its missing parents). Invalid, errno set, when it cannot be opened; a
    // target removed while the restore runs stops the run. A thread that
    // goes from folder to folder passes its walker, which keeps the way to
    // the last one: one level down or up costs one open, whatever the depth.
    localfs::UniqueFd OpenTargetFolder(const std::string& below, bool create,
                                       localfs::FolderWalker* walker = nullptr);
    // The full path of below (relative to the target), for log lines and
    // the host.
    std::string TargetPath(const std::string& below) const;
    // The path below the target of name in the folder below.
    static std::string BelowTarget(const std::string& below, const std::string& name);
    // Makes the folder below the target at below. A link or a file where the folder goes is
    // logged, and nothing is written through it: false says so. With count
    // it is also counted as one error (the caller leaves out what the set
    // holds below it); without, the caller counts each file below it.
    bool MakeTargetFolder(const std::string& below, bool count = true);
    // Removes from the folder below the target at below, before this restore writes the files named into
    // it, the partial files an earlier restore cut off left there: those
    // the record of temporary files names. Other entries stay, whatever
    // their names.
    void RemoveLeftoverPartials(const std::string& below, const std::set<std::string>& names);
    // Whether the job's target folds the case of names (FAT, exFAT): looked
    // at once per restore, the target made first (feeding thread only).
    bool TargetFoldsCase();
    // An entry whose name a case-folding target cannot keep apart from that
    // of first, restored before it into the same folder: logged naming both
    // and counted as a failed file.
    void LeaveOutCaseCollision(const std::string& remotePath, const std::string& first);
    // Where the restores of this data folder note the temporary files they
    // name (shared by every restore, as the next one clears what an earlier
    // one left).
    std::shared_ptr<localfs::TempRecord> m_pTempRecord;
    int m_nTargetFoldsCase = -1;  // unknown until looked at
    // Seconds since 1970 when the job was set up: a partial file changed
    // since is being written by a restore that runs now.
    time_t m_tStarted = 0;
    // The processing threads' loop: items until the feeding is done and the
    // queue is empty (then the run is marked done), or until the stop. An
    // idle thread waits for the queue to change or the gate to open.
    void ProcessQueue(const std::function<void(BACKUPITEM*)>& process);
    // The same, a run of up to most small files of one folder at a time,
    // queued one after the other, handed to one thread: the threads then
    // write into different folders instead of all queueing on one folder's
    // lock.
    void ProcessQueueInRuns(const std::function<void(std::vector<BACKUPITEM*>&)>& process, size_t most);
    // The files of one run: small ones restored from one backup folder into
    // one target folder.
    static bool SameFolderRun(const BACKUPITEM& first, const BACKUPITEM& next);
    // The most files of a run, and the largest file that joins one: a larger
    // one goes on its own, its share of the progress told as it is written.
    static constexpr size_t kRunFiles = 128;
    static constexpr int64_t kRunFileSize = int64_t{1} << 20;
    // Ends the waits of idle processing threads: the gate opened, the
    // queue's change told.
    void WakeWorkers();

    // Set once every item is queued: the totals are final from then on.
    std::atomic<bool> m_bFeedingDone{false};

    // Walks the entry at remotePath of the source into destFolder (below the
    // target), queueing
    // one work item per file with the settings of its set (set, which a
    // nested set changes while it is walked). An excluded entry is left
    // before its name is even looked at; an unsafe name is refused. False
    // ends the walk.
    // With folderFiles, a small file is added there for the caller to queue
    // with its folder's other files.
    bool WalkItem(IRestoreSource& source, const std::string& remotePath, const std::string& destFolder,
                  const RestoreEntry& entry, RestoreSet& set, std::vector<BACKUPITEM>* folderFiles = nullptr);
    struct WalkFrame;
    // One entry of the walk: a file queued (or added to folderFiles), a
    // folder set up (its set entered, listed, made) and added to folders
    // for its entries to be walked. False ends the walk.
    bool VisitEntry(IRestoreSource& source, const std::string& remotePath, const std::string& destFolder,
                    const RestoreEntry& entry, RestoreSet& set, std::vector<BACKUPITEM>* folderFiles,
                    std::vector<WalkFrame>& folders);
    // Queues a folder's small files together and empties the list.
    bool QueueFolderFiles(std::vector<BACKUPITEM>& files);
    // The user left the entry at remotePath out.
    bool IsExcluded(const std::string& remotePath) const;
    // True: a folder's small files are queued together, after what lies
    // below its folders, for threads that take them in runs.
    bool m_bQueuesFolderRuns = false;
    // The one progress step: the calling worker's copy is at position (none
    // once its file is done and counted). The run's share is raised, held
    // at 99 until the run ends, and a raise is told to the host, never one
    // below a share told before. 0 to go on; -1 to abort the copy, when the
    // host's answer is heeded and is not to go on.
    int StepProgress(std::optional<int64_t> position, bool heedAnswer);
    // Each worker's bytes of the file in hand.
    CLockedProgressMap m_mapThreadProgress;

private:
    // The target as OpenTarget found it: the deepest folder of its path that
    // existed, what was still to be made below it, and the target itself
    // once it exists. Set once, read by the walk and every worker.
    std::mutex m_targetLock;
    localfs::UniqueFd m_targetBase;    // REQUIRES: m_targetLock held
    std::string m_targetMissing;       // REQUIRES: m_targetLock held
    localfs::UniqueFd m_target;        // REQUIRES: m_targetLock held
    std::atomic<bool> m_bTargetGone{false};
    // The walk's way through the target (feeding thread only).
    localfs::FolderWalker m_walkTarget;
    // The opened target's descriptor, made first with create; -1 with errno.
    int TargetFd(bool create);
    // The last error GetStatus handed out, for the Ended notification;
    // under the status lock.
    int32_t m_iHandedOutError = 0;
    // Taken after the status lock is let go, held while the host hears a
    // Progress: workers raise in turn but would reach the host in any order.
    std::mutex m_progressTellLock;
    int32_t m_iProgressTold = 0;  // REQUIRES: m_progressTellLock held
};
