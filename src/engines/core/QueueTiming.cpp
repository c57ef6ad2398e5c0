#include "engines/core/QueueTiming.h"

#include <chrono>
#include <thread>

#include "platform/Time.h"

QueueTiming QueueTiming::System() {
    return {[] { return static_cast<uint64_t>(platform::TickMs()); },
            [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }, true};
}
