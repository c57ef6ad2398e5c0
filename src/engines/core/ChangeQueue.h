// The pending file-system changes of a continuous run. The continuous loop
// adds them; the processing threads take the next due change of a path,
// with earlier changes of the same path merged away, and settle it when
// its work item ended: removed, or retried after a delay.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "engines/core/ChangeItem.h"
#include "engines/core/QueueTiming.h"
#include "platform/CritSec.h"

class CChangeQueue {
public:
    static constexpr int32_t kHighMark = 3000;
    static constexpr int32_t kLowMark = 1000;
    static constexpr uint32_t kWaitStepMs = 100;

    explicit CChangeQueue(QueueTiming timing = QueueTiming::System());
    CChangeQueue(const CChangeQueue&) = delete;
    CChangeQueue& operator=(const CChangeQueue&) = delete;

    // Merges the changes of one path in a batch as GetNextChange would merge
    // them in the queue (a later change of a path taking the place of the
    // earlier one it supersedes), keeping the order of the others.
    static void Coalesce(std::vector<CHANGEITEM>& changes);
    // Appends copies in order, after waiting while more than 3000 are queued
    // (until 1000 or fewer remain). False when the queue is or gets closed.
    bool AddChanges(const std::vector<CHANGEITEM>& changes);
    // Hands out the next due change, marked taken; owned by the queue until
    // Remove. False when none is due.
    bool GetNextChange(CHANGEITEM*& change);
    // After a failed attempt: not handed out again before a delay chosen by
    // the last error and the retry count. False (nothing changed) when the
    // change is not listed or has no last error.
    bool ScheduleRetry(CHANGEITEM* change);
    // Unlinks and frees the change; false when it is not listed.
    bool Remove(const CHANGEITEM* change);

    // Ends waiting adds (false) and refuses new ones; set when the engine stops.
    void Close();
    int32_t Count() const;
    CCritSec& Lock() const { return m_cs; }

private:
    bool Listed(const CHANGEITEM* change) const;  // requires m_cs held

    // Guards m_changes (with the fields of changes handed out), the count and
    // m_bClosed; a leaf, left while an add waits for room.
    mutable CCritSec m_cs;
    std::list<CHANGEITEM> m_changes;
    int32_t m_nCount = 0;
    bool m_bClosed = false;
    QueueTiming m_timing;
};
