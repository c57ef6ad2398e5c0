/*
 * Checks that a thread can open files with the rights of another process's user. A child process
 * drops to an unprivileged user, the context takes that user from the child's process id, and
 * worker threads call VssImpersonate and then try one file closed to that user and one open to it.
 * Identity belongs to the thread, so the test's own thread stays root. A second test covers
 * contexts that have no token.
 */
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "engines/EngineTestSupport.h"
#include "engines/snapshot/SnapshotFunctions.h"
#include "platform/Token.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

using testsupport::RunInChild;
using testsupport::Signal;
using testsupport::TempDir;
using testsupport::WaitForChild;
using testsupport::WriteFile;

namespace {

constexpr uid_t kNobody = 65534;

struct Opened {
    bool ok = false;
    int error = 0;
};

Opened OpenThrough(CBackupVss* vss, const std::string& path) {
    SnapshotFileHandle handle = kNoSnapshotFile;
    errno = 0;
    // Braces fix the order from left to right, so errno is read after the open has run.
    Opened result{VssOpenFile(vss, path, &handle), errno};
    if (handle != kNoSnapshotFile) ::close(handle);
    return result;
}

}  // namespace

TEST(SnapshotImpersonation, ThreadActsAsTheStoredUserAndReverts) {
    if (::geteuid() != 0) GTEST_SKIP() << "impersonation needs root";
    TempDir dir;
    // Without search permission for others on the folder, both files would be refused and the test
    // could not tell them apart.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string secret = dir / "secret", open = dir / "open";
    WriteFile(secret, "s");
    WriteFile(open, "o");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0644), 0);

    CBackupVss* raw = nullptr;
    ASSERT_TRUE(VssInit(&raw));
    std::unique_ptr<CBackupVss, bool (*)(CBackupVss*)> vss(raw, VssFree);
    ASSERT_TRUE(VssCreateSnapshot(vss.get(), dir.path()));

    Signal ready, go;
    const pid_t child = RunInChild([&] {
        // Groups and group id go first, because after setuid the child may no longer change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 1;
        ready.Send();
        go.Receive();
        return 0;
    });
    ASSERT_GT(child, 0);
    ASSERT_EQ(ready.Receive(), '!');
    ASSERT_TRUE(VssSetProcessId(vss.get(), child));

    // Runs the opens on a fresh thread. With revertAfter false the second try at the secret must
    // still fail, which shows that the identity lasts until it is reverted.
    auto asUser = [&](bool revertAfter) {
        struct {
            bool impersonated = false;
            Opened secret, open, secretAfter;
        } seen;
        std::thread worker([&] {
            seen.impersonated = VssImpersonate(vss.get());
            seen.secret = OpenThrough(vss.get(), secret);
            seen.open = OpenThrough(vss.get(), open);
            if (revertAfter) platform::RevertToSelf();
            seen.secretAfter = OpenThrough(vss.get(), secret);
            platform::RevertToSelf();
        });
        worker.join();
        return seen;
    };

    auto seen = asUser(true);
    EXPECT_TRUE(seen.impersonated);
    EXPECT_FALSE(seen.secret.ok);
    EXPECT_EQ(seen.secret.error, EACCES);
    EXPECT_TRUE(seen.open.ok);
    EXPECT_TRUE(seen.secretAfter.ok);

    // The child ends: the token read while it lived still serves.
    go.Send();
    ASSERT_EQ(WaitForChild(child), 0);
    seen = asUser(false);
    EXPECT_TRUE(seen.impersonated);
    EXPECT_FALSE(seen.secret.ok);
    EXPECT_TRUE(seen.open.ok);
    EXPECT_FALSE(seen.secretAfter.ok);
    // The test's own thread never changed.
    EXPECT_TRUE(OpenThrough(vss.get(), secret).ok);
}

TEST(SnapshotImpersonation, NoTokenIsLogged) {
    CBackupVss* raw = nullptr;
    ASSERT_TRUE(VssInit(&raw));
    std::unique_ptr<CBackupVss, bool (*)(CBackupVss*)> vss(raw, VssFree);
    enginetest::LogCapture log;
    EXPECT_FALSE(VssImpersonate(vss.get()));
    // A process that does not exist has no token to keep.
    const pid_t gone = RunInChild([] { return 0; });
    ASSERT_EQ(WaitForChild(gone), 0);
    // Storing a process that has ended still returns true; the lack of a token shows only in
    // VssImpersonate, which logs the stored id, or 0 before one is set.
    EXPECT_TRUE(VssSetProcessId(vss.get(), gone));
    EXPECT_FALSE(VssImpersonate(vss.get()));
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Impersonate user failed PID : 0",
                                                     "Impersonate user failed PID : " + std::to_string(gone)}));
}
