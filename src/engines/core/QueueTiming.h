// The clock and the sleep the queues and containers wait with; tests put
// their own in so that no wait depends on real time.
#pragma once

#include <cstdint>
#include <functional>

struct QueueTiming {
    // Milliseconds of a monotonic clock.
    std::function<uint64_t()> tick;
    // Sleeps the calling thread, never holding a queue lock.
    std::function<void(uint32_t ms)> sleep;
    // Whether a queue may end a wait before the sleep would: the system's
    // may; a test's sleep stands for what others do meanwhile, so it is
    // always called.
    bool wakeable = false;

    // The system's clock and sleep.
    static QueueTiming System();
};
