/*
 * Tests what an engine does around a backup without running one: judging local paths, filling
 * queue items, remembering ids, making snapshots and taking on the user's identity. MakeEngine
 * supplies an engine with a profile held in memory, and a test then sets just the members its call
 * reads. InitVssFunctions has to come before snapshots are used, and it is also what captures the
 * user's token from m_dwUserPid. Calls that may switch identity run on a separate thread, which
 * reverts before it ends, so the test's own thread keeps its rights.
 */
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "engines/core/BackupEngine.h"
#include "platform/NamedMutex.h"
#include "platform/Token.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

using testsupport::RunInChild;
using testsupport::Signal;
using testsupport::TempDir;
using testsupport::WaitForChild;
using testsupport::WriteFile;

namespace {

std::unique_ptr<CBackupEngine> MakeEngine(std::vector<std::string> sources = {}) {
    auto engine = std::make_unique<CBackupEngine>();
    engine->m_pBackupProfile = std::make_unique<BACKUPPROFILE>();
    engine->m_pBackupProfile->sourceItems = std::move(sources);
    return engine;
}

}  // namespace

// Just new.txt exists, so the result tells which of the two paths was inspected.
TEST(EngineLocalPaths, InspectTakesTheNewPathOfARename) {
    TempDir dir;
    WriteFile(dir / "new.txt", "x");
    auto engine = MakeEngine();
    CHANGEITEM change;
    change.changeType = eFCTRenamed;
    change.path = dir / "old.txt";
    change.newPath = dir / "new.txt";
    EXPECT_EQ(engine->InspectLocalPath(&change), 0);
    // newPath is still set, yet the result turns to -1: for a plain change the engine looks at
    // path, and old.txt is missing.
    change.changeType = eFCTChanged;
    EXPECT_EQ(engine->InspectLocalPath(&change), -1);
    change.path = dir / "~$new.txt";
    EXPECT_EQ(engine->InspectLocalPath(&change), -1);
}

TEST(EngineLocalPaths, SetItemQueueDataFillsTheItem) {
    TempDir dir;
    WriteFile(dir / "f", "123");
    auto engine = MakeEngine();
    // The item takes its rescan mark from the engine's state, not from the file.
    engine->m_bRescanning = true;
    BACKUPITEM item;
    ASSERT_TRUE(engine->SetItemQueueData(dir / "f", &item, nullptr));
    EXPECT_TRUE(item.rescan);
    EXPECT_EQ(item.localPath, dir / "f");
    EXPECT_EQ(item.size, 3);
    EXPECT_FALSE(item.directory);

    // Through the snapshot table: a path no snapshot holds fails and the
    // item keeps its values.
    ASSERT_TRUE(engine->InitVssFunctions(&engine->m_pVss));
    // From here on the file is looked up through the snapshot table, and the file being there on
    // disk is no longer enough.
    engine->m_bUseSnapshots = true;
    BACKUPITEM other;
    // Values that differ from the file's, so a failed call that wrote to the item would be
    // noticed.
    other.size = 9;
    other.modifyTime = 9;
    EXPECT_FALSE(engine->SetItemQueueData(dir / "f", &other, nullptr));
    EXPECT_EQ(other.size, 9);
    EXPECT_EQ(other.modifyTime, 9);
    EXPECT_TRUE(other.localPath.empty());
    // A snapshot of the folder covers the file in it, so the call that just failed now succeeds.
    ASSERT_TRUE(engine->m_fQMVSS_CreateSnapshot(engine->m_pVss, dir.path()));
    EXPECT_TRUE(engine->SetItemQueueData(dir / "f", &other, nullptr));
    EXPECT_EQ(other.size, 3);
}

TEST(EngineLocalPaths, LookUps) {
    auto engine = MakeEngine({"/home/a/Docs", "/srv/x"});
    // Sources are compared as exact text: another case or a trailing slash makes a different path.
    EXPECT_TRUE(engine->IsSourceItem("/home/a/Docs"));
    EXPECT_FALSE(engine->IsSourceItem("/home/a/docs"));
    EXPECT_FALSE(engine->IsSourceItem("/home/a/Docs/"));
    engine->m_lstIncompletePaths = {"/r/a.incomplete"};
    EXPECT_TRUE(engine->IsIncompletePath("/r/a.incomplete"));
    EXPECT_FALSE(engine->IsIncompletePath("/r/A.incomplete"));

    // Starts with non-zero values to show that an unknown source succeeds and resets the id
    // instead of leaving it as it was.
    LASTKNOWNID id{1, 2, 3};
    EXPECT_TRUE(engine->GetLastKnownId("/srv/x", id));
    EXPECT_EQ(id, LASTKNOWNID{});
    EXPECT_TRUE(engine->SetLastKnownId("/srv/x", LASTKNOWNID{4, 5, 6}));
    EXPECT_TRUE(engine->GetLastKnownId("/srv/x", id));
    EXPECT_EQ(id, (LASTKNOWNID{4, 5, 6}));
    EXPECT_EQ(engine->m_pBackupProfile->lastKnownIds.at("/srv/x"), (LASTKNOWNID{4, 5, 6}));
}

TEST(EngineSnapshots, AContinuousRunMakesNone) {
    // A relative source can't be given a snapshot, so success here shows that none was tried. The
    // snapshot switch stays on.
    auto engine = MakeEngine({"relative"});
    ASSERT_TRUE(engine->InitVssFunctions(&engine->m_pVss));
    engine->m_bUseSnapshots = true;
    engine->m_dwFlags = eEngineFlagContinuous;
    EXPECT_TRUE(engine->CreateBackupSnapshots());
    EXPECT_EQ(engine->m_pVss->SnapshotCount(), 0u);
    EXPECT_TRUE(engine->m_bUseSnapshots);
}

TEST(EngineSnapshots, AFailedSnapshotSwitchesThemOff) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "locks").c_str(), 0700), 0);
    platform::SetNamedMutexFoldersForTesting(dir / "locks", dir / "locks");
    // A relative source has no mount: its snapshot fails.
    auto engine = MakeEngine({dir.path(), "relative", "/"});
    engine->m_dwUserPid = ::getpid();
    ASSERT_TRUE(engine->InitVssFunctions(&engine->m_pVss));
    engine->m_bUseSnapshots = true;
    bool result = true;
    // Making snapshots may leave the calling thread under the user's identity, so it is reverted
    // on that same thread.
    std::thread feeding([&] {
        result = engine->CreateBackupSnapshots();
        platform::RevertToSelf();
    });
    feeding.join();
    EXPECT_FALSE(result);
    EXPECT_FALSE(engine->m_bUseSnapshots);
    EXPECT_EQ(engine->m_pVss->SnapshotCount(), 0u);
    platform::SetNamedMutexFoldersForTesting("", "");
}

TEST(EngineIdentity, TheStoredTokenOutlivesTheUsersProcess) {
    if (::geteuid() != 0) GTEST_SKIP() << "impersonation needs root";
    Signal ready, go;
    const pid_t child = RunInChild([&] {
        // The order matters: once the user id is given up, the process may no longer change its
        // groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 1;
        ready.Send();
        go.Receive();
        return 0;
    });
    ASSERT_GT(child, 0);
    // Waits until the child has changed its user; before that the captured token would still be
    // root's.
    ASSERT_EQ(ready.Receive(), '!');
    auto engine = MakeEngine();
    engine->m_dwUserPid = child;
    // Stores the token while the child is alive. The child is then let go and reaped, so the
    // impersonation below can't get the identity from the process.
    ASSERT_TRUE(engine->InitVssFunctions(&engine->m_pVss));
    go.Send();
    ASSERT_EQ(WaitForChild(child), 0);
    std::optional<platform::CUserToken> seen;
    int result = -1;
    std::thread worker([&] {
        result = engine->ImpersonateUser();
        seen = platform::CurrentImpersonation();
        platform::RevertToSelf();
    });
    worker.join();
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->uid, 65534u);
}

TEST(EngineIdentity, ThreadsRegisterWhileTheyRun) {
    auto engine = MakeEngine();
    pid_t tid = 0;
    bool inside = false;
    std::thread worker([&] {
        // Registers the thread for as long as this object lives; the end of the lambda takes the
        // entry out again, which the check after the join relies on.
        CThreadRegistration registration(engine->m_threads);
        tid = ::gettid();
        inside = engine->m_threads.Contains(tid);
    });
    worker.join();
    EXPECT_TRUE(inside);
    EXPECT_FALSE(engine->m_threads.Contains(tid));
    EXPECT_FALSE(engine->UpdateThreadThrottling());
}
