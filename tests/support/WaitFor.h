// Polls a condition until it holds, for at most a minute; true once it holds.
// The bound is only a safety net for an event that never comes: a run under
// ThreadSanitizer on a loaded machine can take longer than ten seconds, and
// no caller waits to see a condition stay false.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

inline bool WaitFor(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

}  // namespace testsupport
