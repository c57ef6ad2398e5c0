#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "engines/local/LocalEngineTestSupport.h"
#include "rapidjson/document.h"
#include "support/ChildProcess.h"

using namespace localtest;

namespace {

int64_t ProgressOf(const std::string& json) {
    rapidjson::Document d;
    d.Parse(json.c_str());
    return d.IsObject() && d.HasMember("iProgress") ? d["iProgress"].GetInt() : -1;
}

struct Mode {
    const char* name;
    bool compressed, encrypted, versioned;
};

class RoundTrip : public LocalEngineTest, public ::testing::WithParamInterface<Mode> {};

}  // namespace

TEST_P(RoundTrip, ReadsBackIdenticalAndASecondRunCopiesNothing) {
    const Mode mode = GetParam();
    profile.compressed = mode.compressed;
    profile.versioned = mode.versioned;
    if (mode.encrypted) UseEncryption();
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
    const std::map<std::string, std::string> files = {
        {"src/a.txt", "alpha\n"},
        {"src/empty.bin", ""},
        {"src/deep/er/b.bin", big},
        {"src/deep/c.gz", "not really gzip"},
    };
    for (const auto& [rel, bytes] : files) Put(rel.substr(4), bytes);
    ASSERT_EQ(::mkdir((Src() + "/nothing").c_str(), 0755), 0);

    logs.TakeLogs();
    const ENGINESTATUS first = Run();
    // A first run finds no stored copies: that is what it expects, no error
    // (the store's own diagnostics of the test's look for a profile aside).
    for (const auto& l : logs.TakeLogs()) {
        std::string text;
        platform::Utf16ToUtf8(l.text, text);
        if (text.rfind("[e] ", 0) == 0) continue;
        EXPECT_NE(l.level, eLogError) << text;
    }
    EXPECT_EQ(first.iLastError, 0);
    EXPECT_EQ(first.iProgress, 100);
    EXPECT_EQ(first.i64FilesBackedUp, 4);
    EXPECT_EQ(first.i64FilesInspected, 4);
    EXPECT_EQ(first.iFilesErrors, 0);
    EXPECT_EQ(first.i64TotalSize, static_cast<int64_t>(big.size() + 6 + 15));

    // Started, Progress rising and at most 99, one 100, Ended.
    const std::vector<Notice> notices = server.Notices();
    ASSERT_GE(notices.size(), 3u);
    EXPECT_EQ(notices.front().type, 1);
    EXPECT_EQ(notices.back().type, 4);
    int64_t last = 0;
    int hundreds = 0;
    for (size_t i = 1; i + 1 < notices.size(); ++i) {
        ASSERT_EQ(notices[i].type, 3);
        const int64_t p = ProgressOf(notices[i].json);
        if (p == 100) {
            ++hundreds;
            EXPECT_EQ(i + 2, notices.size()) << "100 comes last";
        } else {
            EXPECT_LE(p, 99);
        }
        EXPECT_GT(p, last);
        last = p;
    }
    EXPECT_EQ(hundreds, 1);

    std::map<std::string, std::string> stored;
    auto drive = Reader();
    ReadTree(*drive, "/", "", root / "scratch", stored);
    EXPECT_EQ(stored, files);
    EXPECT_FALSE(PathExists(drive->GetFullPath("/src/nothing"))) << "an empty folder is not stored";
    EXPECT_EQ(PathExists(Backup() + "/current"), mode.versioned);

    const ENGINESTATUS second = Run();
    EXPECT_EQ(second.iLastError, 0);
    EXPECT_EQ(second.iProgress, 100);
    EXPECT_EQ(second.i64FilesBackedUp, 0);
    EXPECT_EQ(second.i64FilesInspected, 4);
    stored.clear();
    ReadTree(*drive, "/", "", root / "scratch", stored);
    EXPECT_EQ(stored, files);
    if (mode.versioned) {
        // The second run moved nothing aside: its version folder is gone.
        size_t count = 0;
        for (const auto& e : std::filesystem::directory_iterator(Backup())) {
            (void)e;
            ++count;
        }
        EXPECT_EQ(count, 2u) << "current and backup.attr only";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RoundTrip,
                         ::testing::Values(Mode{"plain", false, false, false}, Mode{"compressed", true, false, false},
                                           Mode{"encrypted", false, true, false},
                                           Mode{"versioned", false, false, true},
                                           Mode{"everything", true, true, true}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

// Times compare at the destination's precision: this folder keeps them to
// the second, so any other second is a change.
TEST_F(LocalEngineTest, UnchangedMeansSizeAndTimeAtTheDestinationsPrecision) {
    struct Case {
        const char* name;
        bool compressed;
        int shift;        // seconds added to the source's time after the first run
        bool grow;        // the source changes size, keeping its time
        int64_t copied;   // files the second run copies
    } cases[] = {
        {"same size and time", false, 0, false, 0},
        {"one second later", false, 1, false, 1},
        {"two seconds later", false, 2, false, 1},
        {"two seconds earlier", false, -2, false, 1},
        {"three seconds later", false, 3, false, 1},
        {"three seconds earlier", false, -3, false, 1},
        {"other size, same time", false, 0, true, 1},
        {"compressed: other size alone", true, 0, true, 0},
        {"compressed: one second", true, 1, false, 1},
        {"compressed: three seconds", true, 3, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::system(("rm -rf '" + Src() + "' '" + Backup() + "'").c_str());
        profile.compressed = c.compressed;
        Put("f.txt", "12345", 1700000000);
        ASSERT_EQ(Run().i64FilesBackedUp, 1);
        Put("f.txt", c.grow ? "1234567" : "12345", 1700000000 + c.shift);
        const ENGINESTATUS again = Run();
        EXPECT_EQ(again.iLastError, 0);
        EXPECT_EQ(again.i64FilesBackedUp, c.copied);
    }
}

TEST_F(LocalEngineTest, SyncModeRemovesWhatTheSourceLostButNothingBelowAnUnreadableFolder) {
    profile.syncMode = true;
    Put("keep.txt", "k");
    Put("gone.txt", "g");
    Put("sub/gone2.txt", "g2");
    Put("locked/inside.txt", "i");
    ASSERT_EQ(Run().i64FilesBackedUp, 4);
    ASSERT_EQ(::unlink((Src() + "/gone.txt").c_str()), 0);
    ASSERT_EQ(::unlink((Src() + "/sub/gone2.txt").c_str()), 0);
    ASSERT_EQ(::unlink((Src() + "/locked/inside.txt").c_str()), 0);
    Put("locked/other.txt", "o");

    // As nobody the folder cannot be listed: its stored copies stay.
    testsupport::SessionProcess nobody(65534, 65534);
    if (::geteuid() == 0) {
        ASSERT_GT(nobody.pid(), 0);
        ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(Src().c_str(), 0755), 0);
        ASSERT_EQ(::chmod((Src() + "/locked").c_str(), 0700), 0);
        ASSERT_EQ(::chmod(Dest().c_str(), 0777), 0);
        ASSERT_EQ(::chown(Backup().c_str(), 65534, 65534), 0);
        ::system(("chown -R 65534:65534 '" + Backup() + "'").c_str());
        userPid = nobody.pid();
    }
    std::string log;
    const ENGINESTATUS status = Run(&log);
    EXPECT_EQ(status.iLastError, 0);
    EXPECT_TRUE(PathExists(Backup() + "/src/keep.txt"));
    EXPECT_FALSE(PathExists(Backup() + "/src/gone.txt"));
    EXPECT_FALSE(PathExists(Backup() + "/src/sub/gone2.txt"));
    EXPECT_TRUE(PathExists(Backup() + "/src/sub")) << "the folder itself is still a source folder";
    EXPECT_NE(log.find(Entry("/src/gone.txt", 3)), std::string::npos) << log;
    if (::geteuid() == 0) {
        EXPECT_TRUE(PathExists(Backup() + "/src/locked/inside.txt")) << "nothing removed below an unlistable folder";
        EXPECT_NE(log.find(Entry(Src() + "/locked", 4)), std::string::npos) << log;
    }
}

// In an encrypted backup a folder new to the source may take the stored
// name of one the same run removes: what it finds there is its own, never
// what the removed folder held (a file of the same name and time would
// otherwise look stored already).
TEST_F(LocalEngineTest, ANewFolderInTheStoredNameOfARemovedOneStartsEmpty) {
    profile.syncMode = true;
    UseEncryption();
    Put("keep/k.txt", "kept");
    Put("old/x.txt", "the old folder's file");
    ASSERT_EQ(Run().i64FilesBackedUp, 2);
    const std::string oldStored = Backup() + "/dir001/dir002";
    ASSERT_TRUE(PathExists(oldStored + "/file001"));
    testsupport::RemoveTreeAt(AT_FDCWD, Src() + "/old");
    Put("new/x.txt", "the new folder's own file");

    const ENGINESTATUS status = Run();
    EXPECT_EQ(status.iLastError, 0);
    EXPECT_EQ(status.i64FilesBackedUp, 1);
    EXPECT_TRUE(PathExists(oldStored + "/file001")) << "the new folder took the removed one's stored name";
    auto drive = Reader();
    std::map<std::string, std::string> tree;
    ReadTree(*drive, "/", "", root / "scratch", tree);
    const std::string top = GetFileNameFromPath(Src());
    const std::map<std::string, std::string> expected = {{top + "/keep/k.txt", "kept"},
                                                         {top + "/new/x.txt", "the new folder's own file"}};
    EXPECT_EQ(tree, expected);
}

TEST_F(LocalEngineTest, AnUnreadableFileIsSkippedOnceAndCountedAsAnError) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to impersonate another account";
    testsupport::SessionProcess nobody(65534, 65534);
    ASSERT_GT(nobody.pid(), 0);
    Put("open.txt", "o");
    Put("secret.txt", "s");
    ASSERT_EQ(::chmod((Src() + "/secret.txt").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(Src().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(Dest().c_str(), 0777), 0);
    userPid = nobody.pid();
    std::string log;
    const ENGINESTATUS status = Run(&log);
    EXPECT_EQ(status.iLastError, 0);
    EXPECT_EQ(status.iProgress, 100);
    EXPECT_EQ(status.i64FilesBackedUp, 1);
    EXPECT_EQ(status.iFilesErrors, 1);
    EXPECT_EQ(CountOf(log, Entry(Src() + "/secret.txt", 4)), 1u) << log;
    EXPECT_EQ(CountOf(log, Entry(Src() + "/secret.txt", 11)), 1u) << log;
    EXPECT_EQ(CountOf(log, Entry(Src() + "/secret.txt", 1)), 0u) << log;
    EXPECT_FALSE(PathExists(Backup() + "/src/secret.txt"));
    EXPECT_TRUE(PathExists(Backup() + "/src/open.txt"));
}

TEST_F(LocalEngineTest, StopDuringACopyCancelsTheRun) {
    std::string big(16 << 20, 'x');
    Put("big.bin", big);
    auto engine = MakeEngine();
    std::mutex m;
    std::condition_variable cv;
    bool progressSeen = false;
    server.onNotice = [&](int type) {
        if (type != 3) return;
        std::unique_lock<std::mutex> g(m);
        progressSeen = true;
        cv.notify_all();
        // Hold the copy until the stop has begun.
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
    engine->Stop();
    waker.join();
    ENGINESTATUS status;
    engine->GetStatus(status);
    EXPECT_EQ(status.iLastError, eEngineErrorCancelled);
    EXPECT_EQ(status.i64FilesBackedUp, 0);
    EXPECT_TRUE(logs.HasLog(u"User Cancelled current backup!", eLogInfo));
    const std::string log = ReadFile(engine->m_pBackupLog->GetLogFilePath());
    EXPECT_NE(log.find("IDS_GENERIC_ERR_USERCANCELED"), std::string::npos) << log;
    EXPECT_FALSE(PathExists(Backup() + "/src/big.bin")) << "a cut-off copy never carries the final name";
}

TEST_F(LocalEngineTest, ARefusedStartStartsNoThread) {
    server.answers[1] = 0;
    auto engine = MakeEngine();
    EXPECT_FALSE(engine->Start());
    ENGINESTATUS status;
    engine->GetStatus(status);
    EXPECT_EQ(status.iLastError, eEngineErrorCancelled);
    EXPECT_FALSE(engine->m_hFeedingThread.joinable());
    EXPECT_TRUE(logs.HasLog(u"User Cancelled current backup!", eLogInfo));
    EXPECT_EQ(server.Types(), std::vector<int>{1});
}

TEST_F(LocalEngineTest, ADestinationThatIsNotThereIsMissingAndNeverMade) {
    profile.localPath = root / "unplugged/disk";
    Put("a.txt", "a");
    expectError = true;
    const ENGINESTATUS status = Run();
    EXPECT_EQ(status.iLastError, eEngineErrorInit);
    EXPECT_FALSE(PathExists(root / "unplugged"));
    const auto types = server.Types();
    EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end());
}

TEST_F(LocalEngineTest, MissingSourcesAreReportedAndRetried) {
    struct Case {
        const char* name;
        int answer;
        size_t reports;
        bool retriesLogged;
    } cases[] = {
        {"continue every time", 3, 4, true},
        {"skip", 4, 1, false},
        {"unexpected answer", 0, 4, true},
    };
    profile.sourceItems = {Src(), root / "gone1", root / "gone2"};
    profile.itemIds = {{Src(), 1}, {root / "gone1", 2}, {root / "gone2", 3}};
    Put("a.txt", "a");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.TakeLogs();
        server.answers[6] = c.answer;
        const ENGINESTATUS status = Run();
        EXPECT_EQ(status.iLastError, 0);
        EXPECT_EQ(status.iProgress, 100);
        std::vector<std::string> reports;
        for (const Notice& n : server.Notices())
            if (n.type == 6) reports.push_back(n.json);
        ASSERT_EQ(reports.size(), c.reports);
        EXPECT_EQ(reports[0],
                  "{\n    \"paths\": [\n        {\n            \"path\": \"" + root / "gone1" +
                      "\",\n            \"status\": \"item_missing\"\n        },\n        {\n            \"path\": \"" +
                      root / "gone2" + "\",\n            \"status\": \"item_missing\"\n        }\n    ]\n}");
        EXPECT_EQ(logs.HasLog(u"[i] Source Missing retries reach out(3)", eLogInfo), c.retriesLogged);
    }
}

TEST(LocalEngineReport, DeviceMissingCarriesTheDeviceName) {
    EXPECT_EQ(CBackupLocal::MissingSourceReport({{"/media/usb/x", "device_missing", "Stick \"A\""}}),
              "{\n    \"paths\": [\n        {\n            \"path\": \"/media/usb/x\",\n            \"status\": "
              "\"device_missing\",\n            \"deviceName\": \"Stick \\\"A\\\"\"\n        }\n    ]\n}");
}

TEST_F(LocalEngineTest, SourcesAreNamedByTheirLastComponentAndNumberedWhenTheyCollide) {
    profile.sourceItems = {"/", root / "x/docs", root / "y/docs", root / "file.txt"};
    profile.itemIds = {{"/", 1}, {root / "x/docs", 2}, {root / "y/docs", 5}, {root / "file.txt", 4}};
    struct Case {
        std::string source;
        bool folder, compressed;
        std::string name;
    } cases[] = {
        {"/", true, false, "/rootfs"},
        {root / "x/docs", true, false, "/docs-2"},
        {root / "y/docs", true, true, "/docs-5"},
        {root / "file.txt", false, false, "/file.txt"},
        {root / "file.txt", false, true, "/file.txt.gz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        profile.compressed = c.compressed;
        auto engine = MakeEngine();
        EXPECT_EQ(engine->SourceBackupName(c.source, c.folder), c.name);
    }
}

TEST(LocalEngineThreads, OnePerUsableCoreBetweenTwoAndEight) {
    const int n = CBackupLocal::ProcessingThreadCount();
    EXPECT_GE(n, 2);
    EXPECT_LE(n, 8);
}

TEST_F(LocalEngineTest, ACompressedBackupNamesTheFilesWhoseStoredNameWouldBeTooLong) {
    profile.compressed = true;
    // 253 bytes and more: with ".gz" the stored name exceeds 255 bytes.
    const std::string long253(253, 'a'), long255(255, 'b'), fits(252, 'c');
    Put(long253, "x");
    Put("deep/" + long255, "y");
    Put(fits, "z");
    Put("short.txt", "w");
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        logs.TakeLogs();
        std::string log;
        const ENGINESTATUS status = Run(&log);
        EXPECT_EQ(status.iLastError, 0);
        EXPECT_EQ(status.iFilesErrors, 2) << "each is still a counted error";
        EXPECT_NE(log.find(Entry(Src() + "/" + long253, 11)), std::string::npos);
        int warnings = 0;
        for (const auto& l : logs.TakeLogs()) {
            std::string text;
            platform::Utf16ToUtf8(l.text, text);
            if (text.find("cannot be stored compressed") == std::string::npos) continue;
            ++warnings;
            EXPECT_EQ(l.level, eLogWarning);
            EXPECT_NE(text.find(Src() + "/" + long253), std::string::npos) << text;
            EXPECT_NE(text.find(Src() + "/deep/" + long255), std::string::npos) << text;
            EXPECT_EQ(text.find(fits), std::string::npos) << text;
        }
        EXPECT_EQ(warnings, 1) << "once per run";
    }
    // What fits is stored in its compressed form.
    auto drive = Reader();
    const std::string scratch = root / "scratch";
    ASSERT_TRUE(drive->GetFile("/src/" + fits + ".gz", scratch));
    EXPECT_EQ(ReadFile(scratch), "z");
}

TEST_F(LocalEngineTest, ASparseFileKeepsItsHolesInThePlainCopyAndWhereItIsRestored) {
    // 8 MiB of which a few bytes hold data, at the start, in the middle and
    // at the very end; the rest are holes.
    constexpr off_t kSize = 8 << 20;
    const std::string path = Src() + "/disk.img";
    std::filesystem::create_directories(Src());
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
        ASSERT_EQ(::pwrite(fd, "mid", 3, kSize / 2 + 100), 3);
        ASSERT_EQ(::pwrite(fd, "end", 3, kSize - 3), 3);
        ::close(fd);
    }
    auto blocksOf = [](const std::string& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return static_cast<int64_t>(st.st_blocks) * 512;
    };
    if (blocksOf(path) > (1 << 20)) GTEST_SKIP() << "this file system keeps no holes";
    const std::string want = ReadFile(path);

    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        std::filesystem::remove_all(Dest());
        std::filesystem::create_directories(Dest());
        profile.compressed = compressed;
        const ENGINESTATUS status = Run();
        EXPECT_EQ(status.iLastError, 0);
        EXPECT_EQ(status.iFilesErrors, 0);
        auto drive = Reader();
        const std::string stored = compressed ? "/src/disk.img.gz" : "/src/disk.img";
        if (!compressed) {
            EXPECT_LT(blocksOf(drive->GetFullPath(stored)), 1 << 20) << "the stored copy is sparse";
        }
        const std::string restored = root / "restored.img";
        ::unlink(restored.c_str());
        ASSERT_TRUE(drive->GetFile(stored, restored));
        EXPECT_EQ(ReadFile(restored), want);
        EXPECT_LT(blocksOf(restored), 1 << 20) << "the restored file is sparse";
    }
}

// A re-run compares each file with its stored copy as the destination holds
// it: a copy that was changed, cut or removed after the last run is stored
// again, and only that one, in every mode whose scan lists the destination.
TEST_F(LocalEngineTest, AReRunStoresAgainOnlyTheCopiesThatDifferFromTheirFiles) {
    const struct {
        const char* name;
        bool compressed, encrypted, sync;
    } cases[] = {
        {"encrypted", false, true, false},
        {"compressed and encrypted, sync", true, true, true},
        {"plain, sync", false, false, true},
        {"compressed, sync", true, false, true},
        {"plain", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Dest());
        ASSERT_TRUE(CreateDirectoryTree(Dest(), false));
        std::filesystem::remove(ProfilePath());
        profile.compressed = c.compressed;
        profile.syncMode = c.sync;
        profile.encrypted = false;
        profile.passphrase.clear();
        if (c.encrypted) UseEncryption();
        std::filesystem::remove_all(Src());
        Put("keep.txt", "kept as it is\n");
        Put("older.txt", "its copy is made older\n");
        Put("cut.txt", std::string(5000, 'c'));
        Put("gone.txt", "its copy is removed\n");
        Put("sub/deep.txt", "deeper\n");
        ASSERT_EQ(Run().i64FilesBackedUp, 5);

        auto drive = Reader();
        auto stored = [&](const std::string& name) {
            LocalItemList top, items;
            EXPECT_TRUE(drive->ListDirectory("/", top));
            std::string folder;
            for (const LOCALITEM& e : top)
                if (e.realname == "src") folder = "/" + e.name;
            EXPECT_TRUE(drive->ListDirectory(folder, items));
            for (const LOCALITEM& e : items)
                if (e.realname == name) return Backup() + folder + "/" + e.name;
            ADD_FAILURE() << name << " is not stored";
            return std::string();
        };
        // Only where sizes are compared is a cut copy told by its size.
        const bool sizesCompared = !c.compressed && !c.encrypted;
        SetTime(stored("older.txt"), 1600000000);
        if (sizesCompared) {
            const std::string cut = stored("cut.txt");
            ASSERT_EQ(::truncate(cut.c_str(), 100), 0);
            SetTime(cut, 1700000000);
        }
        ASSERT_EQ(::unlink(stored("gone.txt").c_str()), 0);

        const ENGINESTATUS again = Run();
        EXPECT_EQ(again.iLastError, 0);
        EXPECT_EQ(again.i64FilesInspected, 5);
        EXPECT_EQ(again.i64FilesBackedUp, sizesCompared ? 3 : 2);

        const std::string out = root / ("out-" + std::to_string(&c - cases));
        const ENGINESTATUS restored = RestoreAll(out);
        EXPECT_EQ(restored.iLastError, 0);
        EXPECT_EQ(ReadFile(out + "/P1/src/older.txt"), "its copy is made older\n");
        EXPECT_EQ(ReadFile(out + "/P1/src/gone.txt"), "its copy is removed\n");
        EXPECT_EQ(ReadFile(out + "/P1/src/keep.txt"), "kept as it is\n");
        EXPECT_EQ(ReadFile(out + "/P1/src/cut.txt"), std::string(5000, 'c'));
        EXPECT_EQ(ReadFile(out + "/P1/src/sub/deep.txt"), "deeper\n");
    }
}

// A file that grows while it is read takes the share of the run past what
// was counted for it; the files read after it are behind that share. That
// is said once for each file, not once for every block.
TEST_F(LocalEngineTest, AFileGrowingWhileReadSaysItsProgressIsOffOncePerFile) {
    Put("a.bin", std::string(2 << 20, 'a'));
    Put("z.bin", std::string(64 << 20, 'z'));
    bool grown = false;
    server.onNotice = [&](int type) {
        if (type != 3 || grown) return;
        grown = true;
        const int fd = ::open((Src() + "/a.bin").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        const std::string more(1 << 20, 'b');
        for (int i = 0; i < 40; ++i) ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
        ::close(fd);
    };
    expectError = true;
    Run();
    server.onNotice = nullptr;
    ASSERT_TRUE(grown);
    int said = 0;
    for (const auto& l : logs.TakeLogs())
        said += UnicodeToANSI(l.text).find("Inconsistent progress detected") != std::string::npos;
    EXPECT_LE(said, 2);
}
