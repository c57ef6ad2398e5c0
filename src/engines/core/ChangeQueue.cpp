#include "engines/core/ChangeQueue.h"

#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace {

// The merge rule of two successive changes of one path.
enum class Step { kMergeAndMove, kMove, kStop };

Step MergeStep(int32_t current, int32_t next) {
    switch (current) {
    case eFCTNew:
        return next == eFCTChanged ? Step::kMergeAndMove : Step::kMove;
    case eFCTChanged:
        if (next == eFCTNew || next == eFCTChanged) return Step::kMergeAndMove;
        if (next == eFCTRenamed) return Step::kStop;
        return Step::kMove;
    case eFCTDeleted:
    case eFCTRenamed:
        return Step::kStop;
    default:
        return Step::kMove;
    }
}

}  // namespace

CChangeQueue::CChangeQueue(QueueTiming timing) : m_timing(std::move(timing)) {}

void CChangeQueue::Coalesce(std::vector<CHANGEITEM>& changes) {
    std::vector<CHANGEITEM> out;
    out.reserve(changes.size());
    // The place in out of each path's latest change.
    std::unordered_map<std::string, size_t> latest;
    for (CHANGEITEM& change : changes) {
        const auto found = latest.find(change.path);
        if (found != latest.end() &&
            MergeStep(out[found->second].changeType, change.changeType) == Step::kMergeAndMove) {
            out[found->second] = std::move(change);
            continue;
        }
        latest[change.path] = out.size();
        out.push_back(std::move(change));
    }
    changes = std::move(out);
}

bool CChangeQueue::AddChanges(const std::vector<CHANGEITEM>& changes) {
    m_cs.Enter();
    if (!m_bClosed && m_nCount > kHighMark) {
        while (!m_bClosed && m_nCount > kLowMark) {
            m_cs.Leave();
            m_timing.sleep(kWaitStepMs);
            m_cs.Enter();
        }
    }
    if (m_bClosed) {
        m_cs.Leave();
        return false;
    }
    for (const CHANGEITEM& change : changes) {
        m_changes.push_back(change);
        ++m_nCount;
    }
    m_cs.Leave();
    return true;
}

bool CChangeQueue::GetNextChange(CHANGEITEM*& out) {
    out = nullptr;
    CCritSecLock lock(m_cs);
    std::set<std::string> picked;
    for (;;) {
        std::vector<CHANGEITEM*> group;
        for (auto it = m_changes.begin(); it != m_changes.end();) {
            if (it->merged) {
                it = m_changes.erase(it);
                --m_nCount;
                continue;
            }
            if (!it->taken) {
                if (group.empty()) {
                    if (!picked.count(it->path)) group.push_back(&*it);
                } else if (it->path == group.front()->path) {
                    group.push_back(&*it);
                }
            }
            ++it;
        }
        if (group.empty()) return false;
        picked.insert(group.front()->path);

        CHANGEITEM* current = group.front();
        for (size_t i = 1; i < group.size(); ++i) {
            const Step step = MergeStep(current->changeType, group[i]->changeType);
            if (step == Step::kStop) break;
            if (step == Step::kMergeAndMove) current->merged = true;
            current = group[i];
        }
        if (current->notBefore && current->notBeforeTick > m_timing.tick()) continue;
        current->taken = true;
        out = current;
        return true;
    }
}

bool CChangeQueue::ScheduleRetry(CHANGEITEM* change) {
    CCritSecLock lock(m_cs);
    if (!Listed(change) || change->lastError == 0) return false;
    const bool small = change->smallFile;
    uint32_t delay = 0;
    if (change->lastError == kChangeErrorSharingViolation) {
        delay = 1000;
    } else if (change->lastError == kChangeErrorNetwork) {
        delay = 60000;
    } else {
        const int32_t n = change->retryCount;
        if (n == 0) {
            delay = small ? 60000 : 300000;
        } else if (n >= 2 && n <= 4) {
            delay = small ? 900000 : 3600000;
        } else {
            delay = small ? 300000 : 900000;
        }
        ++change->retryCount;
        change->lastError = 0;
    }
    change->notBeforeTick = m_timing.tick() + delay;
    change->notBefore = true;
    change->taken = false;
    return true;
}

bool CChangeQueue::Remove(const CHANGEITEM* change) {
    CCritSecLock lock(m_cs);
    for (auto it = m_changes.begin(); it != m_changes.end(); ++it) {
        if (&*it != change) continue;
        m_changes.erase(it);
        --m_nCount;
        return true;
    }
    return false;
}

void CChangeQueue::Close() {
    CCritSecLock lock(m_cs);
    m_bClosed = true;
}

int32_t CChangeQueue::Count() const {
    CCritSecLock lock(m_cs);
    return m_nCount;
}

bool CChangeQueue::Listed(const CHANGEITEM* change) const {
    for (const CHANGEITEM& c : m_changes)
        if (&c == change) return true;
    return false;
}
