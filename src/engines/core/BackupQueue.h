// An engine's work queue: the feeding thread and the change handling add
// work items, the processing threads take them. An item stays in the list
// while it is worked on (in progress) and is removed by whoever finishes it.
//
// Back-pressure: an add that finds more than 3000 items waits until 1000 or
// fewer remain; with the system's timing it wakes when they do. The bulk
// lock is taken before the list lock by operations that drop many items at
// once.
//
// Largest first (the local backup's scans): whenever an upload a scan made
// comes first among the waiting items, the largest such upload goes out
// instead, equal sizes in the order they came. Items of other kinds go out
// when they come first (removals, which go to the front, before any upload;
// the versioning check last).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/MountTable.h"
#include "engines/core/BackupItem.h"
#include "engines/core/QueueTiming.h"
#include "platform/CritSec.h"

class CBackupQueue {
public:
    static constexpr int32_t kHighMark = 3000;
    static constexpr int32_t kLowMark = 1000;
    static constexpr uint32_t kWaitStepMs = 100;

    explicit CBackupQueue(QueueTiming timing = QueueTiming::System());
    CBackupQueue(const CBackupQueue&) = delete;
    CBackupQueue& operator=(const CBackupQueue&) = delete;

    // Copies the item in: removals go to the front unless the item was made
    // from a change, everything else to the end. waitForRoom false skips the
    // back-pressure (a processing thread queueing from a change would wait
    // for itself). False when the queue is or gets closed.
    bool AddItem(const BACKUPITEM& item, bool waitForRoom = true);
    // Moves the items in, each as AddItem would, under one take of the lock
    // and with one wake: a folder's files reach the workers together, so one
    // of them takes them as one run. The back-pressure waits once, before.
    bool AddItems(std::vector<BACKUPITEM> items, bool waitForRoom = true);
    // The first item that is not in progress, marked in progress; a
    // versioning check only when it is the last item left. The item stays
    // owned by the queue until RemoveItem. False when closed or none.
    bool GetNextItem(BACKUPITEM*& item);
    // The first item, in list order, that is not in progress and that
    // eligible accepts (given the item, whether it is the list's first and
    // the count), marked in progress. False when closed or none.
    bool TakeNextItem(const std::function<bool(const BACKUPITEM&, bool first, int32_t count)>& eligible,
                      BACKUPITEM*& item);
    // The item GetNextItem would take, then the waiting items right behind
    // it that sameRun accepts (given the first and the next), up to most in
    // all (a worker's run of one folder's files), each marked in progress,
    // in list order; items in progress between them are passed over, and
    // the first waiting item sameRun refuses ends the run. False when closed
    // or none.
    bool TakeRun(std::vector<BACKUPITEM*>& run, size_t most,
                 const std::function<bool(const BACKUPITEM& first, const BACKUPITEM& next)>& sameRun);
    // Copies of the items pick accepts, in list order, taken under the list lock.
    std::vector<BACKUPITEM> CopyItems(const std::function<bool(const BACKUPITEM&)>& pick) const;
    // Clears an item's in-progress mark so that it is taken again.
    bool Release(BACKUPITEM* item);
    // Removes and frees an item by its address; false when it is not listed.
    bool RemoveItem(const BACKUPITEM* item);
    // Drops every item not in progress whose local path lies on the volume
    // (the mount point the table gives the path); the others keep their
    // order. Takes the bulk lock, then the list lock. Answers the number dropped.
    int32_t RemoveItemsOfVolume(const std::string& mountPoint, const std::vector<MOUNTENTRY>& mounts);

    // Turns the largest-first order on or off (for the items waiting too).
    void SetLargestFirst(bool largestFirst);

    // A closed queue takes and hands out nothing; waiting adds return false.
    void Close();
    bool IsClosed() const;
    int32_t Count() const;

    // Idle workers wait for the queue to change instead of polling it. Take
    // the generation before looking for work, then wait with it: any add,
    // release, close or Wake after that ends the wait at once, and so does a
    // removal that leaves at most one item (the last, or the versioning
    // check alone); other removals make nothing takeable.
    uint64_t Generation() const;
    void WaitForChange(uint64_t seen, std::chrono::milliseconds longest) const;
    // For what else a waiting worker must see (the walk done, a stop).
    void Wake();
    // Calls visit (under the list lock) for each item at the front that is
    // in progress, up to the first that is not or until visit answers false.
    void ForEachInProgressAtFront(const std::function<bool(const BACKUPITEM&)>& visit) const;
    // Whether the item at the front is in progress (false when empty).
    bool FrontInProgress() const;

    CCritSec& ListLock() const { return m_csList; }
    CCritSec& BulkLock() const { return m_csBulk; }

private:
    // An upload of a scan, which largest first may hand out out of turn.
    static bool BySize(const BACKUPITEM& item);
    // Index, Unindex and Take require m_csList held.
    void Index(BACKUPITEM& item);
    void Unindex(const BACKUPITEM& item);
    // Marks a waiting item taken.
    BACKUPITEM* Take(BACKUPITEM& item);
    // Moves nodes' items into the list; false when closed.
    bool Insert(std::list<BACKUPITEM>& nodes, bool waitForRoom);
    // Moves the first item of node to the front or the end, and finds or
    // takes out a listed item by its address without walking the list; a
    // taken-out item goes to gone, to be freed once the lock is left.
    // Require m_csList held.
    BACKUPITEM& Place(std::list<BACKUPITEM>& node, bool front);
    std::list<BACKUPITEM>::iterator Find(const BACKUPITEM* item);
    void Erase(std::list<BACKUPITEM>::iterator at, std::list<BACKUPITEM>& gone);
    // Waits one step for the count to drop to the low mark; m_csList not held.
    void WaitForRoom(uint64_t roomSeen);

    // Guards the items, the count, m_bClosed, the order and m_bySize; taken
    // after m_csBulk, before m_changeLock. Left while an add waits for room.
    mutable CCritSec m_csList;
    // Held over a bulk drop, and by the online engine over a take and a stop's
    // cache checks; taken before m_csList and, there, m_csCache and m_quotaLock.
    mutable CCritSec m_csBulk;
    std::list<BACKUPITEM> m_items;
    // Where each listed item is: a finished item is removed at once, with
    // thousands of others ahead of it.
    std::unordered_map<const BACKUPITEM*, std::list<BACKUPITEM>::iterator> m_where;
    // Every item before this one is in progress: a take starts here rather
    // than passing every worker's run again.
    std::list<BACKUPITEM>::iterator m_firstWaiting = m_items.end();
    int32_t m_nCount = 0;
    bool m_bClosed = false;
    QueueTiming m_timing;
    // Guards m_nGeneration; a leaf: Wake takes it under m_csList, so it is
    // never held while the list lock is wanted.
    mutable std::mutex m_changeLock;
    mutable std::condition_variable m_changed;
    uint64_t m_nGeneration = 0;
    // Counts the times the items dropped to the low mark, under m_changeLock:
    // an add waiting for room wakes then rather than a step later.
    std::condition_variable m_room;
    uint64_t m_nRoomGeneration = 0;
    bool m_bLargestFirst = false;
    // Largest first: the waiting items BySize accepts, by size.
    std::multimap<int64_t, BACKUPITEM*, std::greater<int64_t>> m_bySize;
};
