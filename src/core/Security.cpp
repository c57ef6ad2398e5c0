#include "core/Security.h"

#include "core/RegistryStore.h"

std::unique_ptr<platform::CNamedMutex> CreateGlobalMutex(std::string_view name) {
    return platform::CNamedMutex::Create(name, true);
}

CGlobalMutexLock::CGlobalMutexLock(std::string_view name) {
    m_mutex = CreateGlobalMutex(name);
    if (!m_mutex) m_mutex = platform::CNamedMutex::Open(name);
    if (m_mutex) m_owned = m_mutex->Wait() == platform::MutexWait::kOwned;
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
