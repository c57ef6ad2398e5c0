#include "engines/core/BackupQueue.h"

#include <utility>

CBackupQueue::CBackupQueue(QueueTiming timing) : m_timing(std::move(timing)) {}

bool CBackupQueue::AddItem(const BACKUPITEM& item, bool waitForRoom) {
    m_csList.Enter();
    if (m_bClosed) {
        m_csList.Leave();
        return false;
    }
    if (waitForRoom && m_nCount > kHighMark) {
        while (m_nCount > kLowMark) {
            m_csList.Leave();
            m_timing.sleep(kWaitStepMs);
            m_csList.Enter();
            if (m_bClosed) {
                m_csList.Leave();
                return false;
            }
        }
    }
    const bool front =
        !item.fromChange && (item.action == eActionRemoveDirectory || item.action == eActionRemoveFile);
    BACKUPITEM copy = item;
    copy.inProgress = false;
    if (front) {
        m_items.push_front(std::move(copy));
        Index(m_items.front());
    } else {
        m_items.push_back(std::move(copy));
        Index(m_items.back());
    }
    ++m_nCount;
    m_csList.Leave();
    Wake();
    return true;
}

bool CBackupQueue::GetNextItem(BACKUPITEM*& item) {
    item = nullptr;
    CCritSecLock lock(m_csList);
    if (m_bClosed || m_items.empty()) return false;
    for (BACKUPITEM& candidate : m_items) {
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
    auto it = m_items.begin();
    while (&*it != first) ++it;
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
    for (BACKUPITEM& listed : m_items) {
        if (&listed != item) continue;
        if (listed.inProgress) {
            listed.inProgress = false;
            Index(listed);
        }
        Wake();
        return true;
    }
    return false;
}

bool CBackupQueue::RemoveItem(const BACKUPITEM* item) {
    CCritSecLock lock(m_csList);
    for (auto it = m_items.begin(); it != m_items.end(); ++it) {
        if (&*it != item) continue;
        Unindex(*it);
        m_items.erase(it);
        --m_nCount;
        Wake();
        return true;
    }
    return false;
}

int32_t CBackupQueue::RemoveItemsOfVolume(const std::string& mountPoint, const std::vector<MOUNTENTRY>& mounts) {
    CCritSecLock bulk(m_csBulk);
    CCritSecLock lock(m_csList);
    int32_t dropped = 0;
    for (auto it = m_items.begin(); it != m_items.end();) {
        if (!it->inProgress && !mountPoint.empty() && MountOfPath(mounts, it->localPath) == mountPoint) {
            Unindex(*it);
            it = m_items.erase(it);
            --m_nCount;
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
    }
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
