/*
 * Turns inotify events on folder trees and single files into a queue of changes that a consumer
 * drains through GetNextChange. One monitoring thread starts and checks the items, polls,
 * translates events and finally erases removed items, pass after pass. Trouble with an item is
 * only flagged where it is noticed; the next pass resets the item, the pass after that watches it
 * again, and a later rescan stands for what was missed meanwhile. Items, watch counts and the
 * half-seen rename share one lock, which callers on other threads also take. Initialize must come
 * before adding items or Start.
 */
#include "engines/watch/FilesystemWatcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "core/Configuration.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "engines/threads/LibraryThread.h"
#include "platform/Format.h"
#include "platform/Time.h"

namespace nsRCDW {

namespace {

constexpr int64_t kRescanDelayMs = 30000;
constexpr int64_t kIdentityCheckMs = 30000;
constexpr int64_t kInvalidLogIntervalMs = 60000;
constexpr int kPassWaitMs = 1000;
// A rename's second half is normally queued right after its first; when a
// read ends between the two, the next one is waited for this long.
constexpr int kMoveWaitMs = 50;
constexpr uint32_t kStopWaitMs = 5000;

constexpr int kLogError = 0;
constexpr int kLogThreshold = 0;  // errors only

// IN_ONLYDIR makes the call fail if the path is no longer a folder, which covers a swap between
// the lstat and the watch. IN_EXCL_UNLINK silences files that are already unlinked but still held
// open.
constexpr uint32_t kEventMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

// The root needs its own case: "/" and "a" must give "/a", not "//a", because these paths are
// compared as plain text.
std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

bool UnderOrAt(const std::string& prefix, const std::string& path) {
    return path == prefix || IsSubPath(prefix, path);
}

std::string SystemError(int code) { return StrFormat("Error: %s", code ? std::strerror(code) : ""); }

}  // namespace

CFilesystemWatcher::CFilesystemWatcher(std::function<int64_t()> tickClock) : m_tickClock(std::move(tickClock)) {}

CFilesystemWatcher::~CFilesystemWatcher() { Uninitialize(); }

int64_t CFilesystemWatcher::Now() const { return m_tickClock ? m_tickClock() : platform::TickMs(); }

void CFilesystemWatcher::Log(int level, const char* fmt, ...) {
    // Only level 0 passes the threshold, which also keeps the index into kTags within its four
    // entries.
    if (level > kLogThreshold) return;
    static const char* const kTags[] = {"[ERR]", "[WRN]", "[INF]", "[DTL]"};
    va_list args;
    va_start(args, fmt);
    const std::string text = StrFormatV(fmt, args);
    va_end(args);
    LogInfo("%s %s %s", "[FilesystemWatcherRDCW]", kTags[level], text.c_str());
}

bool CFilesystemWatcher::Initialize(platform::CEvent* changeEvent) {
    // A second call changes nothing and keeps the event given to the first one.
    if (IsInitialized()) return true;
    m_hEvChange = changeEvent;
    m_inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_inotifyFd < 0 || m_wakeFd < 0) {
        if (m_inotifyFd >= 0) ::close(m_inotifyFd);
        if (m_wakeFd >= 0) ::close(m_wakeFd);
        m_inotifyFd = m_wakeFd = -1;
        return false;
    }
    // EndThread leaves the abort flag set, so it has to be cleared before the watcher is used
    // again.
    m_bAbort = false;
    return true;
}

bool CFilesystemWatcher::AddDirectory(const std::string& path, bool rescan) { return Add(path, true, rescan); }

bool CFilesystemWatcher::AddFile(const std::string& path, bool rescan) { return Add(path, false, rescan); }

bool CFilesystemWatcher::Add(const std::string& path, bool directory, bool rescan) {
    if (!IsInitialized()) return false;
    auto item = std::make_unique<FilesystemWatcherItem>();
    if (!InitializeMonitor(path, directory, *item, false)) {
        Log(kLogError, directory ? "Initialization of fwi has failed" : "Initialization of fwi failed");
        return false;
    }
    // The thread is not woken here. An item added while it runs is started by the next pass, which
    // the poll delays by at most about a second.
    CCritSecLock lock(m_csItems);
    // rescanStamp is still 0, so once the clock reads more than 30000 ms the first check of an
    // item with an open folder queues its rescan at once instead of waiting 30 s.
    item->bRescan = rescan;
    m_items.push_back(std::move(item));
    return true;
}

bool CFilesystemWatcher::InitializeMonitor(const std::string& path, bool directory, FilesystemWatcherItem& item,
                                           bool reinit) {
    // Everything is reset, including the watch map, so an item that holds watches must have them
    // released before it gets here.
    item = FilesystemWatcherItem();
    if (path.empty()) return false;
    std::string folder;
    if (directory) {
        folder = RemoveTrailingBackslash(path);
        if (folder.empty()) return false;
        item.path = folder;
    } else {
        folder = GetParentPath(path);
        const std::string name = GetFileNameFromPath(path);
        if (folder.empty() || name.empty() || name.back() == '/') return false;
        item.path = Join(folder, name);
    }
    item.bDirectory = directory;
    item.identityStamp = Now();

    // stat follows links, so a source folder that is itself a link is accepted, in line with the
    // root watch in AddWatch. The device and inode kept here are what CheckMonitoring later
    // compares.
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        item.bOpen = true;
        item.dev = st.st_dev;
        item.ino = st.st_ino;
        return true;
    }

    bool signal = false;
    {
        CCritSecLock lock(m_csMissing);
        // The first time a folder is found missing it is only recorded. If it was present when
        // added, the next failed retry sets m_bSourceMissing and the event, and so does each retry
        // after that. A folder missing when added stays in m_setMissingAtAdd and never raises the
        // flag. Neither set is ever emptied, so a source that returns and vanishes again is
        // reported on the first failed retry.
        if (m_setMissingPaths.count(folder) == 0) {
            Log(kLogError, "Failed to open handler for a directory");
            if (!reinit) m_setMissingAtAdd.insert(folder);
            m_setMissingPaths.insert(folder);
            uint32_t type = 0;
            int32_t level = 0;
            // Without the tunable, or with level 0, the warning is off for the rest of this
            // object's life, since nothing turns it back on.
            if (!GetTunableValue("RemoteBackupWarnMissingLevel", type, level) || level == 0) m_bWarnMissing = false;
        } else if (m_bWarnMissing && reinit && m_setMissingAtAdd.count(folder) == 0) {
            m_bSourceMissing = true;
            signal = true;
        }
    }
    // The event is set after m_csMissing is released, which keeps that lock a leaf.
    if (signal && m_hEvChange) m_hEvChange->Set();
    // The item stays without watches; the monitoring thread retries it.
    return true;
}

bool CFilesystemWatcher::Start() {
    if (!IsInitialized()) return false;
    if (m_bStarted) return true;
    m_bAbort = false;
    if (!m_hMonitoringThread.joinable()) {
        try {
            // This must precede the creation of the thread: the event may still be set from an
            // earlier run, and a reset made afterwards could wipe out the signal of a thread that
            // ended quickly.
            m_threadEnded.Reset();
            // The new thread idles in its first loop until m_bStarted is set below, so the items
            // are first started here, on the caller's thread.
            m_hMonitoringThread = std::thread([this] {
                CLibraryThreadMark mark;
                MonitoringThreadImpl();
                m_threadEnded.Set();
            });
        } catch (const std::exception&) {
            return false;
        }
    }
    {
        CCritSecLock lock(m_csItems);
        for (auto& item : m_items) {
            if (Aborted()) return false;
            if (!item->bStarted && !item->bRemove) StartMonitoring(*item);
        }
    }
    m_bStarted = true;
    Wake();
    return true;
}

CFilesystemWatcher::WatchResult CFilesystemWatcher::AddWatch(FilesystemWatcherItem& item, const std::string& folder,
                                                             bool root) {
    const int limit = m_watchLimit;
    // m_watchRefs has one entry per distinct watch, so the limit counts folders rather than the
    // items that share them.
    if (limit >= 0 && m_watchRefs.size() >= static_cast<size_t>(limit)) return WatchResult::kExhausted;
    // The watched folder itself may be reached through a link; what lies
    // below it never is.
    const uint32_t mask = kEventMask | (root ? 0u : static_cast<uint32_t>(IN_DONT_FOLLOW));
    const int wd = ::inotify_add_watch(m_inotifyFd, folder.c_str(), mask);
    // ENOSPC means that the system's watch limit is reached, which retrying folder by folder would
    // not cure. Other errors concern this one folder.
    if (wd < 0) return errno == ENOSPC ? WatchResult::kExhausted : WatchResult::kFailed;
    // inotify returns the same descriptor for a folder this instance already watches. The count
    // therefore rises only when this item did not hold it yet: two items on one folder make 2,
    // while adding it twice for one item leaves 1 and just refreshes the path.
    auto [it, added] = item.watches.emplace(wd, folder);
    if (added) {
        ++m_watchRefs[wd];
    } else {
        it->second = folder;
    }
    if (root) item.rootWd = wd;
    return WatchResult::kOk;
}

// Recurses depth first, setting the watch before listing the folder. An entry created in between
// is then seen by the event, the listing or both, whereas the opposite order could miss it. A
// folder that cannot be listed counts as done.
CFilesystemWatcher::WatchResult CFilesystemWatcher::AddTree(FilesystemWatcherItem& item, const std::string& folder,
                                                            bool report) {
    const WatchResult own = AddWatch(item, folder, false);
    if (own != WatchResult::kOk) return own;
    std::vector<std::string> names;
    if (!ListFolderNames(folder, names)) return WatchResult::kOk;
    for (const auto& name : names) {
        const std::string full = Join(folder, name);
        if (report) Queue({full, {}, eFsChangeAdded});
        struct stat st {};
        // lstat does not follow links, so a link to a folder is reported like a file and never
        // descended into, which also rules out loops through links.
        if (::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // Only exhaustion ends the walk. A sub-folder that fails for another reason, for instance
        // because it was just deleted, is skipped and its siblings are still watched.
        if (AddTree(item, full, report) == WatchResult::kExhausted) return WatchResult::kExhausted;
    }
    return WatchResult::kOk;
}

void CFilesystemWatcher::ReleaseWatch(int wd) {
    auto it = m_watchRefs.find(wd);
    if (it == m_watchRefs.end()) return;
    // The kernel watch goes only with its last holder. With a count of 2, the first release leaves
    // 1 and the other item keeps receiving events.
    if (--it->second <= 0) {
        ::inotify_rm_watch(m_inotifyFd, wd);
        m_watchRefs.erase(it);
    }
}

// With a null prefix every watch of the item goes; otherwise only those on the prefix folder or
// below it.
void CFilesystemWatcher::ReleaseWatches(FilesystemWatcherItem& item, const std::string* prefix) {
    for (auto it = item.watches.begin(); it != item.watches.end();) {
        if (prefix && !UnderOrAt(*prefix, it->second)) {
            ++it;
            continue;
        }
        ReleaseWatch(it->first);
        // The root has to be compared before the erase below, which invalidates the iterator.
        if (it->first == item.rootWd) item.rootWd = -1;
        it = item.watches.erase(it);
    }
}

void CFilesystemWatcher::FallBack(FilesystemWatcherItem& item) {
    // The watches obtained so far are given up too, since a partly watched tree would report some
    // changes and silently miss others. This also frees them for other items.
    ReleaseWatches(item, nullptr);
    if (!m_bExhaustionLogged) {
        m_bExhaustionLogged = true;
        Log(kLogError, "Out of inotify watches: %s is rescanned every %d seconds instead.", item.path.c_str(),
            static_cast<int>(kRescanDelayMs / 1000));
    }
    item.bFallback = true;
    // While bRescan is set, Reports keeps the item silent, and CheckMonitoring queues a rescan
    // each time the delay has passed. A later reinitialisation clears bFallback, so watches are
    // then tried again.
    item.bRescan = true;
    item.rescanStamp = Now();
}

bool CFilesystemWatcher::StartMonitoring(FilesystemWatcherItem& item) {
    const std::string folder = item.bDirectory ? item.path : GetParentPath(item.path);
    if (!item.bOpen) {
        // The thread calls ReinitializeMonitor right after this in the same pass, and that looks
        // for the folder again. A missing source is thus retried once per pass.
        item.m_bNeedsReinitialize = true;
        item.bStarted = false;
        const int64_t now = Now();
        // With a retry about every second, this limits the line to one a minute per item.
        // ReinitializeMonitor carries both log fields over its reset, without which the limit
        // would not hold.
        if (!item.bInvalidLogged || now - item.invalidLogStamp >= kInvalidLogIntervalMs) {
            item.bInvalidLogged = true;
            item.invalidLogStamp = now;
            Log(kLogError,
                "StartMonitoring:: Invalid handler for a directory. It needs to be reinitialized "
                "(m_bNeedsReinitialize=true).");
        }
        return false;
    }
    WatchResult result = AddWatch(item, folder, true);
    if (result == WatchResult::kOk && item.bDirectory) {
        std::vector<std::string> names;
        if (ListFolderNames(folder, names)) {
            for (const auto& name : names) {
                const std::string full = Join(folder, name);
                struct stat st {};
                if (::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
                result = AddTree(item, full, false);
                if (result == WatchResult::kExhausted) break;
                // A sub-folder that could not be watched must not fail the whole item, so only the
                // root watch can leave kFailed in result.
                result = WatchResult::kOk;
            }
        }
    }
    if (result == WatchResult::kExhausted) {
        FallBack(item);
        // The item counts as started although it has no watches, because only started items reach
        // CheckMonitoring, which issues the rescans.
        item.bStarted = true;
        return true;
    }
    if (result == WatchResult::kFailed) {
        // Read before anything else can change errno: kFailed comes straight from
        // inotify_add_watch on the root folder.
        const int error = errno;
        Log(kLogError, "ReadDirectoryChangesW failed for a directory with error (%s).", SystemError(error).c_str());
        // The folder went away since it was found: look for it again.
        item.bOpen = false;
        item.bStarted = false;
        return false;
    }
    item.bStarted = true;
    return true;
}

void CFilesystemWatcher::CheckMonitoring(FilesystemWatcherItem& item) {
    const int64_t now = Now();
    // An inotify watch follows the folder's inode, not its path. If another folder is put or
    // mounted at the path, the old watch may stay quiet, so device and inode are compared about
    // every 30 s.
    if (now - item.identityStamp > kIdentityCheckMs) {
        item.identityStamp = now;
        const std::string folder = item.bDirectory ? item.path : GetParentPath(item.path);
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || st.st_dev != item.dev || st.st_ino != item.ino) {
            const int error = errno;
            Log(kLogError, "GetVolumeInformationByHandleW failed with error (%s)", SystemError(error).c_str());
            item.m_bNeedsReinitialize = true;
            return;
        }
    }
    // An item reset at 100000 ms gets its rescan on the first pass after 130000. A normal item
    // then reports single events again, while one in fallback starts the next 30 s.
    if (item.bRescan && now - item.rescanStamp > kRescanDelayMs) {
        Queue({item.path, {}, eFsChangeRescan});
        if (item.bFallback) {
            item.rescanStamp = now;
        } else {
            item.bRescan = false;
        }
    }
}

bool CFilesystemWatcher::ReinitializeMonitor(FilesystemWatcherItem& item) {
    // These are copies because InitializeMonitor clears the item first; a reference to item.path
    // would be emptied before it was used.
    const std::string path = item.path;
    const bool directory = item.bDirectory;
    const bool invalidLogged = item.bInvalidLogged;
    const int64_t invalidStamp = item.invalidLogStamp;
    // The counts in m_watchRefs must be given back while the item still knows its watches, as the
    // reset drops the map.
    ReleaseWatches(item, nullptr);
    if (InitializeMonitor(path, directory, item, true)) {
        // Changes made while the item had no watches are unknown, so a rescan is owed. The delay
        // restarts with each retry and therefore runs from the last reset, when the folder was
        // found again.
        item.bRescan = true;
        item.rescanStamp = Now();
        item.bInvalidLogged = invalidLogged;
        item.invalidLogStamp = invalidStamp;
        return true;
    }
    item = FilesystemWatcherItem();
    item.path = path;
    item.bDirectory = directory;
    item.m_bNeedsReinitialize = true;
    return false;
}

bool CFilesystemWatcher::GetNextChange(FilesystemChange& change) {
    // Changes left in the queue by Uninitialize are handed out only after another Initialize.
    if (!IsInitialized()) return false;
    CCritSecLock lock(m_csChanges);
    if (m_changes.empty()) return false;
    change = std::move(m_changes.front());
    m_changes.pop_front();
    return true;
}

void CFilesystemWatcher::Queue(FilesystemChange change) {
    {
        CCritSecLock lock(m_csChanges);
        // A burst of writes to one file is one change while it waits.
        if (!m_changes.empty() && m_changes.back() == change) return;
        m_changes.push_back(std::move(change));
    }
    if (m_hEvChange) m_hEvChange->Set();
}

bool CFilesystemWatcher::StopMonitoring(const std::string& mountPoint) {
    if (!IsInitialized()) return false;
    if (mountPoint.empty()) return false;
    const std::string mount = RemoveTrailingBackslash(mountPoint);
    bool all = true;
    CCritSecLock lock(m_csItems);
    for (auto& item : m_items) {
        if (Aborted()) break;
        if (item->bRemove) continue;
        const std::string folder = item->bDirectory ? item->path : GetParentPath(item->path);
        if (!UnderOrAt(mount, folder)) continue;
        if (!item->bStarted) {
            all = false;
            continue;
        }
        item->bStarted = false;
        if (item->bOpen) {
            ReleaseWatches(*item, nullptr);
            item->bOpen = false;
            // The item is only marked here. Erasing it is left to the end of the thread's pass,
            // and the loops in between skip marked items.
            item->bRemove = true;
        } else {
            all = false;
        }
    }
    return all;
}

bool CFilesystemWatcher::StopMonitoring() {
    if (!IsInitialized()) return false;
    if (!m_bStarted) return true;
    {
        CCritSecLock lock(m_csItems);
        const int64_t now = Now();
        for (auto& item : m_items) {
            if (!item->bStarted) continue;
            item->bStarted = false;
            ReleaseWatches(*item, nullptr);
            // A closed item makes the next Start go through ReinitializeMonitor, which finds the
            // folder and its identity afresh.
            item->bOpen = false;
            item->bFallback = false;
            item->bRescan = true;
            item->rescanStamp = now - (kRescanDelayMs + 10);
        }
        m_pendingMove.reset();
    }
    // The items lock must be released by now: the thread takes it in every pass, so joining while
    // holding it would deadlock.
    EndThread();
    m_bStarted = false;
    return true;
}

void CFilesystemWatcher::EndThread() {
    if (!m_hMonitoringThread.joinable()) return;
    // The flag is set before the wake-up, so that the thread, once out of its poll, finds it at
    // the next check.
    m_bAbort = true;
    Wake();
    // The timed wait only decides whether a line is logged; the join below waits as long as it
    // takes.
    if (!m_threadEnded.Wait(kStopWaitMs)) {
        Log(kLogError, "FSW's thread didn't terminate in %d seconds.", static_cast<int>(kStopWaitMs / 1000));
    }
    m_hMonitoringThread.join();
}

void CFilesystemWatcher::Uninitialize() {
    // The thread must be gone before the items are cleared and the descriptors closed, since it
    // uses both. A repeated call finds no thread and descriptors of -1, and does no harm.
    EndThread();
    {
        CCritSecLock lock(m_csItems);
        for (auto& item : m_items) ReleaseWatches(*item, nullptr);
        m_items.clear();
        m_watchRefs.clear();
        m_pendingMove.reset();
    }
    if (m_inotifyFd >= 0) ::close(m_inotifyFd);
    if (m_wakeFd >= 0) ::close(m_wakeFd);
    m_inotifyFd = m_wakeFd = -1;
    m_bStarted = false;
}

void CFilesystemWatcher::Wake() {
    if (m_wakeFd < 0) return;
    const uint64_t one = 1;
    // Each write adds 1 to the eventfd counter, so several wake-ups before a read merge into one.
    // The descriptor does not block, and if the counter is full it is readable anyway, so a failed
    // write can be ignored.
    if (::write(m_wakeFd, &one, sizeof one) < 0) {
    }
}

void CFilesystemWatcher::WakeForTesting() { Wake(); }

void CFilesystemWatcher::InjectOverflowForTesting() {
    // Set before the wake-up so that the woken pass already sees it.
    m_bOverflowInjected = true;
    Wake();
}

size_t CFilesystemWatcher::ItemCountForTesting() {
    CCritSecLock lock(m_csItems);
    return m_items.size();
}

bool CFilesystemWatcher::Reports(const FilesystemWatcherItem& item) const {
    // An item that is owed a rescan or a reset stays silent, because the coming rescan covers its
    // single events.
    return !item.bRemove && item.bStarted && !item.bRescan && !item.m_bNeedsReinitialize;
}

// Judges the rename separately for each item, by which of the two folders it watches. If /a/x
// moves to /b/y, an item on /a queues the removal of /a/x, one on /b the addition of /b/y, and one
// that covers both a single rename. A null from or toName stands for a half that was not seen.
void CFilesystemWatcher::HandleMove(const PendingMove* from, int toWd, const std::string* toName, bool isDir) {
    for (auto& owned : m_items) {
        FilesystemWatcherItem& item = *owned;
        if (!Reports(item)) continue;
        std::string oldPath, newPath;
        if (from) {
            auto it = item.watches.find(from->wd);
            if (it != item.watches.end()) oldPath = Join(it->second, from->name);
        }
        if (toName) {
            auto it = item.watches.find(toWd);
            if (it != item.watches.end()) newPath = Join(it->second, *toName);
        }
        // A file item hears of renames to or from its one name.
        if (!item.bDirectory && oldPath != item.path && newPath != item.path) continue;
        if (oldPath.empty() && newPath.empty()) continue;
        if (!oldPath.empty() && !newPath.empty()) {
            Queue({oldPath, newPath, eFsChangeRenamed});
            if (isDir && item.bDirectory) {
                // The watches move along with a renamed folder, so only their stored paths change.
                // For /a/old to /a/new, the watch on /a/old/sub becomes "/a/new" + "/sub".
                for (auto& [wd, folder] : item.watches) {
                    if (UnderOrAt(oldPath, folder)) folder = newPath + folder.substr(oldPath.size());
                }
            }
        } else if (!oldPath.empty()) {
            Queue({oldPath, {}, eFsChangeRemoved});
            // The watches would follow the folder to its new place and report changes there under
            // the old paths.
            if (isDir && item.bDirectory) ReleaseWatches(item, &oldPath);
        } else {
            Queue({newPath, {}, eFsChangeAdded});
            // A folder moved in brings its contents without an event for each entry, so the walk
            // reports them while it sets the watches.
            if (isDir && item.bDirectory && AddTree(item, newPath, true) == WatchResult::kExhausted) FallBack(item);
        }
    }
}

void CFilesystemWatcher::FlushPendingMove() {
    if (!m_pendingMove) return;
    const PendingMove from = *m_pendingMove;
    m_pendingMove.reset();
    HandleMove(&from, -1, nullptr, from.isDir);
}

void CFilesystemWatcher::HandleEvent(int wd, uint32_t mask, uint32_t cookie, const std::string& name) {
    if (mask & IN_Q_OVERFLOW) {
        // An overflow loses events of unknown folders, so every item is reset, and the rescans
        // also cover a rename whose second half may be gone.
        m_pendingMove.reset();
        for (auto& item : m_items)
            if (!item->bRemove) item->m_bNeedsReinitialize = true;
        return;
    }
    // Anything but the matching second half shows that the waiting first half was a move out of
    // the watched folders. Its removal is queued before the present event, which keeps the order.
    if (m_pendingMove && !((mask & IN_MOVED_TO) && cookie == m_pendingMove->cookie)) FlushPendingMove();

    const bool isDir = (mask & IN_ISDIR) != 0;
    if (mask & IN_MOVED_FROM) {
        m_pendingMove = PendingMove{wd, name, isDir, cookie};
        return;
    }
    if (mask & IN_MOVED_TO) {
        // A move still pending here has the same cookie, since the check above has flushed any
        // other.
        if (m_pendingMove) {
            const PendingMove from = *m_pendingMove;
            m_pendingMove.reset();
            HandleMove(&from, wd, &name, isDir);
        } else {
            HandleMove(nullptr, wd, &name, isDir);
        }
        return;
    }
    if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) {
        for (auto& item : m_items) {
            // Only the loss of an item's root resets it. When a sub-folder goes, the event of its
            // parent folder deals with it.
            if (item->bRemove || item->rootWd != wd) continue;
            item->m_bNeedsReinitialize = true;
        }
        if (mask & IN_IGNORED) {
            // The kernel dropped the watch: nobody holds it any longer.
            for (auto& item : m_items) {
                if (item->watches.erase(wd) && item->rootWd == wd) item->rootWd = -1;
            }
            m_watchRefs.erase(wd);
        }
        return;
    }
    if (name.empty()) return;  // about the watched folder itself

    int32_t action = eFsChangeOther;
    if (mask & IN_CREATE) {
        action = eFsChangeAdded;
    } else if (mask & IN_DELETE) {
        action = eFsChangeRemoved;
    } else if (mask & (IN_MODIFY | IN_ATTRIB)) {
        action = eFsChangeModified;
    }
    for (auto& owned : m_items) {
        FilesystemWatcherItem& item = *owned;
        if (!Reports(item)) continue;
        auto it = item.watches.find(wd);
        if (it == item.watches.end()) continue;
        // A copy is needed, as AddTree and ReleaseWatches below change the map that the iterator
        // points into.
        const std::string full = Join(it->second, name);
        if (!item.bDirectory && full != item.path) continue;
        Queue({full, {}, action});
        if (!isDir || !item.bDirectory) continue;
        if (action == eFsChangeAdded) {
            // Entries may have been created in the new folder before its watch existed, so they
            // are reported from the listing.
            if (AddTree(item, full, true) == WatchResult::kExhausted) FallBack(item);
        } else if (action == eFsChangeRemoved) {
            ReleaseWatches(item, &full);
        }
    }
}

void CFilesystemWatcher::ReadEvents() {
    // The buffer is aligned for the event header and holds many events; a read returns whole
    // events only.
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(m_inotifyFd, buffer, sizeof buffer);
        // The descriptor does not block, so an emptied queue ends the loop with an error instead
        // of waiting.
        if (n <= 0) return;
        CCritSecLock lock(m_csItems);
        for (ssize_t pos = 0; pos + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            if (Aborted()) return;
            const auto* ev = reinterpret_cast<const struct inotify_event*>(buffer + pos);
            // len includes the zero padding after the name: "abc" may come with len 16, and
            // strnlen cuts it back to 3 characters. The step to the next event needs the full len,
            // here 16 + 16 = 32 bytes.
            const std::string name = ev->len ? std::string(ev->name, ::strnlen(ev->name, ev->len)) : std::string();
            HandleEvent(ev->wd, ev->mask, ev->cookie, name);
            pos += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        }
    }
}

void CFilesystemWatcher::MonitoringThreadImpl() {
    while (!m_bStarted) {
        if (Aborted()) return;
        struct pollfd p = {m_wakeFd, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) {
            uint64_t count = 0;
            if (::read(m_wakeFd, &count, sizeof count) < 0) {
            }
        }
    }
    for (;;) {
        if (Aborted()) return;
        {
            CCritSecLock lock(m_csItems);
            for (auto& owned : m_items) {
                if (Aborted()) return;
                FilesystemWatcherItem& item = *owned;
                if (item.bRemove) continue;
                if (!item.bStarted) {
                    StartMonitoring(item);
                } else {
                    CheckMonitoring(item);
                }
                // Handles flags raised just above as well as those left by event handling in the
                // previous pass. The reset clears bStarted, so the watches are set in the
                // following pass.
                if (item.m_bNeedsReinitialize) ReinitializeMonitor(item);
                if (Aborted()) return;
            }
        }

        bool pending = false;
        {
            // Taken under the lock because StopMonitoring can clear the pending move from another
            // thread.
            CCritSecLock lock(m_csItems);
            pending = m_pendingMove.has_value();
        }
        struct pollfd p[2] = {{m_inotifyFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        const int n = ::poll(p, 2, pending ? kMoveWaitMs : kPassWaitMs);
        // An interrupted poll goes on with the pass; other errors end the thread.
        if (n < 0 && errno != EINTR) return;
        if (Aborted()) return;
        if (n > 0 && (p[1].revents & POLLIN)) {
            uint64_t count = 0;
            // Reading resets the counter to 0; otherwise poll would return at once in every later
            // pass.
            if (::read(m_wakeFd, &count, sizeof count) < 0) {
            }
        }
        if (m_bOverflowInjected.exchange(false)) {
            CCritSecLock lock(m_csItems);
            HandleEvent(-1, IN_Q_OVERFLOW, 0, {});
        }
        if (n > 0 && (p[0].revents & POLLIN)) ReadEvents();
        if (Aborted()) return;
        {
            CCritSecLock lock(m_csItems);
            // A first half of a rename that nothing followed was a move out.
            if (n == 0 && pending) FlushPendingMove();
            // Items are erased only here, under the lock and outside the event loops, so no loop
            // over m_items loses its place.
            for (auto it = m_items.begin(); it != m_items.end();) {
                if ((*it)->bRemove) {
                    ReleaseWatches(**it, nullptr);
                    it = m_items.erase(it);
                } else {
                    ++it;
                }
            }
        }
        ++m_passes;
    }
}

}  // namespace nsRCDW
