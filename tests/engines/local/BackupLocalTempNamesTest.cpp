// Files named like the engine's temporary copies are the user's like any
// other: stored, kept, not copied again, restored. Only what a cut-off copy
// really left (noted by the drive) is removed by the next run, and a listing
// never shows it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "drives/LocalFs.h"
#include "engines/local/LocalEngineTestSupport.h"
#include "support/CutOffCopy.h"

using namespace localtest;

namespace {

struct NameCase {
    const char* name;
    bool compressed, encrypted, versioned, named;
};

class TempNames : public LocalEngineTest, public ::testing::WithParamInterface<NameCase> {
protected:
    void Configure() {
        const NameCase& c = GetParam();
        profile.compressed = c.compressed;
        if (c.encrypted) UseEncryption();
        profile.versioned = c.versioned;
        namedTempFiles = c.named;
    }
    // Stored path (below the tree) -> inode, of every file of the backup.
    std::map<std::string, ino_t> StoredInodes() {
        std::map<std::string, ino_t> out;
        const std::string tree = Backup() + (profile.versioned ? "/current" : "");
        for (const auto& e : std::filesystem::recursive_directory_iterator(tree)) {
            struct stat st {};
            if (e.is_regular_file() && ::lstat(e.path().c_str(), &st) == 0)
                out[std::filesystem::relative(e.path(), tree).string()] = st.st_ino;
        }
        return out;
    }
};

const NameCase kCases[] = {
    {"Plain", false, false, false, false},          {"PlainNamed", false, false, false, true},
    {"Compressed", true, false, false, false},      {"CompressedNamed", true, false, false, true},
    {"Encrypted", false, true, false, false},       {"EncryptedNamed", false, true, false, true},
    {"BothVersioned", true, true, true, false},     {"BothVersionedNamed", true, true, true, true},
    {"PlainVersioned", false, false, true, false},  {"PlainVersionedNamed", false, false, true, true},
};

}  // namespace

TEST_P(TempNames, UserFilesNamedLikeTemporaryCopiesAreStoredKeptAndRestored) {
    Configure();
    const std::map<std::string, std::string> files = {
        {"src/.0123abcd.report.incomplete", "a report"},
        {"src/.0123abcd.report.gz.incomplete", "compressed-looking report"},
        {"src/sub/.89abcdef.index.incomplete", "an index-looking file"},
        {"src/plain.txt", "plain"},
    };
    for (const auto& [rel, bytes] : files) Put(rel.substr(4), bytes);

    const ENGINESTATUS first = Run();
    ASSERT_EQ(first.iLastError, 0);
    EXPECT_EQ(first.iFilesErrors, 0);
    EXPECT_EQ(first.i64FilesBackedUp, static_cast<int64_t>(files.size()));
    std::map<std::string, std::string> stored;
    auto drive = Reader();
    ReadTree(*drive, "/", "", root / "scratch", stored);
    EXPECT_EQ(stored, files);
    const std::map<std::string, ino_t> inodes = StoredInodes();

    // The next runs find them stored and copy nothing.
    for (int run = 2; run <= 3; ++run) {
        SCOPED_TRACE(run);
        const ENGINESTATUS again = Run();
        EXPECT_EQ(again.iLastError, 0);
        EXPECT_EQ(again.i64FilesBackedUp, 0);
        EXPECT_EQ(StoredInodes(), inodes) << "nothing removed, nothing copied again";
    }

    const ENGINESTATUS restored = RestoreAll(root / "out");
    EXPECT_EQ(restored.iFilesErrors, 0);
    // A versioned backup comes back with its layout.
    const std::string prefix = profile.versioned ? "current/" : "";
    std::map<std::string, std::string> back;
    for (const auto& [rel, bytes] : restoretest::Tree(root / "out/P1"))
        if (rel.back() != '/' && rel.compare(0, prefix.size(), prefix) == 0) back[rel.substr(prefix.size())] = bytes;
    EXPECT_EQ(back, files);
}

// A copy cut off (the changed file's, as a crash cuts it) leaves nothing
// where unnamed files can be made, else a noted file: no listing shows it,
// the next run removes it, and the stored copy stays good throughout.
TEST_P(TempNames, WhatACutOffCopyLeftIsRemovedByTheNextRun) {
    Configure();
    Put("big.bin", std::string(300000, 'a'));
    Put(".0123abcd.big.bin.incomplete", "a user's file");
    ASSERT_EQ(Run().i64FilesBackedUp, 2);
    const std::map<std::string, ino_t> before = StoredInodes();
    std::map<std::string, std::string> stored;
    {
        auto drive = Reader();
        ReadTree(*drive, "/", "", root / "scratch", stored);
    }
    // The stored path of big.bin.
    std::string bigStored;
    {
        auto drive = Reader();
        LocalItemList top, inside;
        ASSERT_TRUE(drive->ListDirectory("/", top));
        ASSERT_EQ(top.size(), 1u);
        const std::string folder = "/" + top.front().name;
        ASSERT_TRUE(drive->ListDirectory(folder, inside));
        for (const LOCALITEM& item : inside)
            if (item.realname == "big.bin") bigStored = folder + "/" + item.name;
    }
    ASSERT_FALSE(bigStored.empty());

    Put("big.bin", std::string(300000, 'b'), 1700000100);
    {
        auto drive = Reader();
        drive->SetTempRecord(std::make_shared<localfs::TempRecord>(CBackupLocal::TempRecordPath()));
        drive->SetNamedTempFiles(GetParam().named);
        testsupport::CutOffCopy(*drive, [&](CLocalDrive& d) { d.PutFile(bigStored, Src() + "/big.bin", false, false); });
    }
    std::map<std::string, ino_t> after = StoredInodes();
    std::vector<std::string> left;
    for (const auto& [rel, ino] : after)
        if (!before.count(rel)) left.push_back(rel);
    ASSERT_EQ(left.size(), GetParam().named ? 1u : 0u);
    {
        // Not listed: what is read is what the run stored.
        std::map<std::string, std::string> now;
        auto drive = Reader();
        drive->SetTempRecord(std::make_shared<localfs::TempRecord>(CBackupLocal::TempRecordPath()));
        ReadTree(*drive, "/", "", root / "scratch", now);
        EXPECT_TRUE(now == stored) << "the listing shows the leftover";
    }
    {
        // A restore before the next run restores the stored copies only.
        const ENGINESTATUS early = RestoreAll(root / "early");
        EXPECT_EQ(early.iFilesErrors, 0);
        std::map<std::string, std::string> back;
        for (const auto& [rel, bytes] : restoretest::Tree(root / "early/P1"))
            if (rel.back() != '/') back[rel.substr(profile.versioned ? 8 : 0)] = bytes;
        EXPECT_TRUE(back == stored) << "the leftover is restored";
    }
    if (!left.empty()) {
        // Changed before the next run starts, as a crashed run's file is.
        struct stat st {};
        const std::string tree = Backup() + (profile.versioned ? "/current/" : "/");
        ASSERT_EQ(::stat((tree + left[0]).c_str(), &st), 0);
        ASSERT_TRUE(testsupport::WaitFor([&] { return ::time(nullptr) > st.st_ctim.tv_sec; }));
    }

    const ENGINESTATUS next = Run();
    EXPECT_EQ(next.iLastError, 0);
    EXPECT_EQ(next.i64FilesBackedUp, 1);
    ASSERT_TRUE(testsupport::WaitFor([&] {
        for (const auto& [rel, ino] : StoredInodes())
            if (!before.count(rel)) return false;
        return true;
    })) << "the leftover is removed";
    EXPECT_EQ(StoredInodes().size(), before.size());
    const ENGINESTATUS restored = RestoreAll(root / "out");
    EXPECT_EQ(restored.iFilesErrors, 0);
    const std::string back = root / (profile.versioned ? "out/P1/current/src/" : "out/P1/src/");
    EXPECT_TRUE(ReadFile(back + "big.bin") == std::string(300000, 'b'));
    EXPECT_EQ(ReadFile(back + ".0123abcd.big.bin.incomplete"), "a user's file");
}

INSTANTIATE_TEST_SUITE_P(Profiles, TempNames, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });
