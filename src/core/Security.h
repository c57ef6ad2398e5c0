// The small security helpers the engine shares: the named mutex every
// account can wait on, the borrowing of another process's identity, the
// old-system test and the removal of a current-user registry value.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/NamedMutex.h"
#include "platform/Token.h"

// The system's "invalid parameter" code.
constexpr int kErrorInvalidParameter = 87;

// Creates the named mutex open to every account, or opens the existing one
// of that name (not owned either way); null when the system refused.
std::unique_ptr<platform::CNamedMutex> CreateGlobalMutex(std::string_view name);

// The way every user takes a global mutex: create it, else open it by
// name; wait without a time limit; release and close at the end of the
// scope. When no handle can be had the guarded work goes on without it.
class CGlobalMutexLock {
public:
    explicit CGlobalMutexLock(std::string_view name);
    ~CGlobalMutexLock();
    CGlobalMutexLock(const CGlobalMutexLock&) = delete;
    CGlobalMutexLock& operator=(const CGlobalMutexLock&) = delete;

    bool IsOwned() const { return m_owned; }

private:
    std::unique_ptr<platform::CNamedMutex> m_mutex;
    bool m_owned = false;
};

// The identity of a process, to be impersonated by the caller. 87 when the
// process id is 0 or token is null; otherwise 0, or an errno value (ESRCH
// for a process that has ended). *token is reset first and set only on
// success.
int DuplicateProcessToken(uint32_t processId, std::optional<platform::CUserToken>* token);

// This system is never the old one that cannot make snapshots.
inline bool IsWindowsXP() { return false; }

// Removes a value from a key of the current user's hive. A missing key or
// value counts as removed.
bool DeleteRegistryValue(std::string_view subKey, std::string_view valueName);
