// The file-system watcher of continuous backups, on inotify.
//
// One inotify instance per watcher. A folder item watches its whole tree
// with one inotify watch per folder; a new sub-folder gets its watches, is
// then listed, and what it already holds is reported added. A file item
// watches its parent folder only and reports the changes of that one name
// (exact comparison). Items on one folder share one counted watch.
//
// Renames are paired by their cookie, across folders and across reads, and
// travel as {old, new}: the new path is a field of its own, since "|" is a
// legal character in names. A move out of every watched tree is a removal,
// a move into one an addition.
//
// The monitoring thread polls the inotify descriptor and an eventfd (abort
// and wake-up) for at most 1000 ms per pass. A lost watch (folder deleted,
// moved or replaced, file system unmounted) or an event-queue overflow
// re-establishes the item; 30 s later a rescan change (path, 5) replaces
// what was lost. Running out of inotify watches logs once; the item then
// has no watches and yields a rescan change every 30 s instead.
//
// Lock order: items lock before the changes lock and the missing-path lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engines/watch/FilesystemWatcherBase.h"
#include "platform/CritSec.h"
#include "platform/Event.h"

// One watch.
struct FilesystemWatcherItem {
    std::string path;      // the folder of a folder item, the file of a file item
    bool bDirectory = false;
    bool bOpen = false;    // the watched folder was found at the last (re)initialisation
    uint64_t dev = 0;      // identity of the watched folder when it was opened
    uint64_t ino = 0;
    int rootWd = -1;       // the watch on the watched folder itself; -1 when none
    std::map<int, std::string> watches;  // every watch the item holds -> its folder
    bool bStarted = false;
    bool bRescan = false;
    int64_t rescanStamp = 0;
    bool m_bNeedsReinitialize = false;
    int64_t identityStamp = 0;
    bool bRemove = false;
    bool bFallback = false;  // out of watches: rescanned every 30 s instead
    int64_t invalidLogStamp = 0;
    bool bInvalidLogged = false;
};

namespace nsRCDW {

class CFilesystemWatcher final : public ::CFilesystemWatcher {
public:
    // tickClock: the millisecond clock the 30 s delays are measured by
    // (the monotonic clock when empty).
    explicit CFilesystemWatcher(std::function<int64_t()> tickClock = {});
    ~CFilesystemWatcher() override;
    CFilesystemWatcher(const CFilesystemWatcher&) = delete;
    CFilesystemWatcher& operator=(const CFilesystemWatcher&) = delete;

    // Creates the inotify instance and the eventfd; changeEvent (borrowed,
    // may be null) is set whenever a change is queued or a source is found
    // missing. False when either descriptor cannot be made.
    bool Initialize(platform::CEvent* changeEvent);
    // Adds an item; the watches are set when the item is started (by Start
    // or the monitoring thread). A folder missing now is accepted and
    // retried on every pass. False when not initialised or the path is
    // unusable (empty, no folder or no file name).
    bool AddDirectory(const std::string& path, bool rescan) override;
    bool AddFile(const std::string& path, bool rescan) override;
    // Starts the monitoring thread and every item not yet started.
    bool Start() override;
    bool GetNextChange(FilesystemChange& change) override;
    // Stops the items whose watched folder lies on the mount point; they
    // leave the list at the thread's next clean-up. True when every item on
    // it was started and is now stopped.
    bool StopMonitoring(const std::string& mountPoint);
    // Stops every item (each is re-established with a rescan after a new
    // Start) and ends the thread.
    bool StopMonitoring() override;
    // Ends the thread and drops every item; queued changes and the
    // missing-path records stay.
    void Uninitialize();

    bool IsInitialized() const { return m_inotifyFd >= 0; }
    bool SourceMissing() const override { return m_bSourceMissing; }

    // Test hooks: a wake-up of the monitoring thread for a pass now; an
    // event-queue overflow as the kernel reports it; the number of passes
    // the thread has finished; a limit on the watches (further watches fail
    // as when the system's limit is reached; -1 none).
    void WakeForTesting();
    void InjectOverflowForTesting();
    uint64_t PassesForTesting() const { return m_passes; }
    void SetWatchLimitForTesting(int limit) { m_watchLimit = limit; }
    size_t ItemCountForTesting();

    std::atomic<bool> m_bStarted{false};
    std::atomic<bool> m_bSourceMissing{false};

private:
    struct PendingMove {
        int wd = -1;
        std::string name;
        bool isDir = false;
        uint32_t cookie = 0;
    };

    int64_t Now() const;
    bool Add(const std::string& path, bool directory, bool rescan);
    bool InitializeMonitor(const std::string& path, bool directory, FilesystemWatcherItem& item, bool reinit);
    bool StartMonitoring(FilesystemWatcherItem& item);
    void CheckMonitoring(FilesystemWatcherItem& item);
    bool ReinitializeMonitor(FilesystemWatcherItem& item);
    void MonitoringThreadImpl();
    void Wake();
    // Aborts the thread and waits for it (a line after 5 s, then on).
    void EndThread();
    bool Aborted() const { return m_bAbort; }

    // Watches. Each requires m_csItems held.
    enum class WatchResult { kOk, kFailed, kExhausted };
    WatchResult AddWatch(FilesystemWatcherItem& item, const std::string& folder, bool root);
    // Watches the tree under folder; with report, queues every entry found
    // below it as added. kExhausted when the system ran out of watches.
    WatchResult AddTree(FilesystemWatcherItem& item, const std::string& folder, bool report);
    void ReleaseWatches(FilesystemWatcherItem& item, const std::string* prefix);
    void ReleaseWatch(int wd);
    void FallBack(FilesystemWatcherItem& item);

    // Events (monitoring thread). ReadEvents takes m_csItems; the others
    // require it held.
    void ReadEvents();
    void HandleEvent(int wd, uint32_t mask, uint32_t cookie, const std::string& name);
    void HandleMove(const PendingMove* from, int toWd, const std::string* toName, bool isDir);
    void FlushPendingMove();
    void Queue(FilesystemChange change);
    bool Reports(const FilesystemWatcherItem& item) const;

    void Log(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

    std::function<int64_t()> m_tickClock;

    // Guards m_items and their state, m_watchRefs and m_pendingMove; taken
    // before m_csChanges and m_csMissing.
    CCritSec m_csItems;
    std::vector<std::unique_ptr<FilesystemWatcherItem>> m_items;
    CCritSec m_csChanges;  // guards m_changes; a leaf
    std::deque<FilesystemChange> m_changes;

    platform::CEvent* m_hEvChange = nullptr;
    int m_inotifyFd = -1;
    int m_wakeFd = -1;  // eventfd: abort or wake-up
    std::atomic<bool> m_bAbort{false};
    std::atomic<bool> m_bOverflowInjected{false};
    std::thread m_hMonitoringThread;
    platform::CEvent m_threadEnded{true};
    std::atomic<uint64_t> m_passes{0};

    std::map<int, int> m_watchRefs;  // inotify watch -> items holding it
    std::optional<PendingMove> m_pendingMove;
    bool m_bExhaustionLogged = false;
    std::atomic<int> m_watchLimit{-1};

    CCritSec m_csMissing;  // guards the next three; a leaf
    std::set<std::string> m_setMissingPaths;
    std::set<std::string> m_setMissingAtAdd;
    bool m_bWarnMissing = true;
};

}  // namespace nsRCDW
