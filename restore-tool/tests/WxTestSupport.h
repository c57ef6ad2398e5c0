// Helpers for tests that drive wx windows on the test program's main thread.
#pragma once

#include <chrono>
#include <functional>

namespace restoretool::testing {

// Runs posted calls, window events and idle work until `done` holds or the
// time limit passes; true when `done` held.
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
// Runs what is pending until nothing is left (within the same limit).
void PumpUntilIdle();

}  // namespace restoretool::testing
