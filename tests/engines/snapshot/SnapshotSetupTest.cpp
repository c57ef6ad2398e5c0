/*
 * Tests the step that asks for a snapshot of each backup source before a run. That step holds a
 * named mutex shared between processes, makes the snapshots under the library's own identity, and
 * has the owner impersonate the user again at the end. FakeOwner plays the engine, and
 * FakeCreateSnapshot sits in the function table, recording calls in the global g_calls before
 * passing them on to the real function. The fixture moves the mutex into a temporary folder and
 * resets g_calls, so that one test does not affect the next.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engines/EngineTestSupport.h"
#include "engines/threads/Impersonation.h"
#include "engines/snapshot/SnapshotSetup.h"
#include "platform/NamedMutex.h"
#include "platform/Token.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

using testsupport::RunInChild;
using testsupport::Signal;
using testsupport::TempDir;
using testsupport::WaitForChild;

namespace {

// The engine side: records what the set-up asked of it.
struct FakeOwner : ISnapshotOwner {
    std::atomic<bool> useSnapshots{true};
    // IsStopping answers true from this call on (counting from 1); 0 never.
    int stopFromCall = 0;
    int stopCalls = 0;
    int impersonations = 0;
    int impersonateResult = 0;
    std::optional<platform::CUserToken> token;  // impersonated when set
    std::vector<std::pair<int, std::string>> log;

    // The check on stopFromCall comes first, so at 0 the calls are not even counted. At 2 the
    // first call compares 1 >= 2, false, and the second 2 >= 2, true.
    bool IsStopping() override { return stopFromCall > 0 && ++stopCalls >= stopFromCall; }
    bool UseSnapshots() override { return useSnapshots; }
    void DisableSnapshots() override { useSnapshots = false; }
    int ImpersonateUser() override {
        ++impersonations;
        // With a token the calling thread really changes identity; the 1 is the process id that
        // goes into the log line.
        if (token) return ImpersonateUserToken(token, 1);
        return impersonateResult;
    }
    void WriteSnapshotLog(int level, const std::string& text) override { log.emplace_back(level, text); }
};

// What the snapshot function saw, for the fake below.
struct Calls {
    std::mutex lock;
    std::vector<std::string> paths;
    std::vector<bool> impersonating;
    std::string failFor;  // the source whose snapshot fails
    Signal* inside = nullptr;
    Signal* proceed = nullptr;
    std::string markerBefore;  // a file that must exist when a snapshot is made
    bool markerSeen = true;
} g_calls;

// The table holds a plain function pointer, which cannot carry state, so what this function
// records or obeys lives in g_calls.
bool FakeCreateSnapshot(CBackupVss* vss, const std::string& path) {
    {
        std::lock_guard<std::mutex> guard(g_calls.lock);
        g_calls.paths.push_back(path);
        g_calls.impersonating.push_back(platform::CurrentImpersonation().has_value());
        if (!g_calls.markerBefore.empty() && ::access(g_calls.markerBefore.c_str(), F_OK) != 0) {
            g_calls.markerSeen = false;
        }
    }
    // The lock is already released here, since a test may hold this function between the two
    // signals for a while.
    if (g_calls.inside) g_calls.inside->Send();
    if (g_calls.proceed) g_calls.proceed->Receive();
    if (path == g_calls.failFor) return false;
    return VssCreateSnapshot(vss, path);
}

class SnapshotSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir((m_dir / "global").c_str(), 0777), 0);
        ASSERT_EQ(::mkdir((m_dir / "local").c_str(), 0700), 0);
        platform::SetNamedMutexFoldersForTesting(m_dir / "global", m_dir / "local");
        g_calls.paths.clear();
        g_calls.impersonating.clear();
        g_calls.failFor.clear();
        g_calls.inside = g_calls.proceed = nullptr;
        g_calls.markerBefore.clear();
        g_calls.markerSeen = true;
        ASSERT_TRUE(InitVssFunctions(m_table, &m_table.m_pVss, 0, m_owner));
        // Must come after InitVssFunctions, which fills the table and would overwrite the fake.
        // The mount source on the next line needs the context made there as well.
        m_table.m_fQMVSS_CreateSnapshot = FakeCreateSnapshot;
        m_table.m_pVss->SetMountPointSource([] { return enginetest::Mounts({"/", "/a", "/b", "/c"}); });
    }
    void TearDown() override {
        if (m_table.m_pVss) m_table.m_fQMVSS_Free(m_table.m_pVss);
        platform::SetNamedMutexFoldersForTesting("", "");
    }

    TempDir m_dir;
    CSnapshotFunctionTable m_table;
    FakeOwner m_owner;
};

}  // namespace

TEST_F(SnapshotSetupTest, InitFillsTheTableAndKeepsTheUsersProcess) {
    CSnapshotFunctionTable table;
    CBackupVss* vss = nullptr;
    FakeOwner owner;
    ASSERT_TRUE(InitVssFunctions(table, &vss, ::getpid(), owner));
    ASSERT_NE(vss, nullptr);
    EXPECT_EQ(table.m_fQMVSS_Impersonate, &VssImpersonate);
    EXPECT_EQ(vss->ProcessId(), ::getpid());
    EXPECT_EQ(vss->UserToken()->uid, ::geteuid());
    table.m_fQMVSS_Free(vss);

    // Without a place for the context the init fails and logs once at level 0. The exact list also
    // shows that the successful call above logged nothing.
    EXPECT_FALSE(InitVssFunctions(table, nullptr, ::getpid(), owner));
    EXPECT_EQ(owner.log, (std::vector<std::pair<int, std::string>>{{0, "m_fQMVSS_Init failed"}}));
}

TEST_F(SnapshotSetupTest, OnePerSourceThenTheUserAgain) {
    EXPECT_TRUE(CreateBackupSnapshots(m_table, {"/a/1", "/b/2", "/a/3"}, false, m_owner, 20));
    EXPECT_EQ(g_calls.paths, (std::vector<std::string>{"/a/1", "/b/2", "/a/3"}));
    // Three sources were asked for, but /a/1 and /a/3 share the mount /a, so two entries exist.
    EXPECT_EQ(m_table.m_pVss->SnapshotCount(), 2u);
    EXPECT_EQ(m_owner.impersonations, 1);
    EXPECT_TRUE(m_owner.log.empty());
    // The mutex is free again.
    auto mutex = platform::CNamedMutex::Create(kSnapshotMutexName, false);
    ASSERT_TRUE(mutex);
    EXPECT_EQ(mutex->Wait(0), platform::MutexWait::kOwned);
    EXPECT_TRUE(mutex->Release());
}

TEST_F(SnapshotSetupTest, AContinuousRunMakesNone) {
    EXPECT_TRUE(CreateBackupSnapshots(m_table, {"/a/1", "/b/2"}, true, m_owner, 20));
    EXPECT_TRUE(g_calls.paths.empty());
    EXPECT_EQ(m_owner.impersonations, 0);
    EXPECT_TRUE(m_owner.useSnapshots);
}

TEST_F(SnapshotSetupTest, WithoutSnapshotsNoneIsMadeButTheUserComesBack) {
    m_owner.useSnapshots = false;
    EXPECT_TRUE(CreateBackupSnapshots(m_table, {"/a/1", "/b/2"}, false, m_owner, 20));
    EXPECT_TRUE(g_calls.paths.empty());
    EXPECT_EQ(m_owner.impersonations, 1);
    // A non-zero result from the owner means the user did not come back, and that fails the whole
    // call even though no snapshot was wanted.
    m_owner.impersonateResult = 1168;
    EXPECT_FALSE(CreateBackupSnapshots(m_table, {"/a/1"}, false, m_owner, 20));
    ASSERT_EQ(m_owner.log.size(), 1u);
    EXPECT_NE(m_owner.log[0].second.find(" failed at line "), std::string::npos);
}

TEST_F(SnapshotSetupTest, AFailingSecondOfThreeLeavesNone) {
    if (::geteuid() == 0) m_owner.token = platform::CUserToken{65534, 65534, {}};
    g_calls.failFor = "/b/2";
    struct {
        // Starts as true, the opposite of what is expected, so a thread that leaves early at its
        // ASSERT cannot pass for a failed set-up.
        bool result = true;
        bool impersonatingAfter = false;
    } seen;
    // On a thread of its own: it starts as the user, as the feeding thread does.
    std::thread feeding([&] {
        if (m_owner.token) {
            ASSERT_EQ(platform::ImpersonateToken(*m_owner.token), 0);
        }
        seen.result = CreateBackupSnapshots(m_table, {"/a/1", "/b/2", "/c/3"}, false, m_owner, 20);
        seen.impersonatingAfter = platform::CurrentImpersonation().has_value();
        platform::RevertToSelf();
    });
    feeding.join();
    EXPECT_FALSE(seen.result);
    EXPECT_EQ(g_calls.paths, (std::vector<std::string>{"/a/1", "/b/2"}));
    // /a/1 succeeds, /b/2 fails and /c/3 is not tried. The entry made for /a is then removed again
    // and snapshots are switched off for the owner, so the run does not work from a partial set.
    EXPECT_EQ(m_table.m_pVss->SnapshotCount(), 0u);
    EXPECT_FALSE(m_owner.useSnapshots);
    EXPECT_EQ(m_owner.impersonations, 1);
    ASSERT_EQ(m_owner.log.size(), 1u);
    EXPECT_EQ(m_owner.log[0].first, 1);
    if (m_owner.token) {
        // Each snapshot was made as the library, and the user came back.
        EXPECT_EQ(g_calls.impersonating, (std::vector<bool>{false, false}));
        EXPECT_TRUE(seen.impersonatingAfter);
    }
    auto mutex = platform::CNamedMutex::Create(kSnapshotMutexName, false);
    ASSERT_TRUE(mutex);
    EXPECT_EQ(mutex->Wait(0), platform::MutexWait::kOwned);
    mutex->Release();
}

TEST_F(SnapshotSetupTest, AStopWhileWaitingSkipsTheRestAndReleasesNothing) {
    auto held = platform::CNamedMutex::Create(kSnapshotMutexName, false);
    ASSERT_TRUE(held);
    ASSERT_EQ(held->Wait(0), platform::MutexWait::kOwned);
    // The first look lets the loop start; the look after the first wait step
    // sees the stop.
    m_owner.stopFromCall = 2;
    bool result = false;
    std::thread feeding([&] { result = CreateBackupSnapshots(m_table, {"/a/1", "/b/2"}, false, m_owner, 20); });
    feeding.join();
    // A stop is not an error: the call returns true with nothing made.
    EXPECT_TRUE(result);
    EXPECT_TRUE(g_calls.paths.empty());
    EXPECT_EQ(m_owner.stopCalls, 2);
    // Still ours: the waiting engine released nothing.
    EXPECT_TRUE(held->Release());
}

TEST_F(SnapshotSetupTest, TwoProcessesTakeTheMutexInTurn) {
    const std::string marker = m_dir / "released";
    Signal go, inside, checked;
    const pid_t child = RunInChild([&] {
        go.Receive();
        // g_calls and the table are the child's own copies here, so the parent's stay unchanged. A
        // failed expectation in the child would not reach the parent, so the verdict travels in
        // the exit code.
        g_calls.markerBefore = marker;
        g_calls.inside = &inside;
        g_calls.proceed = &checked;
        FakeOwner owner;
        const bool ok = CreateBackupSnapshots(m_table, {"/a/1"}, false, owner, 20);
        return ok && g_calls.markerSeen && g_calls.paths.size() == 1 ? 0 : 1;
    });
    ASSERT_GT(child, 0);
    auto mutex = platform::CNamedMutex::Create(kSnapshotMutexName, false);
    ASSERT_TRUE(mutex);
    ASSERT_EQ(mutex->Wait(0), platform::MutexWait::kOwned);
    go.Send();
    // The child may make its snapshot only after this process let go.
    testsupport::WriteFile(marker, "");
    // The marker is written before the release. A child that got the mutex too early would find no
    // marker and end with 1.
    ASSERT_TRUE(mutex->Release());
    ASSERT_EQ(inside.Receive(), '!');
    // While the child makes it, the mutex is the child's.
    EXPECT_EQ(mutex->Wait(0), platform::MutexWait::kTimeout);
    // The child is held inside its snapshot until this signal, which makes the timeout above
    // certain rather than a matter of timing.
    checked.Send();
    EXPECT_EQ(WaitForChild(child), 0);
    EXPECT_EQ(mutex->Wait(0), platform::MutexWait::kOwned);
    mutex->Release();
}
