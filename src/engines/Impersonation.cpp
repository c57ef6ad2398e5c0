#include "engines/Impersonation.h"

#include <optional>

#include "core/Log.h"
#include "core/Security.h"
#include "platform/Token.h"

int ImpersonateProcessUser(pid_t pid) {
    std::optional<platform::CUserToken> token;
    int error = kErrorNotFound;
    if (pid > 0 && DuplicateProcessToken(static_cast<uint32_t>(pid), &token) == 0 && token) {
        error = platform::ImpersonateToken(*token);
    }
    if (error == 0) {
        LogMessage(eLogInfo, "Impersonating PID %lu %s", static_cast<unsigned long>(pid), "");
        return 0;
    }
    LogMessage(eLogError, "Failed impersonating PID, err=%d", error);
    return error;
}
