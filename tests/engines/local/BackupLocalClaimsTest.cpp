// Every stored name of a local backup belongs to one source path, whichever
// way its copy is asked for: letters a removable disk folds beyond ASCII,
// a twin that arrives in a continuous run, a left-out name beside a kept
// one, and sources whose names meet. What is left out is counted, what is
// stored comes back with its own bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/RemovableDisk.h"
#include "LocalEngineTestSupport.h"

namespace localtest {
namespace {

using testsupport::RemovableDisk;
namespace fs = std::filesystem;

void NoPause(uint32_t) {}

// Every file below a folder by its path from there, with its bytes.
std::map<std::string, std::string> FilesBelow(const std::string& folder) {
    std::map<std::string, std::string> out;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file()) out[fs::relative(it->path(), folder).string()] = ReadFile(it->path().string());
    return out;
}

// The backup's sources in a fresh restore, each folder below the set by name.
std::map<std::string, std::map<std::string, std::string>> RestoredFolders(const std::string& set) {
    std::map<std::string, std::map<std::string, std::string>> out;
    std::error_code error;
    for (fs::directory_iterator it(set, error), end; !error && it != end; it.increment(error))
        if (it->is_directory()) out[it->path().filename().string()] = FilesBelow(it->path().string());
    return out;
}

class ClaimsTest : public LocalEngineTest {
protected:
    // A continuous run whose first scan's work is done: it watches.
    std::unique_ptr<CBackupLocal> StartWatching() {
        flags = eEngineFlagLocal | eEngineFlagContinuous;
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
    // Of the source files, those a restore gives back must hold their own
    // bytes, and each other one must be a counted failed file naming the
    // name that kept the place.
    void ExpectEachFileItsOwnCopyOrCounted(const std::map<std::string, std::string>& restored, int failed,
                                           const std::string& log) {
        const std::map<std::string, std::string> source = FilesBelow(Src());
        int missing = 0;
        for (const auto& [name, bytes] : source) {
            const auto found = restored.find(name);
            if (found != restored.end()) {
                EXPECT_EQ(found->second, bytes) << name << " came back with another file's bytes";
                continue;
            }
            ++missing;
            EXPECT_NE(log.find(Entry(Src() + "/" + name, 11)), std::string::npos) << name << " left out uncounted";
        }
        for (const auto& [name, bytes] : restored) EXPECT_TRUE(source.count(name)) << "no such source file: " << name;
        EXPECT_EQ(missing, failed);
    }
};

class ClaimsOnDiskTest : public ClaimsTest, public ::testing::WithParamInterface<RemovableDisk::Kind> {
protected:
    void SetUp() override {
        ClaimsTest::SetUp();
        const std::string why = disk.Mount(GetParam());
        if (!why.empty()) GTEST_SKIP() << "no removable-disk file system here: " << why;
        destination = disk.Path();
        profile.localPath = Dest();
    }
    void TearDown() override {
        if (!disk.Path().empty()) EXPECT_TRUE(disk.Unmount());
        ClaimsTest::TearDown();
    }

    RemovableDisk disk;
};

std::string DiskName(const ::testing::TestParamInfo<RemovableDisk::Kind>& info) {
    return RemovableDisk::Name(info.param);
}

INSTANTIATE_TEST_SUITE_P(Disks, ClaimsOnDiskTest,
                         ::testing::Values(RemovableDisk::Kind::Fat, RemovableDisk::Kind::ExFat), DiskName);

// The disk folds letters beyond Latin-1 by its up-case table: of each pair
// one is stored, the other counted, and a restore gives each stored file
// its own bytes; an unchanged run copies nothing again.
TEST_P(ClaimsOnDiskTest, LettersTheDiskFoldsNeverShareOneCopy) {
    for (const char* name : {"Č", "č", "Ł", "ł", "Я", "я", "Σ", "σ"})
        Put(std::string(name) + ".txt", std::string("the bytes of ") + name + "\n");
    Put("plain.txt", "plain\n");
    // A folder the disk takes for another: each file below it counts.
    Put("Dir/x.txt", "x in Dir\n");
    Put("Dir/y.txt", "y in Dir\n");
    Put("dir/z.txt", "z in dir\n");
    std::string log;
    const ENGINESTATUS first = Run(&log);
    EXPECT_EQ(first.iLastError, 0);
    EXPECT_EQ(first.i64FilesBackedUp + first.iFilesErrors, 12);
    EXPECT_GE(first.iFilesErrors, 5) << log;

    const std::string out = root / "out";
    EXPECT_EQ(RestoreAll(out).iFilesErrors, 0);
    ExpectEachFileItsOwnCopyOrCounted(FilesBelow(out + "/P1/src"), first.iFilesErrors, log);

    const ENGINESTATUS again = Run();
    EXPECT_EQ(again.iFilesErrors, first.iFilesErrors);
    EXPECT_EQ(again.i64FilesBackedUp, 0) << "an unchanged run copied again";
}

// A twin that appears while a continuous run watches, beside a stored file
// or inside a stored folder, is counted, never written over the stored
// name's copy; a delete of it takes nothing away.
TEST_P(ClaimsOnDiskTest, ATwinNewInAContinuousRunIsCountedAndLeavesTheStoredCopy) {
    profile.syncMode = true;
    Put("A.txt", "upper case\n");
    Put("Sub/x.txt", "x in Sub\n");
    auto engine = StartWatching();
    EXPECT_EQ(ReadFile(Backup() + "/src/A.txt"), "upper case\n");

    WriteFile(Src() + "/a.txt", "lower case, longer\n");
    WriteFile(Src() + "/Sub/X.txt", "X in Sub\n");
    // Changes are taken in order: once the last is stored, the twins were seen.
    WriteFile(Src() + "/z.txt", "the last change\n");
    EXPECT_TRUE(testsupport::WaitFor([&] { return ReadFile(Backup() + "/src/z.txt") == "the last change\n"; }));
    EXPECT_EQ(Status(*engine).iFilesErrors, 2);
    ASSERT_EQ(::unlink((Src() + "/a.txt").c_str()), 0);
    WriteFile(Src() + "/zz.txt", "after the delete\n");
    EXPECT_TRUE(testsupport::WaitFor([&] { return ReadFile(Backup() + "/src/zz.txt") == "after the delete\n"; }));
    EXPECT_TRUE(engine->Stop());
    const ENGINESTATUS stopped = Status(*engine);
    EXPECT_EQ(stopped.iFilesErrors, 2);
    const std::string log = ReadFile(engine->m_pBackupLog->GetLogFilePath());
    EXPECT_NE(log.find(Entry(Src() + "/a.txt", 11)), std::string::npos) << log;
    EXPECT_NE(log.find(Entry(Src() + "/Sub/X.txt", 11)), std::string::npos) << log;
    engine.reset();

    const std::string out = root / "out";
    EXPECT_EQ(RestoreAll(out).iFilesErrors, 0);
    const std::map<std::string, std::string> want = {{"A.txt", "upper case\n"},
                                                     {"Sub/x.txt", "x in Sub\n"},
                                                     {"z.txt", "the last change\n"},
                                                     {"zz.txt", "after the delete\n"}};
    EXPECT_EQ(FilesBelow(out + "/P1/src"), want);
}

// A left-out name takes no place: the kept name equal to it but for case
// is stored, and nothing is counted.
TEST_P(ClaimsOnDiskTest, ALeftOutNameLeavesItsTwinToBeStored) {
    profile.excludes = {Src() + "/Note.txt"};
    Put("Note.txt", "left out\n");
    Put("note.txt", "wanted\n");
    const ENGINESTATUS run = Run();
    EXPECT_EQ(run.iFilesErrors, 0);
    EXPECT_EQ(run.i64FilesBackedUp, 1);
    const std::string out = root / "out";
    EXPECT_EQ(RestoreAll(out).iFilesErrors, 0);
    EXPECT_EQ(FilesBelow(out + "/P1/src"), (std::map<std::string, std::string>{{"note.txt", "wanted\n"}}));
}

// Sources named alike, also alike but for case, keep stored folders of
// their own through sync runs.
TEST_P(ClaimsOnDiskTest, SourcesNamedAlikeKeepFoldersOfTheirOwn) {
    profile.syncMode = true;
    profile.itemIds.clear();
    const std::vector<std::string> sources = {root / "home/Documents", root / "disk/Documents",
                                              root / "other/documents"};
    profile.sourceItems = sources;
    std::map<std::string, std::map<std::string, std::string>> want;
    for (size_t i = 0; i < sources.size(); ++i) {
        const std::string bytes = "source " + std::to_string(i) + "\n";
        ASSERT_TRUE(CreateDirectoryTree(sources[i] + "/own" + std::to_string(i) + ".txt", true));
        WriteFile(sources[i] + "/own" + std::to_string(i) + ".txt", bytes);
        WriteFile(sources[i] + "/shared.txt", bytes);
        want["#" + std::to_string(i)] = FilesBelow(sources[i]);
    }
    for (int run = 0; run < 2; ++run) {
        const ENGINESTATUS status = Run();
        EXPECT_EQ(status.iLastError, 0);
        EXPECT_EQ(status.iFilesErrors, 0);
    }
    const std::string out = root / "out";
    EXPECT_EQ(RestoreAll(out).iFilesErrors, 0);
    const auto restored = RestoredFolders(out + "/P1");
    ASSERT_EQ(restored.size(), sources.size());
    std::map<std::string, std::map<std::string, std::string>> got;
    for (const auto& [name, files] : restored)
        for (const auto& [wanted, wantedFiles] : want)
            if (files == wantedFiles) got[wanted] = files;
    EXPECT_EQ(got, want);
}

// The first of two sources named alike keeps the folder earlier runs gave
// it; the second gets one of its own.
TEST_F(ClaimsTest, TwoSourcesNamedAlikeGetDistinctNumbersAndTheFirstKeepsItsFolder) {
    profile.syncMode = true;
    profile.itemIds.clear();
    const std::string home = root / "home/Documents", other = root / "disk/Documents";
    profile.sourceItems = {home, other};
    ASSERT_TRUE(CreateDirectoryTree(home, false));
    ASSERT_TRUE(CreateDirectoryTree(other, false));
    WriteFile(home + "/a.txt", "home's a\n");
    WriteFile(other + "/a.txt", "disk's a\n");
    WriteFile(other + "/b.txt", "disk's b\n");
    for (int run = 0; run < 2; ++run) EXPECT_EQ(Run().iFilesErrors, 0);
    EXPECT_EQ(ReadFile(Backup() + "/Documents-1/a.txt"), "home's a\n");
    EXPECT_FALSE(PathExists(Backup() + "/Documents-1/b.txt"));
    EXPECT_EQ(ReadFile(Backup() + "/Documents-2/a.txt"), "disk's a\n");
    EXPECT_EQ(ReadFile(Backup() + "/Documents-2/b.txt"), "disk's b\n");
}

}  // namespace
}  // namespace localtest
