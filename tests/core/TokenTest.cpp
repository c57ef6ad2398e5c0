/*
 * Checks how user tokens are read from processes and how a single thread borrows another user's
 * identity and gives it back. A token is read by process id or built by hand, a thread takes it
 * on, and probes such as creating a file in a root-only folder show which identity the kernel
 * applies. Identity is switched on worker threads, so the main thread stays root for the later
 * tests. Tests that need a second user skip themselves without root.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "core/Security.h"
#include "platform/NamedMutex.h"
#include "platform/Token.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

using platform::CUserToken;
using testsupport::RunInChild;
using testsupport::Signal;
using testsupport::TempDir;
using testsupport::WaitForChild;

namespace {

constexpr uid_t kNobody = 65534;
const CUserToken kNobodyToken{kNobody, kNobody, {}};

// Probes the right to create a file by doing it. O_EXCL makes an existing file count as a failure,
// and a successful probe removes its file again. After a failed open nothing else runs, so the
// caller can still read errno.
bool CanCreate(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(path.c_str());
    return true;
}

// The "Groups:" line of the calling thread.
std::string ThreadGroupsLine() {
    // thread-self and not self: the latter shows the main thread, which would hide a change made
    // on a worker.
    std::ifstream in("/proc/thread-self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Groups:", 0) == 0) return line;
    }
    return {};
}

std::vector<gid_t> ProcessGroups() {
    // A size of 0 asks for the number of groups without writing any, which then sizes the vector.
    const int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<size_t>(n > 0 ? n : 0));
    if (n > 0) ::getgroups(n, groups.data());
    return groups;
}

}  // namespace

TEST(ProcessToken, ReadsTheUserOfAProcess) {
    std::optional<CUserToken> token;
    ASSERT_EQ(DuplicateProcessToken(static_cast<uint32_t>(::getpid()), &token), 0);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->uid, ::geteuid());
    EXPECT_EQ(token->gid, ::getegid());
    EXPECT_EQ(token->groups, ProcessGroups());
}

TEST(ProcessToken, BadArgumentsAndEndedProcesses) {
    std::optional<CUserToken> token = CUserToken{};
    EXPECT_EQ(DuplicateProcessToken(0, &token), kErrorInvalidParameter);
    EXPECT_TRUE(token);  // untouched on a refused argument
    EXPECT_EQ(DuplicateProcessToken(static_cast<uint32_t>(::getpid()), nullptr), kErrorInvalidParameter);

    // The child has been waited for, so its id no longer names a process. The lookup gives ESRCH
    // and, unlike a refused argument, empties the token.
    const pid_t child = RunInChild([] { return 0; });
    ASSERT_GT(child, 0);
    ASSERT_EQ(WaitForChild(child), 0);
    EXPECT_EQ(DuplicateProcessToken(static_cast<uint32_t>(child), &token), ESRCH);
    EXPECT_FALSE(token);
}

TEST(ProcessToken, ReadsAnotherUsersProcess) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    // The two signals keep the child alive while its token is read: it reports ready after
    // changing user, then waits for go.
    Signal ready, go;
    const pid_t child = RunInChild([&] {
        const gid_t extra = 4242;
        // The user is changed last, because setting groups and the group id needs the root rights
        // that setuid gives up.
        if (::setgroups(1, &extra) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 1;
        ready.Send();
        go.Receive();
        return 0;
    });
    ASSERT_GT(child, 0);
    ASSERT_EQ(ready.Receive(), '!');
    std::optional<CUserToken> token;
    // Not an ASSERT: leaving here would skip go.Send and the wait for the child.
    EXPECT_EQ(DuplicateProcessToken(static_cast<uint32_t>(child), &token), 0);
    go.Send();
    EXPECT_EQ(WaitForChild(child), 0);
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, (CUserToken{kNobody, kNobody, {4242}}));
}

TEST(Impersonation, ThreadActsAsTheUserUntilItReverts) {
    if (::geteuid() != 0) GTEST_SKIP() << "impersonation needs root";
    TempDir dir;
    const std::string rootOnly = dir / "root-only";
    ASSERT_EQ(::mkdir(rootOnly.c_str(), 0700), 0);
    const std::string mainGroups = ThreadGroupsLine();

    // A group of its own, so that a change leaking to other threads shows.
    const CUserToken borrowed{kNobody, kNobody, {4242}};
    // Hands the turn between the threads: 1 means the worker is impersonating, 2 that the main
    // thread has finished its checks. The plain variables below are written by the worker and read
    // after join, so they need no lock.
    std::atomic<int> step{0};
    bool deniedWhileImpersonating = false, allowedAfterRevert = false;
    std::string groupsWhileImpersonating;
    std::optional<CUserToken> seen;
    std::thread worker([&] {
        const int result = platform::ImpersonateToken(borrowed);
        seen = platform::CurrentImpersonation();
        // The order matters: errno is read straight after the failed open, before another call can
        // change it. EACCES shows that permissions refused the file and not, say, a missing
        // folder.
        deniedWhileImpersonating = result == 0 && !CanCreate(rootOnly + "/a") && errno == EACCES;
        groupsWhileImpersonating = ThreadGroupsLine();
        step = 1;
        while (step != 2) std::this_thread::yield();
        platform::RevertToSelf();
        allowedAfterRevert = CanCreate(rootOnly + "/c") && !platform::CurrentImpersonation();
    });
    while (step != 1) std::this_thread::yield();
    // The other threads of the process keep their own identity meanwhile.
    EXPECT_TRUE(CanCreate(rootOnly + "/b"));
    EXPECT_EQ(ThreadGroupsLine(), mainGroups);
    EXPECT_FALSE(platform::CurrentImpersonation());
    step = 2;
    worker.join();
    EXPECT_TRUE(deniedWhileImpersonating);
    EXPECT_TRUE(allowedAfterRevert);
    EXPECT_EQ(seen, borrowed);
    // The kernel ends each group number in this line with a space.
    EXPECT_EQ(groupsWhileImpersonating, "Groups:\t4242 ");
    EXPECT_EQ(ThreadGroupsLine(), mainGroups);
}

TEST(Impersonation, ThreadStartedWhileImpersonatingInheritsAndCanRevert) {
    if (::geteuid() != 0) GTEST_SKIP() << "impersonation needs root";
    TempDir dir;
    const std::string rootOnly = dir / "root-only";
    ASSERT_EQ(::mkdir(rootOnly.c_str(), 0700), 0);
    std::optional<CUserToken> inherited;
    bool deniedBefore = false, allowedAfter = false;
    std::thread([&] {
        platform::CScopedImpersonation as(kNobodyToken);
        // A new thread starts with the kernel credentials of its creator. The library's own record
        // must follow, or CurrentImpersonation would be empty here and the revert would have
        // nothing to undo.
        std::thread([&] {
            inherited = platform::CurrentImpersonation();
            deniedBefore = !CanCreate(rootOnly + "/a");
            platform::RevertToSelf();
            allowedAfter = CanCreate(rootOnly + "/b") && !platform::CurrentImpersonation();
        }).join();
    }).join();
    EXPECT_EQ(inherited, kNobodyToken);
    EXPECT_TRUE(deniedBefore);
    EXPECT_TRUE(allowedAfter);
}

TEST(Impersonation, ScopesAlwaysRevert) {
    if (::geteuid() != 0) GTEST_SKIP() << "impersonation needs root";
    TempDir dir;
    const std::string rootOnly = dir / "root-only";
    ASSERT_EQ(::mkdir(rootOnly.c_str(), 0700), 0);
    std::thread([&] {
        {
            platform::CScopedImpersonation as(kNobodyToken);
            EXPECT_EQ(as.Result(), 0);
            EXPECT_FALSE(CanCreate(rootOnly + "/a"));
            {
                // Nested scopes restore what they found: leaving this one brings back the borrowed
                // user, not root, as the refused "/c" below shows.
                platform::CScopedSelfIdentity self;  // the engine's own files
                EXPECT_TRUE(CanCreate(rootOnly + "/b"));
            }
            EXPECT_FALSE(CanCreate(rootOnly + "/c"));
            EXPECT_EQ(platform::CurrentImpersonation(), kNobodyToken);
        }
        EXPECT_FALSE(platform::CurrentImpersonation());
        EXPECT_TRUE(CanCreate(rootOnly + "/d"));
    }).join();
}

TEST(Impersonation, OwnUserIsANoOp) {
    std::optional<CUserToken> self;
    ASSERT_EQ(DuplicateProcessToken(static_cast<uint32_t>(::getpid()), &self), 0);
    // A result of 0 does not prove that the identity changed. Borrowing one's own user succeeds
    // without recording an impersonation, so CurrentImpersonation is the call to ask.
    EXPECT_EQ(platform::ImpersonateToken(*self), 0);
    EXPECT_FALSE(platform::CurrentImpersonation());
    if (::geteuid() != 0) {
        // Without root nothing can be borrowed: the thread stays itself.
        EXPECT_EQ(platform::ImpersonateToken(kNobodyToken), 0);
        EXPECT_FALSE(platform::CurrentImpersonation());
    }
}

TEST(Impersonation, ImpersonatingThreadStillTakesGlobalMutexes) {
    if (::geteuid() != 0) GTEST_SKIP() << "impersonation needs root";
    TempDir dir;
    const std::string locks = dir / "locks";
    ASSERT_EQ(::mkdir(locks.c_str(), 0700), 0);  // a folder the borrowed user cannot enter
    // The folders are a setting of the whole process, so they are put back below before the
    // expectation and before the temporary folder goes away.
    platform::SetNamedMutexFoldersForTesting(locks, locks);
    bool owned = false;
    std::thread([&] {
        platform::CScopedImpersonation as(kNobodyToken);
        // Taking the lock needs a file in the 0700 folder, which works only if the mutex code
        // steps back to the process's own identity for it.
        CGlobalMutexLock lock("Global\\Test.Impersonated");
        owned = lock.IsOwned();
    }).join();
    platform::SetNamedMutexFoldersForTesting("", "");
    EXPECT_TRUE(owned);
}
