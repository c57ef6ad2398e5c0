// Holds a run's idle processing threads back until the feeding has queued a
// first batch of work or has ended. A small run is so worked after its
// feeding, when its progress can be told, and a large one while it feeds on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engines/core/BackupQueue.h"
#include "platform/Event.h"

class CWorkGate {
public:
    // The first batch: enough to keep every thread busy while the feeding
    // goes on, well below the queue's high mark, where the feeding waits
    // for room.
    static constexpr int32_t kFirstBatchItems = CBackupQueue::kLowMark;
    static constexpr int64_t kFirstBatchBytes = int64_t{256} << 20;
    // The longest an idle thread waits before it looks again by itself.
    static constexpr uint32_t kIdleWaitMs = 1000;

    // Counts an item of size bytes the feeding has just queued (feeding
    // thread only); opens once the queue holds a first batch.
    void Queued(const CBackupQueue& queue, int64_t size);
    // The feeding has ended, however, or the run stops.
    void Open();
    bool IsOpen() const;
    // For an idle thread: true when open; else waits for it to open, at
    // most kIdleWaitMs, and answers false, so the thread looks at the run
    // again first.
    bool PassOrWait();
    // For tests that must know every thread is held.
    size_t BlockedWaiters() const;

private:
    platform::CEvent m_open{true, false};
    int64_t m_i64QueuedBytes = 0;
};
