// What the export bodies share: result strings for the host and the
// borrowed identity of a user's process.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

// 0 and *out = a copy of text for the host; 27 with a log line when it
// cannot be allocated (*out untouched).
int GiveResultString(std::u16string_view text, char16_t** out);

// The id or path an export was given, as the store takes it; text that is
// not valid UTF-16 (or null) gives an empty text.
std::string NarrowArgument(const char16_t* text);
inline bool IsEmptyArgument(const char16_t* text) { return !text || !*text; }

// The session process of the user the identity text names; without one, a
// library that runs as that user itself stands for it (a backup or restore
// needs no desktop login). 0 when neither.
pid_t UserProcessForSid(const std::string& sidText);

// The calling thread borrows the identity of process pid for the scope (a
// failed borrowing, or pid 0, leaves it under the library's own) and is
// always back under its own identity when the scope ends.
class CBorrowedIdentity {
public:
    explicit CBorrowedIdentity(pid_t pid);
    ~CBorrowedIdentity();
    CBorrowedIdentity(const CBorrowedIdentity&) = delete;
    CBorrowedIdentity& operator=(const CBorrowedIdentity&) = delete;

    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid;
};
