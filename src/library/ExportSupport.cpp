#include "library/ExportSupport.h"

#include <unistd.h>

#include <optional>

#include "core/Log.h"
#include "core/Security.h"
#include "core/Utils.h"
#include "library/BackupServer.h"
#include "platform/Token.h"
#include "records/Identity.h"

int GiveResultString(std::u16string_view text, char16_t** out) {
    char16_t* copy = AllocResultString(text);
    if (!copy) {
        LogMessage(eLogError, "Error: Failed to alloc %d chars.", static_cast<int>(text.size() + 1));
        return eSdkOutOfMemory;
    }
    *out = copy;
    return eSdkOk;
}

std::string NarrowArgument(const char16_t* text) {
    return text ? UnicodeToANSI(std::u16string_view(text)) : std::string();
}

pid_t UserProcessForSid(const std::string& sidText) {
    const pid_t pid = FindExplorerPidForUser(sidText);
    if (pid == 0 && sidText == UserSidText(::geteuid())) return ::getpid();
    return pid;
}

CBorrowedIdentity::CBorrowedIdentity(pid_t pid) : m_pid(pid) {
    std::optional<platform::CUserToken> token;
    if (m_pid > 0 && DuplicateProcessToken(static_cast<uint32_t>(m_pid), &token) == 0 && token) {
        platform::ImpersonateToken(*token);
    }
}

CBorrowedIdentity::~CBorrowedIdentity() { platform::RevertToSelf(); }
