#include "engines/threads/Impersonation.h"

#include "core/Log.h"
#include "core/Security.h"

int GetProcessUserToken(pid_t pid, std::optional<platform::CUserToken>* token) {
    if (pid <= 0 || !token) {
        if (token) token->reset();
        return kErrorInvalidParameter;
    }
    return DuplicateProcessToken(static_cast<uint32_t>(pid), token);
}

int ImpersonateUserToken(const std::optional<platform::CUserToken>& token, pid_t pid) {
    const int error = token ? platform::ImpersonateToken(*token) : kErrorNotFound;
    if (error == 0) {
        LogMessage(eLogInfo, "Impersonating PID %lu %s", static_cast<unsigned long>(pid), "");
        return 0;
    }
    LogMessage(eLogError, "Failed impersonating PID, err=%d", error);
    return error;
}

int ImpersonateProcessUser(pid_t pid) {
    std::optional<platform::CUserToken> token;
    GetProcessUserToken(pid, &token);
    return ImpersonateUserToken(token, pid);
}
