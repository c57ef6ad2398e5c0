// Borrowing the identity of the user of a process for the calling thread.
#pragma once

#include <sys/types.h>

// The system's "not found" code: no identity could be had from the process.
constexpr int kErrorNotFound = 1168;

// Makes the calling thread work as the user of the process ("Impersonating
// PID ..." in the log). 0 on success, else an error code (kErrorNotFound
// when the process's identity cannot be read), logged. It never reverts the
// thread: the caller does (platform::RevertToSelf).
int ImpersonateProcessUser(pid_t pid);
