// Opening an address in the user's browser: xdg-open started directly (no
// shell), the address its one argument.
#pragma once

#include <functional>
#include <string>

namespace platform {

// Starts the opener for an "https://" address and returns without waiting
// for it; false for any other address or when the opener cannot start.
bool OpenUrlInBrowser(const std::string& url);

// Test hook: replaces the opener (an empty function restores xdg-open).
void SetUrlOpenerForTesting(std::function<bool(const std::string&)> opener);

}  // namespace platform
