// Local backups to and restores from a removable disk's file systems (FAT,
// exFAT through FUSE): names that differ only by case, times kept coarsely
// or not at all, and numbers made anew at each mount.
#include <fcntl.h>
#include <sys/stat.h>
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "drives/LocalFs.h"
#include "support/CutOffCopy.h"
#include "support/RemovableDisk.h"
#include "LocalEngineTestSupport.h"

namespace localtest {
namespace {

using testsupport::RemovableDisk;

// The names in a folder (nothing when it cannot be listed).
std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class RemovableDiskTest : public LocalEngineTest, public ::testing::WithParamInterface<std::tuple<RemovableDisk::Kind, bool>> {
protected:
    void SetUp() override {
        LocalEngineTest::SetUp();
        const std::string why = disk.Mount(std::get<0>(GetParam()));
        if (!why.empty()) GTEST_SKIP() << "no removable-disk file system here: " << why;
        profile.compressed = std::get<1>(GetParam());
    }
    void TearDown() override {
        EXPECT_TRUE(disk.Unmount());
        LocalEngineTest::TearDown();
    }
    // The backup goes to the disk.
    void BackUpToDisk() {
        destination = disk.Path();
        profile.localPath = Dest();
    }
    std::string Stored(const std::string& name) const {
        return Backup() + "/src/" + (profile.compressed ? name + ".gz" : name);
    }

    RemovableDisk disk;
};

std::string CaseName(const ::testing::TestParamInfo<std::tuple<RemovableDisk::Kind, bool>>& info) {
    return std::string(RemovableDisk::Name(std::get<0>(info.param))) + (std::get<1>(info.param) ? "Compressed" : "Plain");
}

INSTANTIATE_TEST_SUITE_P(Disks, RemovableDiskTest,
                         ::testing::Combine(::testing::Values(RemovableDisk::Kind::Fat, RemovableDisk::Kind::ExFat),
                                            ::testing::Bool()),
                         CaseName);

// "A.txt" and "a.txt" are one name there: the first is stored, the second
// counted with both names, and an unchanged run copies nothing (the copies
// keep their times).
TEST_P(RemovableDiskTest, NamesThatDifferByCaseNeverShareOneCopy) {
    BackUpToDisk();
    Put("A.txt", "upper case\n");
    Put("a.txt", "lower case, longer\n");
    Put("b.txt", "another\n");
    std::string log;
    ENGINESTATUS first = Run(&log);
    EXPECT_EQ(first.iLastError, 0);
    EXPECT_EQ(first.iFilesErrors, 1);
    EXPECT_EQ(first.i64FilesBackedUp, 2);
    const std::string upper = Src() + "/A.txt", lower = Src() + "/a.txt";
    const size_t entry = log.find(Entry(lower, 11));
    ASSERT_NE(entry, std::string::npos) << log;
    // The failure line names both.
    const size_t line = log.rfind('<', entry);
    const std::string text = log.substr(line, log.find('>', entry) - line);
    EXPECT_NE(text.find(upper), std::string::npos) << text;
    EXPECT_NEAR(static_cast<double>(MTime(Stored("b.txt"))), 1700000000.0, 2.0) << "the copy keeps no time";

    const std::string out = root / "out";
    EXPECT_EQ(RestoreAll(out).iFilesErrors, 0);
    EXPECT_EQ(ReadFile(out + "/P1/src/A.txt"), "upper case\n");
    EXPECT_EQ(ReadFile(out + "/P1/src/b.txt"), "another\n");
    EXPECT_FALSE(testsupport::Exists(out + "/P1/src/a.txt"));

    const ENGINESTATUS again = Run();
    EXPECT_EQ(again.iFilesErrors, 1);
    EXPECT_EQ(again.i64FilesBackedUp, 0) << "an unchanged run copied again";
}

// A restore into the disk does the same.
TEST_P(RemovableDiskTest, RestoreIntoTheDiskCountsTheSecondOfTwoNames) {
    Put("A.txt", "upper case\n");
    Put("a.txt", "lower case, longer\n");
    ASSERT_EQ(Run().iFilesErrors, 0);
    const std::string out = disk.Path() + "/out";
    const ENGINESTATUS restored = RestoreAll(out);
    EXPECT_EQ(restored.iFilesErrors, 1);
    EXPECT_EQ(ReadFile(out + "/P1/src/A.txt"), "upper case\n");
    EXPECT_EQ(NamesIn(out + "/P1/src"), std::vector<std::string>({"A.txt"}));
}

// A copy a crash cut off is found again after the disk was mounted anew:
// the next run removes it, and no restore gives it back as a file.
TEST_P(RemovableDiskTest, CopyCutOffBeforeARemountIsNoUserFile) {
    BackUpToDisk();
    namedTempFiles = true;
    Put("keep.txt", "kept\n");
    ASSERT_EQ(Run().iFilesErrors, 0);
    Put("big.bin", std::string(300000, 'b'));
    CLocalDrive drive;
    drive.SetRoot(Backup());
    drive.SetCompress(profile.compressed);
    drive.SetNamedTempFiles(true);
    drive.SetTempRecord(std::make_shared<localfs::TempRecord>(CBackupLocal::TempRecordPath()));
    const std::string stored = profile.compressed ? "/src/big.bin.gz" : "/src/big.bin";
    testsupport::CutOffCopy(drive, [&](CLocalDrive& d) { d.PutFile(stored, Src() + "/big.bin", false, false); });
    const auto leftovers = [&] {
        std::vector<std::string> found;
        for (const std::string& name : NamesIn(Backup() + "/src"))
            if (localfs::IsTempFileName(name)) found.push_back(name);
        return found;
    };
    ASSERT_EQ(leftovers().size(), 1u);
    ASSERT_TRUE(disk.Remount());
    {
        // Changed before the next run starts, as a crashed run's file is.
        struct stat st {};
        ASSERT_EQ(::stat((Backup() + "/src/" + leftovers().at(0)).c_str(), &st), 0);
        ASSERT_TRUE(testsupport::WaitFor([&] { return ::time(nullptr) > st.st_ctim.tv_sec; }));
    }

    // Listed before any run removes it: it is no entry of the backup.
    const auto reader = Reader();
    reader->SetHiddenRecord(std::make_shared<localfs::TempRecord>(CBackupLocal::TempRecordPath()));
    LocalItemList items;
    ASSERT_TRUE(reader->ListDirectory("/src", items));
    for (const LOCALITEM& item : items) EXPECT_FALSE(localfs::IsTempFileName(item.name)) << item.name;

    const ENGINESTATUS status = Run();
    EXPECT_EQ(status.iFilesErrors, 0);
    EXPECT_TRUE(testsupport::WaitFor([&] { return leftovers().empty(); })) << "the leftover stays";
    const std::string out = root / "out";
    EXPECT_EQ(RestoreAll(out).iFilesErrors, 0);
    EXPECT_EQ(NamesIn(out + "/P1/src"), std::vector<std::string>({"big.bin", "keep.txt"}));
    EXPECT_EQ(ReadFile(out + "/P1/src/big.bin"), std::string(300000, 'b'));
}

// The disk is detached while the run writes to it: the rest of the run is
// not written under its empty mount point, on the disk below, and the run
// fails with its destination missing.
TEST_P(RemovableDiskTest, DetachedDuringTheRunNothingIsWrittenBelowItsMountPoint) {
    BackUpToDisk();
    for (int i = 0; i < 200; ++i) Put("f" + std::to_string(i) + ".txt", std::string(20000, 'x'));
    const std::string mountPoint = disk.Path();
    std::atomic<bool> detached{false};
    server.onNotice = [&](int type) {
        if (type != 3 || detached.exchange(true)) return;
        ASSERT_TRUE(disk.DetachLazily());
    };
    prepareEngine = [](CBackupLocal& engine) { engine.m_flushFileSystem = [](const std::string&) { return true; }; };
    auto engine = MakeEngine();
    ASSERT_TRUE(engine->Start());
    ENGINESTATUS status;
    EXPECT_TRUE(testsupport::WaitFor([&] {
        engine->GetStatus(status);
        return status.iProgress == 100;
    }));
    engine->Stop();
    engine->GetStatus(status);
    engine.reset();
    ASSERT_TRUE(detached);
    std::error_code error;
    EXPECT_TRUE(std::filesystem::is_empty(mountPoint, error)) << "the run went on below the mount point";
    EXPECT_EQ(status.iLastError, eEngineErrorInit);
    const auto types = server.Types();
    EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end()) << "no DestinationMissing";
}

// A file saved again a second after its copy is stored by the next run
// where the destination keeps times exactly.
class SavedAgainTest : public LocalEngineTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Profiles, SavedAgainTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Compressed" : "Plain"); });

TEST_P(SavedAgainTest, FileSavedAgainASecondAfterItsCopyIsStored) {
    profile.compressed = GetParam();
    Put("f.txt", "first\n", 1700000000);
    ASSERT_EQ(Run().iFilesErrors, 0);
    Put("f.txt", "again\n", 1700000001);
    const ENGINESTATUS second = Run();
    EXPECT_EQ(second.iFilesErrors, 0);
    EXPECT_EQ(second.i64FilesBackedUp, 1);
    const std::string out = root / "out";
    EXPECT_EQ(RestoreAll(out).iFilesErrors, 0);
    EXPECT_EQ(ReadFile(out + "/P1/src/f.txt"), "again\n");
}

// Saved again within the second of its copy: the fraction of the second
// tells, where the destination keeps it (the test's folder does).
TEST_P(SavedAgainTest, FileSavedAgainWithinTheSecondOfItsCopyIsStored) {
    profile.compressed = GetParam();
    const auto save = [&](const std::string& bytes, long nanoseconds) {
        Put("f.txt", bytes);
        const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (Src() + "/f.txt").c_str(), times, 0), 0);
    };
    save("first\n", 100000000);
    ASSERT_EQ(Run().iFilesErrors, 0);
    save("again\n", 600000000);
    const ENGINESTATUS second = Run();
    EXPECT_EQ(second.iFilesErrors, 0);
    EXPECT_EQ(second.i64FilesBackedUp, 1);
    // Unchanged since: nothing to store.
    EXPECT_EQ(Run().i64FilesBackedUp, 0);
    const std::string out = root / "out";
    EXPECT_EQ(RestoreAll(out).iFilesErrors, 0);
    EXPECT_EQ(ReadFile(out + "/P1/src/f.txt"), "again\n");
}

}  // namespace
}  // namespace localtest
