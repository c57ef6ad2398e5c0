// Continuous runs of the local engine on real folders: the first scan, then
// the changes the watcher reports, carried into the backup without a new run.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "engines/local/LocalEngineTestSupport.h"

using namespace localtest;

namespace {

void NoPause(uint32_t) {}

class ContinuousTest : public LocalEngineTest {
protected:
    void SetUp() override {
        LocalEngineTest::SetUp();
        flags = eEngineFlagLocal | eEngineFlagContinuous;
    }

    // A started engine whose first scan's work is done: it watches.
    std::unique_ptr<CBackupLocal> StartWatching() {
        auto engine = MakeEngine();
        engine->m_pfnChangePause = NoPause;
        EXPECT_TRUE(engine->Start());
        EXPECT_TRUE(testsupport::WaitFor([&] { return Status(*engine).eSpecialAction == eSpecialActionContinuous; }))
            << "iLastError " << Status(*engine).iLastError;
        return engine;
    }
    static ENGINESTATUS Status(CBackupLocal& engine) {
        ENGINESTATUS s;
        engine.GetStatus(s);
        return s;
    }
    // The stored file's content, read back through the drive; empty when
    // there is none.
    std::string Stored(const std::string& rel) {
        auto drive = Reader();
        const std::string scratch = root / "scratch";
        ::unlink(scratch.c_str());
        if (!PathExists(drive->GetFullPath(rel)) || !drive->GetFile(rel, scratch)) return {};
        return ReadFile(scratch);
    }
    // Every stored file by its real path, read back through the drive.
    void ReadTree(CLocalDrive& drive, const std::string& rel, const std::string& real,
                  std::map<std::string, std::string>& out) {
        // Read while copies are made: what cannot be read shows as such.
        LocalItemList items;
        if (!drive.ListDirectory(rel, items)) {
            out[real] = "<unlisted>";
            return;
        }
        for (const LOCALITEM& item : items) {
            const std::string childRel = (rel == "/" ? "" : rel) + "/" + item.name;
            const std::string childReal = real + "/" + item.realname;
            if (item.directory) {
                ReadTree(drive, childRel, childReal, out);
                continue;
            }
            const std::string scratch = root / "scratch";
            ::unlink(scratch.c_str());
            out[childReal] = drive.GetFile(childRel, scratch) ? ReadFile(scratch) : "<unreadable>";
        }
    }
    std::map<std::string, std::string> StoredTree() {
        std::map<std::string, std::string> out;
        auto drive = Reader();
        // Read back only to compare: nothing of it need reach the disk.
        drive->SetFlushEachFile(false);
        ReadTree(*drive, "/", "", out);
        return out;
    }
    // The one version folder of the backup.
    std::string VersionFolder() {
        std::string found;
        for (const auto& e : std::filesystem::directory_iterator(Backup()))
            if (e.is_directory() && e.path().filename() != "current") found = e.path();
        return found;
    }
};

}  // namespace

TEST_F(ContinuousTest, EveryChangeReachesTheBackupWithoutANewRunUntilStopped) {
    profile.compressed = true;
    profile.versioned = true;
    profile.syncMode = true;
    Put("changed.txt", "before");
    Put("renamed.txt", "moving");
    Put("deleted.txt", "doomed");
    auto engine = StartWatching();
    EXPECT_EQ(Stored("/src/changed.txt.gz"), "before");

    WriteFile(Src() + "/created.txt", "fresh");
    WriteFile(Src() + "/changed.txt", "after, and longer");
    ASSERT_EQ(::rename((Src() + "/renamed.txt").c_str(), (Src() + "/moved.txt").c_str()), 0);
    ASSERT_EQ(::unlink((Src() + "/deleted.txt").c_str()), 0);
    ASSERT_TRUE(CreateDirectoryTree(Src() + "/new/deeper", false));
    WriteFile(Src() + "/new/deeper/inside.txt", "nested");

    EXPECT_TRUE(testsupport::WaitFor([&] {
        return Stored("/src/created.txt.gz") == "fresh" && Stored("/src/changed.txt.gz") == "after, and longer" &&
               Stored("/src/moved.txt.gz") == "moving" && Stored("/src/renamed.txt.gz").empty() &&
               Stored("/src/deleted.txt.gz").empty() && Stored("/src/new/deeper/inside.txt.gz") == "nested";
    })) << "created '" << Stored("/src/created.txt.gz") << "', changed '" << Stored("/src/changed.txt.gz")
        << "', moved '" << Stored("/src/moved.txt.gz") << "', nested '" << Stored("/src/new/deeper/inside.txt.gz")
        << "'";

    // What the changes replaced and deleted is kept, as a scheduled run keeps it.
    const std::string versions = VersionFolder();
    ASSERT_FALSE(versions.empty());
    EXPECT_TRUE(PathExists(versions + "/backup.version"));
    EXPECT_TRUE(testsupport::WaitFor([&] { return PathExists(versions + "/src/deleted.txt.gz"); }));
    EXPECT_TRUE(PathExists(versions + "/src/changed.txt.gz"));

    const ENGINESTATUS watching = Status(*engine);
    EXPECT_EQ(watching.iLastError, 0);
    EXPECT_EQ(watching.iProgress, 99) << "a continuous run never completes by itself";

    EXPECT_TRUE(engine->Stop());
    EXPECT_FALSE(engine->m_hFeedingThread.joinable());
    const ENGINESTATUS stopped = Status(*engine);
    EXPECT_EQ(stopped.iLastError, 0) << "stopping is how a continuous run ends";
    EXPECT_EQ(stopped.iFilesErrors, 0);
    const std::string log = ReadFile(engine->m_pBackupLog->GetLogFilePath());
    EXPECT_NE(log.find("IDS_GENERIC_BKCONTINUOUS_START"), std::string::npos) << log;
    EXPECT_EQ(log.find("IDS_GENERIC_ERR_USERCANCELED"), std::string::npos) << log;

    // Stopped, it no longer watches.
    WriteFile(Src() + "/late.txt", "late");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Stored("/src/late.txt.gz"), "");
}

TEST_F(ContinuousTest, ARescanCopiesWhatTheBackupLacksWithoutCountingItAgain) {
    Put("a.txt", "alpha");
    Put("b.txt", "beta");
    auto engine = StartWatching();
    const ENGINESTATUS before = Status(*engine);
    ASSERT_EQ(before.i64FilesBackedUp, 2);
    ASSERT_EQ(before.i64FilesInspected, 2);

    // Lost behind the watcher's back; a rescan of the source finds it.
    ASSERT_EQ(::unlink((Backup() + "/src/b.txt").c_str()), 0);
    ASSERT_TRUE(engine->m_watcher.AddDirectory(Src(), true));
    engine->m_watcher.WakeForTesting();
    EXPECT_TRUE(testsupport::WaitFor([&] { return Stored("/src/b.txt") == "beta"; }));
    const ENGINESTATUS after = Status(*engine);
    EXPECT_EQ(after.i64FilesBackedUp, 2);
    EXPECT_EQ(after.i64FilesInspected, 2);
    EXPECT_EQ(after.i64TotalSize, before.i64TotalSize);
    EXPECT_TRUE(engine->Stop());
}

TEST_F(ContinuousTest, AStopWhileTheFirstScansWorkRunsCancels) {
    Put("big.bin", std::string(8 << 20, 'x'));
    auto engine = MakeEngine();
    std::mutex m;
    std::condition_variable cv;
    bool progressSeen = false;
    server.onNotice = [&](int type) {
        if (type != 3) return;
        std::unique_lock<std::mutex> g(m);
        progressSeen = true;
        cv.notify_all();
        cv.wait(g, [&] { return engine->m_bStop.load(); });
    };
    ASSERT_TRUE(engine->Start());
    {
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return progressSeen; }));
    }
    std::thread waker([&] {
        testsupport::WaitFor([&] { return engine->m_bStop.load(); });
        std::lock_guard<std::mutex> g(m);
        cv.notify_all();
    });
    EXPECT_TRUE(engine->Stop());
    waker.join();
    const ENGINESTATUS status = Status(*engine);
    EXPECT_EQ(status.iLastError, eEngineErrorCancelled);
    EXPECT_NE(status.eSpecialAction, eSpecialActionContinuous) << "it never began to watch";
}

TEST_F(ContinuousTest, AWatchedSourceThatVanishesEndsTheRun) {
    profile.sourceItems = {Src(), root / "other"};
    profile.itemIds = {{Src(), 1}, {root / "other", 2}};
    ASSERT_TRUE(CreateDirectoryTree(root / "other", false));
    WriteFile(root / "other/o.txt", "o");
    Put("a.txt", "a");
    auto engine = StartWatching();
    ASSERT_EQ(::system(("rm -rf '" + root / "other" + "'").c_str()), 0);
    EXPECT_TRUE(testsupport::WaitFor([&] { return Status(*engine).iProgress == 100; }));
    EXPECT_TRUE(engine->Stop());
    EXPECT_EQ(Status(*engine).iLastError, 0);
}

TEST_F(ContinuousTest, AnEncryptedRunStoresEveryChangeUnderItsStoredNames) {
    UseEncryption();
    profile.syncMode = true;
    Put("changed.txt", "before");
    Put("renamed.txt", "moving");
    Put("deleted.txt", "doomed");
    auto engine = StartWatching();
    ASSERT_EQ(StoredTree().at("/src/changed.txt"), "before");

    WriteFile(Src() + "/changed.txt", "after, and longer");
    ASSERT_EQ(::rename((Src() + "/renamed.txt").c_str(), (Src() + "/moved.txt").c_str()), 0);
    ASSERT_EQ(::unlink((Src() + "/deleted.txt").c_str()), 0);
    ASSERT_TRUE(CreateDirectoryTree(Src() + "/new/deeper", false));
    WriteFile(Src() + "/new/deeper/inside.txt", "nested");
    const std::map<std::string, std::string> expected = {
        {"/src/changed.txt", "after, and longer"},
        {"/src/moved.txt", "moving"},
        {"/src/new/deeper/inside.txt", "nested"},
    };
    testsupport::WaitFor([&] { return StoredTree() == expected; });
    const auto stored = StoredTree();
    std::string differ;
    for (const auto& [path, bytes] : stored) {
        const auto want = expected.find(path);
        if (want == expected.end()) differ += " kept " + path;
        else if (want->second != bytes) differ += " " + path + " holds '" + bytes + "'";
    }
    for (const auto& [path, bytes] : expected)
        if (!stored.count(path)) differ += " lacks " + path;
    EXPECT_EQ(differ, "");
    EXPECT_TRUE(engine->Stop());
    EXPECT_EQ(Status(*engine).iFilesErrors, 0);
}

// An editor saves by writing a temporary file beside the file and renaming
// it over the file: the temporary name goes from the backup with the rename,
// whatever the backup stores its files as.
TEST_F(ContinuousTest, AFileRenamedOverAnotherLeavesNoCopyOfItsOldName) {
    const struct {
        const char* name;
        bool compressed, encrypted;
    } cases[] = {{"plain", false, false}, {"compressed", true, false}, {"encrypted", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Backup());
        std::filesystem::remove_all(Src());
        ASSERT_TRUE(CreateDirectoryTree(Src(), false));
        profile = {};
        profile.uniqueId = "P1";
        profile.name = "Docs";
        profile.media = 3;
        profile.localPath = Dest();
        profile.sourceItems = {Src()};
        profile.itemIds = {{Src(), 1}};
        profile.syncMode = true;
        profile.compressed = c.compressed;
        if (c.encrypted) UseEncryption();
        Put("replace.txt", "first draft");
        auto engine = StartWatching();
        ASSERT_EQ(StoredTree(), (std::map<std::string, std::string>{{"/src/replace.txt", "first draft"}}));

        // The temporary file is stored before the rename comes.
        WriteFile(Src() + "/.replace.txt.tmp", "second draft");
        ASSERT_TRUE(testsupport::WaitFor([&] { return StoredTree().count("/src/.replace.txt.tmp") == 1; }));
        ASSERT_EQ(::rename((Src() + "/.replace.txt.tmp").c_str(), (Src() + "/replace.txt").c_str()), 0);
        const std::map<std::string, std::string> expected = {{"/src/replace.txt", "second draft"}};
        testsupport::WaitFor([&] { return StoredTree() == expected; });
        EXPECT_EQ(StoredTree(), expected);
        EXPECT_TRUE(engine->Stop());
        EXPECT_EQ(Status(*engine).iFilesErrors, 0);
    }
}

// A burst of changes (files rewritten, deleted, renamed and made anew, many
// of them several times) ends with the backup holding the source as it is.
TEST_F(ContinuousTest, ABurstOfChangesIsCaughtUpWhole) {
    profile.compressed = true;
    profile.syncMode = true;
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 300; ++i) Put("d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt", "first");
    auto engine = StartWatching();
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 300; ++i)
            WriteFile(Src() + "/d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt",
                      "round " + std::to_string(round) + " of " + std::to_string(i));
    for (int i = 0; i < 300; ++i) {
        const std::string rel = "/d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt";
        if (i % 10 == 1) {
            ASSERT_EQ(::unlink((Src() + rel).c_str()), 0);
        } else if (i % 10 == 2) {
            const std::string moved = "/d" + std::to_string(i % 5) + "/moved" + std::to_string(i) + ".txt";
            ASSERT_EQ(::rename((Src() + rel).c_str(), (Src() + moved).c_str()), 0);
            expected["/src" + moved] = "round 2 of " + std::to_string(i);
        } else {
            expected["/src" + rel] = "round 2 of " + std::to_string(i);
        }
    }
    for (int i = 0; i < 100; ++i) {
        WriteFile(Src() + "/d0/new" + std::to_string(i) + ".txt", "new " + std::to_string(i));
        expected["/src/d0/new" + std::to_string(i) + ".txt"] = "new " + std::to_string(i);
    }
    testsupport::WaitFor([&] { return StoredTree() == expected; });
    const auto stored = StoredTree();
    std::string differ;
    for (const auto& [path, bytes] : stored) {
        const auto want = expected.find(path);
        if (want == expected.end()) differ += " kept " + path;
        else if (want->second != bytes) differ += " " + path + " holds '" + bytes + "'";
    }
    for (const auto& [path, bytes] : expected)
        if (!stored.count(path)) differ += " lacks " + path;
    EXPECT_EQ(differ, "");
    EXPECT_TRUE(engine->Stop());
    EXPECT_EQ(Status(*engine).iFilesErrors, 0);
}
