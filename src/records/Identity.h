// Short identifiers of the computer and of the user, the two small XML
// documents that name them beside a cloud backup, and the finding of the
// desktop user's process whose identity the engine borrows.
//
// A user's identity text is the Unix-user form "S-1-22-1-<uid>" (the form a
// security identifier of a Unix user takes). The desktop user's process is a
// process of a login session listed in the login records (utmp), run by that
// session's user; "first" means lowest process id. Every routine is
// stateless and safe on any thread; texts are UTF-8.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

// Where the process finders read: the process table and the login records.
// The login records path defaults to the file named by QUILLMERE_UTMP, else
// the system's; tests also pass a fake process table.
struct IdentityRoots {
    std::string proc = "/proc";
    std::string utmp;  // empty: the default above
};

// The id of the computer: the serial of the volume that holds the system
// folder in upper-case hexadecimal without leading zeros. A system folder
// on a file system without a disk (overlay, tmpfs, network) gives its file
// system id instead. Empty when the folder is not absolute or neither can be
// read.
std::string GetDeviceId();

// The computer's short name: the host name up to its first ".", at most 15
// characters; empty when it cannot be read.
std::string GetDeviceFriendlyName();
// The same rule applied to a host name.
std::string ShortComputerName(std::string_view hostName);

// "S-1-22-1-<uid>".
std::string UserSidText(uid_t uid);
// The user id of an identity text: the first 8 characters of the upper-case
// hexadecimal SHA-1 digest of the text's UTF-16LE bytes; empty for an empty
// or invalid text.
std::string ComputeUserId(std::string_view sidText);
// The user id of the user that owns the current process (its effective user,
// not an identity the thread borrows).
std::string GetCurrentUserId();
// The user id of the user of a process; empty on any failure.
std::string GetProcessUserId(pid_t pid, const IdentityRoots& roots = {});

// The identity text of a process's (effective) user; empty on any failure.
std::string GetProcessUserSid(pid_t pid, const IdentityRoots& roots = {});

// The first session process of a user given by identity text (compared
// ignoring case); 0 when none.
pid_t FindExplorerPidForUser(std::string_view sidText, const IdentityRoots& roots = {});
// The first session process of the user of the first login session whose
// process still runs; 0 when none.
pid_t FindActiveSessionExplorerPid(const IdentityRoots& roots = {});

// The "DeviceInfo.xml" and "UserInfo.xml" texts (UTF-8 with the XML
// declaration, no indentation); empty for an empty or invalid name or when
// a step fails.
std::string BuildDeviceInfoXml(std::string_view deviceName);
std::string BuildUserInfoXml(std::string_view userName);
