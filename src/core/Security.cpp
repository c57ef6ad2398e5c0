#include "core/Security.h"

#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "core/Log.h"
#include "core/RegistryStore.h"

namespace {

// A refused lock folder or lock file stays refused until someone mends it:
// said once per name, not at every take.
void LogUnguardedOnce(std::string_view name, int error) {
    static std::mutex m;
    static std::set<std::string, std::less<>> logged;
    {
        std::lock_guard<std::mutex> lock(m);
        if (!logged.emplace(name).second) return;
    }
    const std::string path = platform::NamedMutexLockPath(name);
    LogMessage(eLogWarning, "The lock file %s cannot be used (%s); the work it guards goes on without it",
               path.empty() ? std::string(name).c_str() : path.c_str(), std::strerror(error));
}

}  // namespace

std::unique_ptr<platform::CNamedMutex> CreateGlobalMutex(std::string_view name) {
    return platform::CNamedMutex::Create(name, true);
}

CGlobalMutexLock::CGlobalMutexLock(std::string_view name) {
    int error = 0;
    m_mutex = platform::CNamedMutex::Create(name, true, nullptr, &error);
    if (!m_mutex) m_mutex = platform::CNamedMutex::Open(name);
    if (m_mutex) m_owned = m_mutex->Wait() == platform::MutexWait::kOwned;
    else LogUnguardedOnce(name, error);
}

CGlobalMutexLock::~CGlobalMutexLock() {
    if (m_owned) m_mutex->Release();
}

int DuplicateProcessToken(uint32_t processId, std::optional<platform::CUserToken>* token) {
    if (processId == 0 || !token) return kErrorInvalidParameter;
    token->reset();
    platform::CUserToken found;
    const int error = platform::ReadProcessToken(static_cast<pid_t>(processId), found);
    if (error == 0) *token = std::move(found);
    return error;
}

bool DeleteRegistryValue(std::string_view subKey, std::string_view valueName) {
    return OpenRegistryHive(eRegistryHive::CurrentUser).DeleteValue(subKey, valueName) != RegResult::kFailed;
}
