/*
 * Reads the identity of a process from /proc and lends such an identity to the calling thread for
 * file access. ImpersonateToken changes the thread's filesystem ids and supplementary groups and
 * leaves the effective uid at root, which is what lets RevertToSelf restore them later. The state
 * is held in the kernel's credentials of each thread, so a thread has to revert for itself.
 * kProcessGroups, saved at load, is the list that reverting restores and that CurrentImpersonation
 * compares with. The passwd lookups at the end are independent of this.
 */
#include "platform/Token.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace platform {
namespace {

// The C library's setgroups changes every thread of the process; the
// system call itself changes only the caller's credentials.
int ThreadSetGroups(const std::vector<gid_t>& groups) {
    // A count of 0 with a null list removes all supplementary groups.
    const long r = ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data());
    return r == 0 ? 0 : errno;
}

// Neither call reports failure, so success is established by reading both ids back.
bool SetFsIds(uid_t uid, gid_t gid) {
    ::setfsgid(gid);
    ::setfsuid(uid);
    // Both calls answer the previous value; an invalid id asks without changing.
    return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == gid &&
           static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid;
}

std::vector<gid_t> ThreadGroups() {
    // A size of 0 asks for the count alone. If the second call does not return that same count,
    // the list is emptied.
    const int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0 && ::getgroups(n, groups.data()) != n) groups.clear();
    return groups;
}

// The supplementary groups of the process, taken at load before any
// thread can have changed its own.
const std::vector<gid_t> kProcessGroups = ThreadGroups();

// Reads to the end instead of asking for the size, which /proc files report as 0. Reading stops
// once the text exceeds 1 MiB, and the result is still true.
bool ReadSmallFile(const std::string& path, std::string& out, int& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    out.clear();
    char buf[4096];
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            error = errno;
            ::close(fd);
            return false;
        }
        if (r == 0) break;
        out.append(buf, static_cast<size_t>(r));
        if (out.size() > (1u << 20)) break;
    }
    ::close(fd);
    return true;
}

// The second number of a "Uid:" or "Gid:" line is the effective id.
bool ParseIdLine(const std::string& rest, unsigned long& effective) {
    // Extraction skips the tabs between the fields: "1000 0 0 0" gives 0 as the effective id.
    std::istringstream in(rest);
    unsigned long real = 0;
    return static_cast<bool>(in >> real >> effective);
}

}  // namespace

// Returns 0 or an errno value; out is written on success alone.
int ReadProcessToken(pid_t pid, CUserToken& out) {
    if (pid <= 0) return EINVAL;
    std::string text;
    int error = 0;
    if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/status", text, error)) {
        // A missing status file means there is no such process.
        return error == ENOENT ? ESRCH : error;
    }
    CUserToken token;
    bool haveUid = false, haveGid = false, haveGroups = false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        const std::string rest = line.substr(colon + 1);
        unsigned long id = 0;
        if (key == "Uid" && ParseIdLine(rest, id)) {
            token.uid = static_cast<uid_t>(id);
            haveUid = true;
        } else if (key == "Gid" && ParseIdLine(rest, id)) {
            token.gid = static_cast<gid_t>(id);
            haveGid = true;
        } else if (key == "Groups") {
            std::istringstream in(rest);
            while (in >> id) token.groups.push_back(static_cast<gid_t>(id));
            // Set even when the line lists no groups, since a process may have none; a missing
            // line is an error.
            haveGroups = true;
        }
    }
    // A partial identity is refused, so a default id in the token cannot pass for one that was
    // read.
    if (!haveUid || !haveGid || !haveGroups) return EIO;
    out = std::move(token);
    return 0;
}

// Returns 0 or an errno value. Without an effective uid of root nothing is switched and the result
// is 0. After a failure RevertToSelf is called, so that a half-made switch is not left in place.
int ImpersonateToken(const CUserToken& token) {
    if (::geteuid() != 0) return 0;
    // The process's own ids mean no impersonation: the thread goes back to the process's groups,
    // and the token's group list is not used.
    if (token.uid == ::geteuid() && token.gid == ::getegid()) {
        RevertToSelf();
        return 0;
    }
    if (const int e = ThreadSetGroups(token.groups)) {
        RevertToSelf();
        return e;
    }
    if (!SetFsIds(token.uid, token.gid)) {
        // The groups, and perhaps one of the two ids, have already changed here.
        RevertToSelf();
        return EPERM;
    }
    return 0;
}

void RevertToSelf() {
    if (::geteuid() != 0) return;
    SetFsIds(::geteuid(), ::getegid());
    // The comparison saves the system call when the groups were not changed.
    if (ThreadGroups() != kProcessGroups) ThreadSetGroups(kProcessGroups);
}

// Read from the thread's credentials rather than remembered: a thread
// started by an impersonating thread inherits its identity.
std::optional<CUserToken> CurrentImpersonation() {
    if (::geteuid() != 0) return std::nullopt;
    // An invalid id changes nothing and returns the current one, which makes this a plain query.
    const uid_t uid = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
    const gid_t gid = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
    std::vector<gid_t> groups = ThreadGroups();
    // Groups count as well: a thread with the process's ids but another group list is reported as
    // impersonating.
    if (uid == ::geteuid() && gid == ::getegid() && groups == kProcessGroups) return std::nullopt;
    return CUserToken{uid, gid, std::move(groups)};
}

// False when the lookup fails or the uid has no account. Either output may be null when it is not
// wanted.
bool LookUpUser(uid_t uid, std::string* name, std::string* home) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may answer -1 for no fixed limit; 16384 is then the starting size.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* res = nullptr;
    for (;;) {
        const int e = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
        // The buffer was too small for the entry: it is doubled and the lookup repeated, until it
        // has reached 1 MiB.
        if (e == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // A missing account is not an error to getpwuid_r: it returns 0 and leaves res null.
        if (e != 0 || !res) return false;
        if (name) *name = res->pw_name ? res->pw_name : "";
        // Trailing slashes are removed, so "/home/x/" becomes "/home/x", while a lone "/" stays.
        if (home) {
            *home = res->pw_dir ? res->pw_dir : "";
            while (home->size() > 1 && home->back() == '/') home->pop_back();
        }
        return true;
    }
}

// Empty when the lookup fails, and also when the account's entry has an empty home field.
std::string HomeFolderOfUser(uid_t uid) {
    std::string home;
    return LookUpUser(uid, nullptr, &home) ? home : std::string();
}

}  // namespace platform
