// The local-folder drive's folders, renames and deletions, versioning, and
// what hostile paths and links cannot reach.
#include "LocalDriveFixture.h"

using namespace localdrivetest;

namespace {

// --- folders, renames, deletions ---------------------------------------------

TEST_F(LocalDriveTest, FolderRecordsNameTheFolder) {
    const TestKey key(0x49);
    m_drive.SetKey(key.bytes);
    ASSERT_TRUE(m_drive.CreateDirectory("/dir001", "Holiday 2025"));
    const std::string record = ReadFile(Stored("/dir001/index"));
    ASSERT_GE(record.size(), 3u);
    EXPECT_EQ(record[0], 1);
    const int n = (static_cast<uint8_t>(record[1]) << 8) | static_cast<uint8_t>(record[2]);
    ASSERT_EQ(record.size(), static_cast<size_t>(3 + n));  // the header alone
    std::string name;
    ASSERT_TRUE(DecryptEncryptionHeader(name, record.data() + 3, static_cast<int>(record.size()) - 3, key.bytes, nullptr));
    EXPECT_EQ(name, "Holiday 2025");

    // Made again: the record is written anew.
    ASSERT_TRUE(m_drive.CreateDirectory("/dir001", "Holiday 2026"));
    LOCALITEM item;
    ASSERT_TRUE(m_drive.GetItemInfo("/dir001", item));
    EXPECT_EQ(item.realname, "Holiday 2026");

    // The parent must exist; nothing is left behind.
    EXPECT_FALSE(m_drive.CreateDirectory("/dir009/dir001", "x"));
    EXPECT_FALSE(Exists(Stored("/dir009")));
    EXPECT_EQ(RawNames(Stored("/dir001")), std::vector<std::string>{"index"});

    // Renaming rewrites only the record.
    ASSERT_TRUE(m_drive.RenameDirectory("/dir001", "/home/user/Renamed"));
    ASSERT_TRUE(m_drive.GetItemInfo("/dir001", item));
    EXPECT_EQ(item.realname, "Renamed");
    EXPECT_EQ(RawNames(m_root), std::vector<std::string>{"dir001"});
    EXPECT_FALSE(m_drive.RenameDirectory("/dir404", "/x"));
    EXPECT_EQ(m_drive.GetLastDriveError(), eLocalDriveNotFound);
}

TEST_F(LocalDriveTest, FoldersWithoutKey) {
    ASSERT_TRUE(m_drive.CreateFolder("/a/b/c"));
    ASSERT_TRUE(m_drive.CreateDirectory("/a/d", "ignored without a key"));
    EXPECT_EQ(RawNames(Stored("/a")), (std::vector<std::string>{"b", "d"}));
    ASSERT_TRUE(m_drive.PutFile("/a/b/c/f.txt", Source("f.txt", "f"), false, false));
    ASSERT_TRUE(m_drive.RenameDirectory("/a/b", "/a/e"));
    EXPECT_EQ(ReadFile(Stored("/a/e/c/f.txt")), "f");
    EXPECT_FALSE(m_drive.RenameDirectory("/a/missing", "/a/x"));
    EXPECT_EQ(m_drive.GetLastDriveError(), eLocalDriveNotFound);

    ASSERT_TRUE(m_drive.RemoveTree("/a/e", true));
    EXPECT_TRUE(RawNames(Stored("/a/e")).empty());
    ASSERT_TRUE(m_drive.RemoveTree("/a", false));
    EXPECT_FALSE(Exists(Stored("/a")));
    ASSERT_TRUE(m_drive.PutFile("/top.txt", Source("t", "t"), false, false));
    ASSERT_TRUE(m_drive.RemoveTree("/", true));
    EXPECT_TRUE(Exists(m_root));
    EXPECT_TRUE(RawNames(m_root).empty());
}

// --- versioning --------------------------------------------------------------

class LocalVersioningTest : public LocalDriveTest {
protected:
    void SetUp() override {
        LocalDriveTest::SetUp();
        m_drive.SetVersioning(true);
        m_drive.SetVersionFolder("07Mar2026");
    }
    std::string Current(const std::string& rel) const { return m_root + "/current" + rel; }
    std::string Version(const std::string& rel) const { return m_root + "/07Mar2026" + rel; }
};

TEST_F(LocalVersioningTest, ReplacedFilesMoveIntoTheVersionFolder) {
    ASSERT_TRUE(m_drive.PutFile("/docs/a.txt", Source("a.txt", "version one"), false, false));
    ASSERT_TRUE(m_drive.PutFile("/docs/a.txt", Source("a.txt", "version two"), false, true));
    EXPECT_EQ(ReadFile(Current("/docs/a.txt")), "version two");
    EXPECT_EQ(ReadFile(Version("/docs/a.txt")), "version one");

    // Without keeping the old version the copy is simply replaced.
    ASSERT_TRUE(m_drive.PutFile("/docs/b.txt", Source("b.txt", "b one"), false, false));
    ASSERT_TRUE(m_drive.PutFile("/docs/b.txt", Source("b.txt", "b two"), false, false));
    EXPECT_FALSE(Exists(Version("/docs/b.txt")));

    // Replaced twice in one run: the version folder keeps the copy from before the run.
    ASSERT_TRUE(m_drive.PutFile("/docs/a.txt", Source("a.txt", "version three"), false, true));
    EXPECT_EQ(ReadFile(Current("/docs/a.txt")), "version three");
    EXPECT_EQ(ReadFile(Version("/docs/a.txt")), "version one");
}

// The old copy gets its place in the version folder before the new one
// takes its place in the tree: when that last step fails, the tree still
// holds the old copy.
TEST_F(LocalVersioningTest, AFailedReplacementKeepsTheOldCopyInTheTree) {
    const TestKey key(0x52);
    for (const bool withKey : {false, true}) {
        SCOPED_TRACE(withKey ? "key" : "no key");
        m_drive.SetKey(withKey ? key.bytes : nullptr);
        const std::string rel = withKey ? "/file001" : "/a.txt";
        ASSERT_TRUE(m_drive.PutFile(rel, Source("a.txt", "version one"), false, false));
        FailingRenameTarget() = rel.substr(1);
        EXPECT_FALSE(m_drive.PutFile(rel, Source("a.txt", "version two"), false, true));
        FailingRenameTarget().clear();
        ASSERT_TRUE(m_drive.GetFile(rel, Work("check.txt")));
        EXPECT_EQ(ReadFile(Work("check.txt")), "version one");
        EXPECT_FALSE(Exists(Version(rel)));
        EXPECT_EQ(RawNames(Current("")), std::vector<std::string>{rel.substr(1)});

        // Once it goes through, the version folder holds the old copy, and
        // keeps it when the file is replaced again in the same run.
        ASSERT_TRUE(m_drive.PutFile(rel, Source("a.txt", "version two"), false, true));
        LogCapture log;
        ASSERT_TRUE(m_drive.PutFile(rel, Source("a.txt", "version three"), false, true));
        EXPECT_TRUE(log.Has("The version folder already holds " + rel + "; the later copy is removed.", eLogInfo));
        ASSERT_TRUE(m_drive.GetFile(rel, Work("check.txt")));
        EXPECT_EQ(ReadFile(Work("check.txt")), "version three");
        CLocalDrive reader;
        reader.SetRoot(m_root);
        reader.SetKey(withKey ? key.bytes : nullptr);
        ASSERT_TRUE(reader.GetFile("/07Mar2026" + rel, Work("old.txt")));
        EXPECT_EQ(ReadFile(Work("old.txt")), "version one");
        EXPECT_EQ(RawNames(Current("")), std::vector<std::string>{rel.substr(1)});
        ASSERT_TRUE(m_drive.RemoveTree("/", true));
        ASSERT_EQ(::unlink(Version(rel).c_str()), 0);
    }
}

TEST_F(LocalVersioningTest, DeletedFoldersMergeIntoTheVersionFolder) {
    ASSERT_TRUE(m_drive.PutFile("/docs/a.txt", Source("a.txt", "a before"), false, false));
    ASSERT_TRUE(m_drive.PutFile("/docs/sub/c.txt", Source("c.txt", "c before"), false, false));
    ASSERT_TRUE(m_drive.PutFile("/docs/a.txt", Source("a.txt", "a during"), false, true));
    ASSERT_TRUE(m_drive.PutFile("/docs/b.txt", Source("b.txt", "b"), false, false));
    ASSERT_TRUE(Exists(Version("/docs")));

    LogCapture log;
    ASSERT_TRUE(m_drive.Delete("/docs", false, true));
    EXPECT_FALSE(Exists(Current("/docs")));
    EXPECT_EQ(Tree(Version("")), (std::map<std::string, std::string>{{"docs", "<dir>"},
                                                                      {"docs/a.txt", "a before"},
                                                                      {"docs/b.txt", "b"},
                                                                      {"docs/sub", "<dir>"},
                                                                      {"docs/sub/c.txt", "c before"}}));
    EXPECT_TRUE(log.Has("The version folder already holds /docs/a.txt; the later copy is removed.", eLogInfo));

    // Deleting without the version folder removes; a missing entry is already gone.
    ASSERT_TRUE(m_drive.PutFile("/x.txt", Source("x", "x"), false, false));
    ASSERT_TRUE(m_drive.Delete("/x.txt", false, false));
    EXPECT_FALSE(Exists(Current("/x.txt")));
    EXPECT_FALSE(Exists(Version("/x.txt")));
    EXPECT_TRUE(m_drive.Delete("/never.txt", false, true));
}

TEST_F(LocalVersioningTest, WithAKeyTheVersionFolderGetsTheFolderRecords) {
    const TestKey key(0x4A);
    m_drive.SetKey(key.bytes);
    ASSERT_TRUE(m_drive.CreateFolder("/"));
    ASSERT_TRUE(m_drive.CreateDirectory("/dir001", "Projects"));
    ASSERT_TRUE(m_drive.CreateDirectory("/dir001/dir001", "Alpha"));
    ASSERT_EQ(::mkdir(Current("/dir002").c_str(), 0755), 0);  // no record
    ASSERT_TRUE(m_drive.PutFile("/dir001/dir001/file001", Source("plan.txt", "plan one"), false, false));
    ASSERT_TRUE(m_drive.PutFile("/dir002/file001", Source("loose.txt", "loose one"), false, false));
    ASSERT_TRUE(m_drive.PutFile("/dir001/dir001/file001", Source("plan.txt", "plan two"), false, true));
    ASSERT_TRUE(m_drive.PutFile("/dir002/file001", Source("loose.txt", "loose two"), false, true));

    EXPECT_EQ(ReadFile(Version("/dir001/index")), ReadFile(Current("/dir001/index")));
    EXPECT_EQ(ReadFile(Version("/dir001/dir001/index")), ReadFile(Current("/dir001/dir001/index")));
    EXPECT_FALSE(Exists(Version("/dir002/index")));

    // The version folder reads as a backup of its own.
    CLocalDrive reader;
    reader.SetRoot(m_root);
    reader.SetKey(key.bytes);
    LocalItemList items;
    ASSERT_TRUE(reader.ListDirectory("/07Mar2026/dir001", items));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().realname, "Alpha");
    ASSERT_TRUE(reader.GetFile("/07Mar2026/dir001/dir001/file001", Work("old-plan.txt")));
    EXPECT_EQ(ReadFile(Work("old-plan.txt")), "plan one");
    ASSERT_TRUE(reader.GetFile("/07Mar2026/dir002/file001", Work("old-loose.txt")));
    EXPECT_EQ(ReadFile(Work("old-loose.txt")), "loose one");

    // Deleting the folder merges it, its record kept once.
    ASSERT_TRUE(m_drive.Delete("/dir001", false, true));
    EXPECT_EQ(RawNames(Version("/dir001")), (std::vector<std::string>{"dir001", "index"}));
    EXPECT_EQ(RawNames(Version("/dir001/dir001")), (std::vector<std::string>{"file001", "index"}));
    ASSERT_TRUE(reader.GetFile("/07Mar2026/dir001/dir001/file001", Work("old-plan.txt")));
    EXPECT_EQ(ReadFile(Work("old-plan.txt")), "plan one");
}

TEST_F(LocalVersioningTest, MovesNeedVersioningAndAFolderName) {
    ASSERT_TRUE(m_drive.PutFile("/a.txt", Source("a", "a"), false, false));
    EXPECT_FALSE(m_drive.MoveToVersionFolder("/missing"));
    EXPECT_EQ(m_drive.GetLastDriveError(), eLocalDriveNotFound);
    for (const char* bad : {"", "..", "current", "a/b"}) {
        m_drive.SetVersionFolder(bad);
        EXPECT_FALSE(m_drive.MoveToVersionFolder("/a.txt")) << bad;
    }
    EXPECT_EQ(ReadFile(Current("/a.txt")), "a");
    m_drive.SetVersionFolder("07Mar2026");
    m_drive.SetVersioning(false);
    EXPECT_FALSE(m_drive.MoveToVersionFolder("/a.txt"));
    EXPECT_FALSE(m_drive.CopyVersionDirectoryChain("/a.txt"));
}

// --- hostile paths and links ---------------------------------------------------

class LocalConfinementTest : public LocalDriveTest {
protected:
    void SetUp() override {
        LocalDriveTest::SetUp();
        ::mkdir(m_outside.c_str(), 0755);
        ::mkdir((m_outside + "/sub").c_str(), 0755);
        WriteFile(m_outside + "/secret.txt", "secret");
        WriteFile(m_outside + "/sub/deep.txt", "deep");
        m_before = Tree(m_outside);
    }
    void ExpectOutsideUntouched() { EXPECT_EQ(Tree(m_outside), m_before); }

    const std::string m_outside = m_dir / "outside";
    std::map<std::string, std::string> m_before;
};

TEST_F(LocalConfinementTest, HostilePathsAreRefusedByEveryOperation) {
    const TestKey key(0x4B);
    const std::string source = Source("s.txt", "s");
    const std::string hostile[] = {"",
                                   "outside",
                                   "/../outside",
                                   "/../outside/secret.txt",
                                   "/./x",
                                   "/x/..",
                                   "/x/../../outside",
                                   "//outside",
                                   "/x/",
                                   std::string("/x\0/../../outside", 17)};
    for (const bool withKey : {false, true}) {
        m_drive.SetKey(withKey ? key.bytes : nullptr);
        m_drive.SetVersioning(true);
        m_drive.SetVersionFolder("..");
        for (const std::string& rel : hostile) {
            SCOPED_TRACE(rel);
            LocalItemList items;
            LOCALITEM item;
            EXPECT_FALSE(m_drive.CreateFolder(rel));
            EXPECT_FALSE(m_drive.CreateDirectory(rel, "name"));
            EXPECT_FALSE(m_drive.ListDirectory(rel, items));
            EXPECT_FALSE(m_drive.GetItemInfo(rel, item));
            EXPECT_FALSE(m_drive.PutFile(rel, source, false, false));
            EXPECT_FALSE(m_drive.PutVSSFile(rel, source, false));
            EXPECT_FALSE(m_drive.GetFile(rel, Work("out")));
            EXPECT_FALSE(m_drive.RenameDirectory(rel, "/x"));
            EXPECT_FALSE(m_drive.Delete(rel, false, true));
            EXPECT_FALSE(m_drive.RemoveTree(rel, false));
            EXPECT_FALSE(m_drive.MoveToVersionFolder(rel));
            EXPECT_FALSE(m_drive.CopyVersionDirectoryChain(rel));
            EXPECT_TRUE(m_drive.GetFullPath(rel).empty());
        }
        // A rename target, and a version folder, that would leave the root.
        ASSERT_TRUE(m_drive.PutFile("/x", source, false, false));
        if (!withKey) {
            EXPECT_FALSE(m_drive.RenameDirectory("/x", "/../outside/x"));
        }
        EXPECT_FALSE(m_drive.Delete("/x", false, true));
        ASSERT_TRUE(m_drive.RemoveTree("/x", false));
    }
    ExpectOutsideUntouched();
    EXPECT_EQ(RawNames(m_dir.path()), (std::vector<std::string>{"backup", "outside", "work"}));
    EXPECT_FALSE(Exists(Work("out")));
}

TEST_F(LocalConfinementTest, LinksToAnOutsideFolderAreNeverFollowed) {
    const TestKey key(0x4C);
    ASSERT_EQ(::symlink(m_outside.c_str(), Stored("/link").c_str()), 0);
    ASSERT_EQ(::symlink((m_outside + "/secret.txt").c_str(), Stored("/file001").c_str()), 0);
    const std::string source = Source("s.txt", "mine");

    for (const bool withKey : {false, true}) {
        SCOPED_TRACE(withKey ? "with key" : "without key");
        m_drive.SetKey(withKey ? key.bytes : nullptr);
        LocalItemList items;
        LOCALITEM item;
        ASSERT_TRUE(m_drive.ListDirectory("/", items));
        EXPECT_TRUE(items.empty());
        EXPECT_FALSE(m_drive.ListDirectory("/link", items));
        EXPECT_FALSE(m_drive.ListDirectory("/link/sub", items));
        EXPECT_FALSE(m_drive.GetItemInfo("/link/secret.txt", item));
        EXPECT_FALSE(m_drive.GetItemInfo("/file001", item));
        EXPECT_FALSE(m_drive.CreateFolder("/link/new"));
        EXPECT_FALSE(m_drive.CreateDirectory("/link/dir001", "x"));
        EXPECT_FALSE(m_drive.PutFile("/link/secret.txt", source, false, false));
        EXPECT_FALSE(m_drive.PutFile("/link/sub/new.txt", source, false, false));
        EXPECT_FALSE(m_drive.GetFile("/link/secret.txt", Work("out")));
        EXPECT_FALSE(m_drive.GetFile("/file001", Work("out")));
        // With a key the record would land in the folder the link points at.
        if (withKey) {
            EXPECT_FALSE(m_drive.RenameDirectory("/link", "/renamed"));
        }
        EXPECT_FALSE(m_drive.RenameDirectory("/link/sub", "/renamed"));
        EXPECT_FALSE(m_drive.RemoveTree("/link/secret.txt", false));
        EXPECT_FALSE(m_drive.RemoveTree("/link/sub", false));
        ExpectOutsideUntouched();
        EXPECT_FALSE(Exists(Work("out")));
    }

    // With versioning, a "current" that is a link is no tree of the backup.
    {
        TempDir other;
        ASSERT_EQ(::symlink(m_outside.c_str(), (other / "current").c_str()), 0);
        CLocalDrive drive;
        drive.SetRoot(other.path());
        drive.SetVersioning(true);
        drive.SetVersionFolder("07Mar2026");
        LocalItemList items;
        EXPECT_FALSE(drive.ListDirectory("/", items));
        EXPECT_FALSE(drive.PutFile("/new.txt", source, false, false));
        EXPECT_FALSE(drive.MoveToVersionFolder("/secret.txt"));
        EXPECT_FALSE(drive.RemoveTree("/", true));
        ExpectOutsideUntouched();
    }

    // Storing over a link replaces the link, not what it points at.
    m_drive.SetKey(nullptr);
    ASSERT_TRUE(m_drive.PutFile("/file001", source, false, false));
    struct stat st {};
    ASSERT_EQ(::lstat(Stored("/file001").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(Stored("/file001")), "mine");

    // Removing a link removes the link alone.
    ASSERT_TRUE(m_drive.RemoveTree("/link", false));
    EXPECT_FALSE(Exists(Stored("/link")));
    ASSERT_EQ(::symlink(m_outside.c_str(), Stored("/link2").c_str()), 0);
    ASSERT_TRUE(m_drive.RemoveTree("/", true));
    EXPECT_TRUE(RawNames(m_root).empty());
    ExpectOutsideUntouched();
}

}  // namespace

TEST_F(LocalConfinementTest, AFolderReplacedByALinkBetweenTwoCopiesIsNotWrittenThrough) {
    // Files spread over many folders, stored in turn, each where it belongs,
    // and restored from there into a target folder by folder.
    std::map<std::string, std::string> want;
    for (int i = 0; i < 40; ++i) {
        const std::string rel = "/f" + std::to_string(i % 5) + "/g" + std::to_string(i % 3) + "/h/n" +
                                std::to_string(i) + ".txt";
        want[rel] = "bytes " + std::to_string(i);
        ASSERT_TRUE(m_drive.PutFile(rel, Source("s.txt", want[rel]), false, false)) << rel;
    }
    for (const auto& [rel, bytes] : want) {
        EXPECT_EQ(ReadFile(Stored(rel)), bytes) << rel;
        ASSERT_TRUE(m_drive.GetFile(rel, Work("back.txt"))) << rel;
        EXPECT_EQ(ReadFile(Work("back.txt")), bytes) << rel;
    }

    // A folder on the way, then the file's own folder, made a link between
    // two copies: the next copy fails at its place and nothing goes through.
    for (const std::string folder : {"/f1", "/f2/g0/h"}) {
        SCOPED_TRACE(folder);
        const std::string moved = Stored(folder) + ".moved";
        ASSERT_EQ(::rename(Stored(folder).c_str(), moved.c_str()), 0);
        ASSERT_EQ(::symlink(m_outside.c_str(), Stored(folder).c_str()), 0);
        const std::string rel = folder == "/f1" ? "/f1/g0/h/later.txt" : "/f2/g0/h/later.txt";
        EXPECT_FALSE(m_drive.PutFile(rel, Source("s.txt", "later"), false, false));
        EXPECT_EQ(m_drive.GetLastPlaceError(), ELOOP);
        EXPECT_FALSE(m_drive.GetFile(rel, Work("out.txt")));
        LOCALITEM item;
        EXPECT_FALSE(m_drive.GetItemInfo(rel.substr(0, rel.rfind('/')) + "/n1.txt", item));
        ExpectOutsideUntouched();
        EXPECT_FALSE(Exists(moved + rel.substr(folder.size()))) << "nor into the folder moved away";
    }
}
