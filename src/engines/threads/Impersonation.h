// Borrowing the identity of the user of a process for the calling thread.
#pragma once

#include <sys/types.h>

#include <optional>

#include "platform/Token.h"

// The system's "not found" code: no identity could be had from the process.
constexpr int kErrorNotFound = 1168;

// The identity of a process, for threads to impersonate later. 87 (invalid
// parameter) for process 0 or a null out pointer, without looking; else 0,
// or the errno value of the failed read (ESRCH for a process that has
// ended). *token is reset first and set only on success.
int GetProcessUserToken(pid_t pid, std::optional<platform::CUserToken>* token);

// Makes the calling thread work as the user of the process ("Impersonating
// PID ..." in the log). 0 on success, else an error code (kErrorNotFound
// when the process's identity cannot be read), logged. It never reverts the
// thread: the caller does (platform::RevertToSelf).
int ImpersonateProcessUser(pid_t pid);

// The same with a token read before (pid only names it in the log): a
// process that has ended or whose id was reused is never read again.
// kErrorNotFound when there is no token.
int ImpersonateUserToken(const std::optional<platform::CUserToken>& token, pid_t pid);
