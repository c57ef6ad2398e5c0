#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "drives/BackupAttr.h"
#include "engines/local/LocalEngineTestSupport.h"
#include "engines/local/VersionFolder.h"
#include "support/ChildProcess.h"

using namespace localtest;

namespace {

time_t g_now = 1767225600;  // 2026-01-01 00:00 UTC
time_t TestNow() { return g_now; }

std::set<std::string> Entries(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

class Versioning : public LocalEngineTest {
protected:
    void SetUp() override {
        LocalEngineTest::SetUp();
        profile.versioned = true;
        clock = &TestNow;
        g_now = 1767225600 + 12 * 3600;
    }
};

}  // namespace

TEST(VersionFolderName, DayMonthYear) {
    const char* saved = ::getenv("TZ");
    const std::string old = saved ? saved : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    struct Case {
        time_t t;
        const char* name;
    } cases[] = {{0, "01Jan1970"}, {1700000000, "14Nov2023"}, {1767225599, "31Dec2025"}};
    for (const Case& c : cases) EXPECT_EQ(VersionFolderDate(c.t), c.name);
    if (saved) ::setenv("TZ", old.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

TEST(VersionRecord, FiveBytesAndOnlyThose) {
    EXPECT_EQ(EncodeVersionRecord(0x01020304u), std::string("\x01\x04\x03\x02\x01", 5));
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        uint32_t time;
    } cases[] = {
        {"good", std::string("\x01\x10\x00\x00\x00", 5), true, 16},
        {"six bytes", std::string("\x01\x10\x00\x00\x00\x00", 6), false, 0},
        {"four bytes", std::string("\x01\x10\x00\x00", 4), false, 0},
        {"record version 2", std::string("\x02\x10\x00\x00\x00", 5), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::WriteFile(dir / "v", c.bytes);
        uint32_t t = 0;
        EXPECT_EQ(ReadVersionFile(dir / "v", t), c.ok);
        EXPECT_EQ(t, c.time);
    }
}

TEST_F(Versioning, TwoRunsADayKeepWhatTheyReplaceInDatedFolders) {
    const std::string day = VersionFolderDate(g_now);
    Put("a.txt", "one");
    Put("b.txt", "bee");
    ASSERT_EQ(Run().i64FilesBackedUp, 2);
    EXPECT_EQ(Entries(Backup()), (std::set<std::string>{"backup.attr", "current"}));

    Put("a.txt", "two", 1700000100);
    std::string log;
    ENGINESTATUS s = Run(&log);
    EXPECT_EQ(s.i64FilesBackedUp, 1);
    EXPECT_NE(log.find(Entry(Src() + "/a.txt", 2)), std::string::npos) << log;
    EXPECT_EQ(ReadFile(Backup() + "/" + day + "/src/a.txt"), "one");
    EXPECT_EQ(ReadFile(Backup() + "/current/src/a.txt"), "two");
    EXPECT_EQ(ReadFile(Backup() + "/" + day + "/backup.version"), EncodeVersionRecord(static_cast<uint32_t>(g_now)));

    g_now += 60;
    Put("a.txt", "three", 1700000200);
    ASSERT_EQ(Run().i64FilesBackedUp, 1);
    EXPECT_EQ(ReadFile(Backup() + "/" + day + ".2/src/a.txt"), "two");
    EXPECT_EQ(Entries(Backup()), (std::set<std::string>{"backup.attr", "current", day, day + ".2"}));

    // Sync mode moves what the source lost into the run's folder too.
    profile.syncMode = true;
    g_now += 60;
    ASSERT_EQ(::unlink((Src() + "/b.txt").c_str()), 0);
    ASSERT_EQ(Run().iLastError, 0);
    EXPECT_FALSE(PathExists(Backup() + "/current/src/b.txt"));
    EXPECT_EQ(ReadFile(Backup() + "/" + day + ".3/src/b.txt"), "bee");
}

TEST_F(Versioning, OldFoldersArePrunedAfterMaxDays) {
    Put("a.txt", "one");
    ASSERT_EQ(Run().iLastError, 0);
    const time_t limit = 30 * 86400;
    struct Folder {
        const char* name;
        std::string record;
        bool stays;
    } folders[] = {
        {"02Dec2025", EncodeVersionRecord(static_cast<uint32_t>(g_now - limit)), true},
        {"01Dec2025", EncodeVersionRecord(static_cast<uint32_t>(g_now - limit - 1)), false},
        {"01Dec2025.2", EncodeVersionRecord(static_cast<uint32_t>(g_now - limit - 1)), false},
        {"30Nov2025", EncodeVersionRecord(static_cast<uint32_t>(g_now - 2 * limit)) + "x", true},
        {"29Nov2025", "\x02" + EncodeVersionRecord(static_cast<uint32_t>(g_now - 2 * limit)).substr(1), true},
        {"28Nov2025", "", true},
        // Only a dated folder of the engine's making holds a record.
        {"olderstuff", EncodeVersionRecord(static_cast<uint32_t>(g_now - 2 * limit)), true},
        {"28Nov2025.1", EncodeVersionRecord(static_cast<uint32_t>(g_now - 2 * limit)), true},
    };
    for (const Folder& f : folders) {
        ASSERT_EQ(::mkdir((Backup() + "/" + f.name).c_str(), 0700), 0);
        WriteFile(Backup() + "/" + f.name + "/keep", "k");
        if (!f.record.empty()) WriteFile(Backup() + "/" + f.name + "/backup.version", f.record);
    }
    ASSERT_EQ(Run().iLastError, 0);
    for (const Folder& f : folders) EXPECT_EQ(PathExists(Backup() + "/" + f.name), f.stays) << f.name;
    EXPECT_TRUE(PathExists(Backup() + "/current/src/a.txt"));
}

// The version records pass through the engine's own temporary folder: a
// run for an account that cannot write the host's TMPDIR (here one of mode
// 0755 owned by root) makes its dated folder with its record, and prunes.
TEST_F(Versioning, RecordsNeedNoTemporaryFolderTheUserCanWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    testsupport::SessionProcess nobody(65534, 65534);
    ASSERT_GT(nobody.pid(), 0);
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(Dest().c_str(), 0777), 0);
    userPid = nobody.pid();
    const std::string tmp = root / "tmp";
    ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0);
    const char* saved = std::getenv("TMPDIR");
    const std::string old = saved ? saved : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    struct Restore {
        bool had;
        std::string value;
        ~Restore() {
            if (had) ::setenv("TMPDIR", value.c_str(), 1);
            else ::unsetenv("TMPDIR");
        }
    } restore{saved != nullptr, old};

    Put("a.txt", "one");
    ASSERT_EQ(::chmod(Src().c_str(), 0755), 0);
    ASSERT_EQ(Run().iLastError, 0);
    const std::string aged = Backup() + "/" + VersionFolderDate(g_now - 31 * 86400);
    ASSERT_EQ(::mkdir(aged.c_str(), 0700), 0);
    WriteFile(aged + "/backup.version", EncodeVersionRecord(static_cast<uint32_t>(g_now - 31 * 86400)));
    ASSERT_EQ(::chown(aged.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((aged + "/backup.version").c_str(), 65534, 65534), 0);

    g_now += 60;
    Put("a.txt", "two", 1700000100);
    ASSERT_EQ(::chmod((Src() + "/a.txt").c_str(), 0644), 0);
    const ENGINESTATUS s = Run();
    EXPECT_EQ(s.iLastError, 0);
    EXPECT_EQ(s.i64FilesBackedUp, 1);
    const std::string day = VersionFolderDate(g_now);
    EXPECT_EQ(ReadFile(Backup() + "/" + day + "/src/a.txt"), "one");
    EXPECT_EQ(ReadFile(Backup() + "/" + day + "/backup.version"), EncodeVersionRecord(static_cast<uint32_t>(g_now)));
    EXPECT_EQ(ReadFile(Backup() + "/current/src/a.txt"), "two");
    EXPECT_FALSE(PathExists(aged)) << "the aged folder is pruned";
    EXPECT_EQ(Entries(tmp), std::set<std::string>{}) << "nothing was made in TMPDIR";
}

TEST_F(Versioning, AUsersFileNamedLikeTheVersionRecordIsTheUsersFile) {
    // A source file of that name, with the record's layout and an old time,
    // lies in "current" like any other file.
    const std::string marker = root / "backup.version";
    WriteFile(marker, EncodeVersionRecord(static_cast<uint32_t>(g_now - 400 * 86400)));
    SetTime(marker, 1600000000);
    profile.sourceItems = {Src(), marker};
    profile.itemIds = {{Src(), 1}, {marker, 2}};
    Put("a.txt", "one");
    Put("b.txt", "bee");
    ASSERT_EQ(Run().i64FilesBackedUp, 3);
    ASSERT_TRUE(PathExists(Backup() + "/current/backup.version"));

    g_now += 86400;
    Put("a.txt", "two", 1700000100);
    const ENGINESTATUS s = Run();
    EXPECT_EQ(s.iLastError, 0);
    EXPECT_EQ(s.i64FilesBackedUp, 1);
    const std::string day = VersionFolderDate(g_now);
    EXPECT_EQ(ReadFile(Backup() + "/" + day + "/src/a.txt"), "one");
    EXPECT_EQ(ReadFile(Backup() + "/current/src/a.txt"), "two");
    EXPECT_EQ(ReadFile(Backup() + "/current/src/b.txt"), "bee");
    EXPECT_EQ(ReadFile(Backup() + "/current/backup.version"), ReadFile(marker));
}

TEST_F(Versioning, FilesOverMaxSizeKeepNoVersion) {
    struct Case {
        const char* name;
        size_t size;
        bool kept;
    } cases[] = {
        {"at the limit", 10485760, true},
        {"one byte over", 10485761, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::system(("rm -rf '" + Src() + "' '" + Backup() + "'").c_str());
        g_now += 86400;
        Put("big.bin", std::string(c.size, 'a'), 1700000000);
        ASSERT_EQ(Run().i64FilesBackedUp, 1);
        Put("big.bin", std::string(c.size, 'b'), 1700000100);
        std::string log;
        ASSERT_EQ(Run(&log).i64FilesBackedUp, 1);
        const std::string kept = Backup() + "/" + VersionFolderDate(g_now) + "/src/big.bin";
        EXPECT_EQ(PathExists(kept), c.kept);
        EXPECT_NE(log.find(Entry(Src() + "/big.bin", c.kept ? 2 : 1)), std::string::npos);
    }
}

TEST_F(LocalEngineTest, TheAttributeWordDecidesWhatHappensToTheBackupFolder) {
    struct Case {
        const char* name;
        std::string attr;  // empty: no "backup.attr"
        bool compressed;
        bool foreignFile;  // the folder holds a file before the run
        bool keptInPlace;  // that file is still in the backup folder
        bool setAside;     // the folder was moved to "<id>.<time>.orphaned"
        uint32_t word;     // "backup.attr" after the run
    } cases[] = {
        {"empty folder, plain profile", "", false, false, false, false, 0},
        {"foreign content, plain profile", "", false, true, false, true, 0},
        {"foreign content, compressed profile", "", true, true, false, true, 1},
        {"same word", std::string("\x01\0\0\0", 4), true, true, true, false, 1},
        {"compressed before, plain now", std::string("\x01\0\0\0", 4), false, true, false, false, 0},
        {"plain before, compressed now", std::string("\0\0\0\0", 4), true, true, false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::system(("rm -rf '" + Dest() + "'/*").c_str());
        ASSERT_TRUE(CreateDirectoryTree(Backup(), false));
        if (!c.attr.empty()) WriteFile(Backup() + "/backup.attr", c.attr);
        if (c.foreignFile) WriteFile(Backup() + "/theirs.txt", "precious");
        profile.compressed = c.compressed;
        Put("a.txt", "a");
        std::string log;
        ASSERT_EQ(Run(&log).iLastError, 0);
        EXPECT_EQ(PathExists(Backup() + "/theirs.txt"), c.keptInPlace);
        int orphans = 0;
        for (const std::string& name : Entries(Dest())) {
            if (name.rfind("P1.", 0) == 0 && name.size() > 12 && name.substr(name.size() - 9) == ".orphaned") {
                ++orphans;
                EXPECT_EQ(ReadFile(Dest() + "/" + name + "/theirs.txt"), "precious");
            }
        }
        EXPECT_EQ(orphans, c.setAside ? 1 : 0);
        unsigned char bytes[4];
        const std::string stored = ReadFile(Backup() + "/backup.attr");
        ASSERT_EQ(stored.size(), 4u);
        std::copy(stored.begin(), stored.end(), bytes);
        EXPECT_EQ(DecodeBackupAttr(bytes), c.word);
        EXPECT_TRUE(PathExists(Backup() + (c.compressed ? "/src/a.txt.gz" : "/src/a.txt")));
    }
}

TEST_F(LocalEngineTest, AnUnreadableAttributeFileFailsTheRunAndTouchesNothing) {
    ASSERT_TRUE(CreateDirectoryTree(Backup(), false));
    WriteFile(Backup() + "/backup.attr", "12345");  // not 4 bytes
    WriteFile(Backup() + "/theirs.txt", "precious");
    Put("a.txt", "a");
    expectError = true;
    EXPECT_EQ(Run().iLastError, eEngineErrorInit);
    EXPECT_EQ(ReadFile(Backup() + "/theirs.txt"), "precious");
    EXPECT_EQ(ReadFile(Backup() + "/backup.attr"), "12345");
}
