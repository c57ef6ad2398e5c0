// Where sources and the destination lie: a source given as a link to a
// folder, a destination inside a source (or equal to one).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "engines/local/LocalEngineTestSupport.h"

using namespace localtest;

namespace {

// Every entry below folder, as relative paths.
std::set<std::string> Entries(const std::string& folder) {
    std::set<std::string> out;
    if (!std::filesystem::exists(folder)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        out.insert(std::filesystem::relative(e.path(), folder).string());
    return out;
}

struct LinkCase {
    const char* name;
    bool encrypted;
};

class LinkedSource : public LocalEngineTest, public ::testing::WithParamInterface<LinkCase> {};

}  // namespace

TEST_P(LinkedSource, IsBackedUpAsItsFolderUnderItsOwnNameAndSyncKeepsIt) {
    const LinkCase c = GetParam();
    if (c.encrypted) UseEncryption();
    profile.syncMode = true;
    const std::string docs = root / "home/Docs";
    const std::string moved = root / "data/Elsewhere";
    profile.sourceItems = {docs};
    profile.itemIds = {{docs, 1}};
    ASSERT_TRUE(CreateDirectoryTree(root / "home", false));
    ASSERT_TRUE(CreateDirectoryTree(root / "data", false));
    const std::map<std::string, std::string> files = {
        {"Docs/a.txt", "alpha"}, {"Docs/sub/b.txt", "beta"}, {"Docs/sub/deeper/c.txt", "gamma"}};
    for (const auto& [rel, bytes] : files) {
        const std::string path = root / ("home/" + rel);
        ASSERT_TRUE(CreateDirectoryTree(path, true));
        WriteFile(path, bytes);
        SetTime(path, 1700000000);
    }
    // A link below the source stays a link: not followed, not stored.
    ASSERT_EQ(::symlink((root / "data").c_str(), (docs + "/sub/outside").c_str()), 0);
    WriteFile(root / "data/not-a-source.txt", "x");

    const ENGINESTATUS first = Run();
    ASSERT_EQ(first.iLastError, 0);
    ASSERT_EQ(first.i64FilesBackedUp, 3);

    // The folder moves away and a link takes its place.
    ASSERT_EQ(::rename(docs.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::symlink(moved.c_str(), docs.c_str()), 0);
    std::string log;
    const ENGINESTATUS second = Run(&log);
    EXPECT_EQ(second.iLastError, 0);
    EXPECT_EQ(second.iFilesErrors, 0);
    EXPECT_EQ(second.i64FilesInspected, 3);
    EXPECT_EQ(second.i64FilesBackedUp, 0) << "the same files, unchanged";
    EXPECT_EQ(CountOf(log, "istatus=\"3\""), 0u) << "sync mode removed nothing\n" << log;
    std::map<std::string, std::string> stored;
    auto drive = Reader();
    ReadTree(*drive, "/", "", root / "scratch", stored);
    EXPECT_EQ(stored, files);

    // A first backup made through the link stores the same, under the
    // link's name, and restores under it.
    ::system(("rm -rf '" + Backup() + "'").c_str());
    const ENGINESTATUS fresh = Run();
    EXPECT_EQ(fresh.iLastError, 0);
    EXPECT_EQ(fresh.i64FilesBackedUp, 3);
    stored.clear();
    ReadTree(*drive, "/", "", root / "scratch", stored);
    EXPECT_EQ(stored, files);
    const ENGINESTATUS restored = RestoreAll(root / "out");
    EXPECT_EQ(restored.iFilesErrors, 0);
    const auto back = restoretest::Tree(root / "out/P1");
    for (const auto& [rel, bytes] : files) {
        EXPECT_EQ(back.count(rel) ? back.at(rel) : "(missing)", bytes) << rel;
    }
    EXPECT_EQ(back.count("Docs/sub/outside"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, LinkedSource,
                         ::testing::Values(LinkCase{"plain", false}, LinkCase{"encrypted", true}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

TEST_F(LocalEngineTest, ADestinationInsideASourceIsLeftOutOfEveryRun) {
    struct Case {
        const char* name;
        bool throughLink;  // the profile names the destination through a link to the source
        bool syncMode;
    } cases[] = {{"by its own path", false, false}, {"through a link", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::system(("rm -rf '" + Src() + "' '" + (root / "destlink") + "'").c_str());
        const std::string inside = Src() + "/backups";
        ASSERT_TRUE(CreateDirectoryTree(inside, false));
        if (c.throughLink) {
            ASSERT_EQ(::symlink(Src().c_str(), (root / "destlink").c_str()), 0);
        }
        profile.localPath = c.throughLink ? root / "destlink/backups" : inside;
        profile.syncMode = c.syncMode;
        Put("a.txt", "alpha");
        Put("sub/b.txt", "beta");
        const std::string backup = inside + "/P1";
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE(run);
            const ENGINESTATUS status = Run();
            EXPECT_EQ(status.iLastError, 0);
            EXPECT_EQ(status.iFilesErrors, 0);
            EXPECT_EQ(status.i64FilesInspected, 2);
            EXPECT_EQ(status.i64FilesBackedUp, run == 1 ? 2 : 0);
            EXPECT_EQ(Entries(backup), (std::set<std::string>{"backup.attr", "src", "src/a.txt", "src/sub",
                                                               "src/sub/b.txt"}));
        }
        BACKUPPROFILE stored;
        ASSERT_EQ(BACKUPPROFILE::Load(ProfilePath(), &stored, true), 0);
        EXPECT_EQ(stored.lastMedia, eMediaLocal) << "each run records where it went";
    }
}

TEST_F(LocalEngineTest, ASourceTheDestinationHoldsIsNotBackedUpIntoItself) {
    // A profile written before such profiles were refused.
    struct Case {
        const char* name;
        std::string source;
    } cases[] = {{"the destination itself", Src()}, {"below the destination", Src() + "/inner"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::system(("rm -rf '" + Src() + "'").c_str());
        Put("a.txt", "alpha");
        Put("inner/b.txt", "beta");
        profile.localPath = Src();
        profile.sourceItems = {c.source};
        profile.itemIds = {{c.source, 1}};
        std::string log;
        const ENGINESTATUS status = Run(&log);
        EXPECT_EQ(status.iLastError, 0);
        EXPECT_EQ(status.iFilesErrors, 1) << "the source left out is counted";
        EXPECT_EQ(status.i64FilesBackedUp, 0);
        EXPECT_EQ(Entries(Src() + "/P1"), (std::set<std::string>{"backup.attr"}));
        EXPECT_EQ(CountOf(log, Entry(c.source, 4)), 1u) << log;
        EXPECT_TRUE(logs.HasLog(platform::Utf8ToUtf16Lenient("[e] The source " + c.source +
                                                             " lies in the destination and is not backed up"),
                                eLogError));
    }
}

// A destination given as a link is followed, as a linked source is: the
// backup goes into the folder it leads to, and restores from there.
TEST_F(LocalEngineTest, ADestinationGivenAsALinkIsFollowed) {
    const std::string link = root / "destlink";
    ASSERT_EQ(::symlink(Dest().c_str(), link.c_str()), 0);
    profile.localPath = link;
    Put("a.txt", "alpha");
    Put("sub/b.txt", "beta");
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const ENGINESTATUS status = Run();
        EXPECT_EQ(status.iLastError, 0);
        EXPECT_EQ(status.iFilesErrors, 0);
        EXPECT_EQ(status.i64FilesBackedUp, run == 1 ? 2 : 0);
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(Entries(Backup()),
              (std::set<std::string>{"backup.attr", "src", "src/a.txt", "src/sub", "src/sub/b.txt"}));
    const std::string out = root / "restored";
    const ENGINESTATUS restored = RestoreAll(out);
    EXPECT_EQ(restored.iFilesErrors, 0);
    EXPECT_EQ(ReadFile(out + "/P1/src/a.txt"), "alpha");
    EXPECT_EQ(ReadFile(out + "/P1/src/sub/b.txt"), "beta");
}
