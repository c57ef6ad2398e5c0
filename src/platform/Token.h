// Process identities and per-thread impersonation: the stand-in for access
// tokens. A token is the user, group and supplementary groups of a process;
// a thread impersonates it by switching its own file-system identity
// (setfsuid/setfsgid and the raw setgroups call, which unlike the C
// library's wrapper changes only the calling thread). Other threads of the
// process keep their identity, but a thread started by an impersonating
// thread inherits the borrowed identity: such a thread that is to work as
// the engine calls RevertToSelf first.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct CUserToken {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups

    bool operator==(const CUserToken&) const = default;
};

// The effective user, group and supplementary groups of a process, read
// from /proc/<pid>/status. 0 on success, else an errno value (ESRCH when
// the process does not exist); out is set only on success.
int ReadProcessToken(pid_t pid, CUserToken& out);

// The calling thread acts for file access as the token's user until
// RevertToSelf. 0 on success, else an errno value with the thread left
// under its own identity. Nothing happens (0) when the process is not
// root or the token's user is the process's own.
int ImpersonateToken(const CUserToken& token);
// Back to the process's own identity; harmless when not impersonating.
void RevertToSelf();
// The identity the calling thread borrows, if any.
std::optional<CUserToken> CurrentImpersonation();

// Impersonates for one scope and always reverts.
class CScopedImpersonation {
public:
    explicit CScopedImpersonation(const CUserToken& token) : m_result(ImpersonateToken(token)) {}
    ~CScopedImpersonation() { RevertToSelf(); }
    CScopedImpersonation(const CScopedImpersonation&) = delete;
    CScopedImpersonation& operator=(const CScopedImpersonation&) = delete;
    int Result() const { return m_result; }

private:
    int m_result;
};

// Suspends the calling thread's impersonation for one scope (work on the
// engine's own files) and takes it up again afterwards.
class CScopedSelfIdentity {
public:
    CScopedSelfIdentity() : m_saved(CurrentImpersonation()) {
        if (m_saved) RevertToSelf();
    }
    ~CScopedSelfIdentity() {
        if (m_saved) ImpersonateToken(*m_saved);
    }
    CScopedSelfIdentity(const CScopedSelfIdentity&) = delete;
    CScopedSelfIdentity& operator=(const CScopedSelfIdentity&) = delete;

private:
    std::optional<CUserToken> m_saved;
};

// The home folder of a user from the password database; empty when unknown.
// The user database entry of a uid: its name and home folder (without a
// trailing "/"); false when there is none.
bool LookUpUser(uid_t uid, std::string* name, std::string* home);
std::string HomeFolderOfUser(uid_t uid);

}  // namespace platform
