#include "engines/core/BackupQueue.h"

#include <iterator>
#include <utility>

CBackupQueue::CBackupQueue(QueueTiming timing) : m_timing(std::move(timing)) {}

bool CBackupQueue::AddItem(const BACKUPITEM& item, bool waitForRoom) {
    // The copy is made before the lock is taken.
    std::list<BACKUPITEM> nodes{item};
    return Insert(nodes, waitForRoom);
}

bool CBackupQueue::AddItems(std::vector<BACKUPITEM> items, bool waitForRoom) {
    if (items.empty()) return true;
    std::list<BACKUPITEM> nodes(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    return Insert(nodes, waitForRoom);
}

bool CBackupQueue::Insert(std::list<BACKUPITEM>& nodes, bool waitForRoom) {
    m_csList.Enter();
    if (m_bClosed) {
        m_csList.Leave();
        return false;
    }
    if (waitForRoom && m_nCount > kHighMark) {
        while (m_nCount > kLowMark) {
            uint64_t roomSeen = 0;
            {
                std::lock_guard<std::mutex> lock(m_changeLock);
                roomSeen = m_nRoomGeneration;
            }
            m_csList.Leave();
            WaitForRoom(roomSeen);
            m_csList.Enter();
            if (m_bClosed) {
                m_csList.Leave();
                return false;
            }
        }
    }
    while (!nodes.empty()) {
        BACKUPITEM& item = nodes.front();
        item.inProgress = false;
        const bool front =
            !item.fromChange && (item.action == eActionRemoveDirectory || item.action == eActionRemoveFile);
        Index(Place(nodes, front));
        ++m_nCount;
    }
    m_csList.Leave();
    Wake();
    return true;
}

void CBackupQueue::WaitForRoom(uint64_t roomSeen) {
    if (!m_timing.wakeable) {
        m_timing.sleep(kWaitStepMs);
        return;
    }
    std::unique_lock<std::mutex> lock(m_changeLock);
    m_room.wait_for(lock, std::chrono::milliseconds(kWaitStepMs), [&] { return m_nRoomGeneration != roomSeen; });
}

BACKUPITEM& CBackupQueue::Place(std::list<BACKUPITEM>& node, bool front) {
    const auto at = node.begin();
    m_items.splice(front ? m_items.begin() : m_items.end(), node, at);
    m_where.emplace(&*at, at);
    if (front || m_firstWaiting == m_items.end()) m_firstWaiting = at;
    return *at;
}

std::list<BACKUPITEM>::iterator CBackupQueue::Find(const BACKUPITEM* item) {
    const auto found = m_where.find(item);
    return found == m_where.end() ? m_items.end() : found->second;
}

void CBackupQueue::Erase(std::list<BACKUPITEM>::iterator at, std::list<BACKUPITEM>& gone) {
    Unindex(*at);
    m_where.erase(&*at);
    if (at == m_firstWaiting) ++m_firstWaiting;
    gone.splice(gone.end(), m_items, at);
    // An add waiting for room goes on once the low mark is reached.
    if (m_nCount-- == kLowMark + 1) {
        {
            std::lock_guard<std::mutex> lock(m_changeLock);
            ++m_nRoomGeneration;
        }
        m_room.notify_all();
    }
}

bool CBackupQueue::GetNextItem(BACKUPITEM*& item) {
    item = nullptr;
    CCritSecLock lock(m_csList);
    if (m_bClosed || m_items.empty()) return false;
    for (auto it = m_firstWaiting; it != m_items.end(); ++it) {
        BACKUPITEM& candidate = *it;
        if (candidate.inProgress) continue;
        if (candidate.action == eActionCheckVersioningFolder && m_nCount > 1) continue;
        // A scan's upload first in line stands for all of them: the
        // largest goes.
        if (m_bLargestFirst && BySize(candidate) && !m_bySize.empty()) {
            item = Take(*m_bySize.begin()->second);
            return true;
        }
        item = Take(candidate);
        return true;
    }
    return false;
}

bool CBackupQueue::BySize(const BACKUPITEM& item) {
    return !item.fromChange && (item.action == eActionUploadFile || item.action == eActionPatchFile);
}

void CBackupQueue::Index(BACKUPITEM& item) {
    if (m_bLargestFirst && !item.inProgress && BySize(item)) m_bySize.emplace(item.size, &item);
}

void CBackupQueue::Unindex(const BACKUPITEM& item) {
    if (!m_bLargestFirst || item.inProgress || !BySize(item)) return;
    auto [from, to] = m_bySize.equal_range(item.size);
    for (auto it = from; it != to; ++it) {
        if (it->second == &item) {
            m_bySize.erase(it);
            return;
        }
    }
}

BACKUPITEM* CBackupQueue::Take(BACKUPITEM& item) {
    Unindex(item);
    item.inProgress = true;
    while (m_firstWaiting != m_items.end() && m_firstWaiting->inProgress) ++m_firstWaiting;
    return &item;
}

void CBackupQueue::SetLargestFirst(bool largestFirst) {
    CCritSecLock lock(m_csList);
    m_bySize.clear();
    m_bLargestFirst = largestFirst;
    for (BACKUPITEM& item : m_items) Index(item);
}

bool CBackupQueue::TakeNextItem(const std::function<bool(const BACKUPITEM&, bool, int32_t)>& eligible,
                                BACKUPITEM*& item) {
    item = nullptr;
    CCritSecLock lock(m_csList);
    if (m_bClosed || m_nCount == 0) return false;
    bool first = true;
    for (BACKUPITEM& candidate : m_items) {
        const bool isFirst = first;
        first = false;
        if (candidate.inProgress || !eligible(candidate, isFirst, m_nCount)) continue;
        item = Take(candidate);
        return true;
    }
    return false;
}

bool CBackupQueue::TakeRun(std::vector<BACKUPITEM*>& run, size_t most,
                          const std::function<bool(const BACKUPITEM&, const BACKUPITEM&)>& sameRun) {
    run.clear();
    BACKUPITEM* first = nullptr;
    CCritSecLock lock(m_csList);
    if (!GetNextItem(first) || !first) return false;
    run.push_back(first);
    auto it = Find(first);
    for (++it; it != m_items.end() && run.size() < most; ++it) {
        if (it->inProgress) continue;
        if (!sameRun(*first, *it)) break;
        run.push_back(Take(*it));
    }
    return true;
}

std::vector<BACKUPITEM> CBackupQueue::CopyItems(const std::function<bool(const BACKUPITEM&)>& pick) const {
    std::vector<BACKUPITEM> out;
    CCritSecLock lock(m_csList);
    for (const BACKUPITEM& item : m_items)
        if (pick(item)) out.push_back(item);
    return out;
}

bool CBackupQueue::Release(BACKUPITEM* item) {
    CCritSecLock lock(m_csList);
    const auto at = Find(item);
    if (at == m_items.end()) return false;
    if (at->inProgress) {
        at->inProgress = false;
        Index(*at);
        // It may lie before the first waiting item: the next take looks
        // from the start again.
        m_firstWaiting = m_items.begin();
    }
    Wake();
    return true;
}

bool CBackupQueue::RemoveItem(const BACKUPITEM* item) {
    std::list<BACKUPITEM> gone;
    int32_t left = 0;
    {
        CCritSecLock lock(m_csList);
        const auto at = Find(item);
        if (at == m_items.end()) return false;
        Erase(at, gone);
        left = m_nCount;
    }
    // Waiting items were takeable before; a removal makes work only of the
    // versioning check left alone, or ends the run. Waking every idle worker
    // on each finished file kept them from the lock the feeding needs.
    if (left <= 1) Wake();
    return true;
}

int32_t CBackupQueue::RemoveItemsOfVolume(const std::string& mountPoint, const std::vector<MOUNTENTRY>& mounts) {
    std::list<BACKUPITEM> gone;
    CCritSecLock bulk(m_csBulk);
    CCritSecLock lock(m_csList);
    int32_t dropped = 0;
    for (auto it = m_items.begin(); it != m_items.end();) {
        if (!it->inProgress && !mountPoint.empty() && MountOfPath(mounts, it->localPath) == mountPoint) {
            Erase(it++, gone);
            ++dropped;
        } else {
            ++it;
        }
    }
    if (dropped) Wake();
    return dropped;
}

void CBackupQueue::Close() {
    {
        CCritSecLock lock(m_csList);
        m_bClosed = true;
        std::lock_guard<std::mutex> room(m_changeLock);
        ++m_nRoomGeneration;
    }
    m_room.notify_all();
    Wake();
}

uint64_t CBackupQueue::Generation() const {
    std::lock_guard<std::mutex> lock(m_changeLock);
    return m_nGeneration;
}

void CBackupQueue::WaitForChange(uint64_t seen, std::chrono::milliseconds longest) const {
    std::unique_lock<std::mutex> lock(m_changeLock);
    m_changed.wait_for(lock, longest, [&] { return m_nGeneration != seen; });
}

void CBackupQueue::Wake() {
    {
        std::lock_guard<std::mutex> lock(m_changeLock);
        ++m_nGeneration;
    }
    m_changed.notify_all();
}

bool CBackupQueue::IsClosed() const {
    CCritSecLock lock(m_csList);
    return m_bClosed;
}

int32_t CBackupQueue::Count() const {
    CCritSecLock lock(m_csList);
    return m_nCount;
}

bool CBackupQueue::FrontInProgress() const {
    CCritSecLock lock(m_csList);
    return !m_items.empty() && m_items.front().inProgress;
}

void CBackupQueue::ForEachInProgressAtFront(const std::function<bool(const BACKUPITEM&)>& visit) const {
    CCritSecLock lock(m_csList);
    for (const BACKUPITEM& item : m_items) {
        if (!item.inProgress || !visit(item)) return;
    }
}
