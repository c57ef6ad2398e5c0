// Helpers for tests that drive wx windows on the test program's main thread.
#pragma once

#include <chrono>
#include <functional>

namespace restoretool::testing {

// Runs posted calls, window events and idle work until `done` holds or the
// time limit passes; true when `done` held. The limit is generous: a busy
// machine and its window manager may take seconds to pass an event on.
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::milliseconds(30000));
// Runs what is pending until nothing is left (for at most 5 s).
void PumpUntilIdle();

}  // namespace restoretool::testing
