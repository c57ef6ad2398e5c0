#include "engines/cache/ThirdPartyCache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "engines/cache/CacheTestSupport.h"
#include "support/TempDir.h"

using namespace cachetest;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

class ThirdPartyCacheTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Open()); }
    void TearDown() override { cache.Uninitialize(); }
    bool Open() {
        cursor = "unchanged";
        return cache.Initialize(3, true, cursor, folder);
    }
    std::string Record(const std::string& key) {
        std::string value;
        return cache.Database().Fetch(key, value) ? value : "<none>";
    }
    // Leaves the cache closed with the database file damaged.
    void DamageDatabase() {
        cache.Uninitialize();
        std::string bytes = ReadFile(db);
        bytes[16] ^= 0x5A;  // the format's magic number
        WriteFile(db, bytes);
    }

    TempDir tmp;
    std::string folder = tmp / "cache";
    std::string db = folder + "/unqlite.db";
    std::string cursor;
    CThirdPartyCache cache;
};

// A child whose stored or real name cannot be a path component (a record
// damaged or changed behind the cache's back) makes the listing a miss, said
// in the log; the caller's list is left as it was. (A record naming an empty
// child is no record: the listing is a miss before any name is read.)
TEST_F(ThirdPartyCacheTest, ListingsWithUnsafeNamesAreRefused) {
    struct Case {
        const char* what;
        std::string child, childRecord;
    } cases[] = {
        {"dot", ".", R"({"f":0,"rn":"x"})"},
        {"dot dot", "..", R"({"f":2,"rn":"x"})"},
        {"a slash", "a/b", R"({"f":0,"rn":"x"})"},
        {"real name dot dot", "x", R"({"f":0,"rn":".."})"},
        {"real name with a slash", "x", R"({"f":0,"rn":"../x"})"},
        {"no real name", "x", R"({"f":0})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(cache.SetDirectory("/R", {File("keep")}, ""));
        ASSERT_TRUE(cache.Database().Store("/R", R"({"ch":{"keep":0,")" + c.child + R"(":0},"f":6,"rn":"R"})"));
        ASSERT_TRUE(cache.Database().Store("/R/" + c.child, c.childRecord));
        LogCapture log;
        CacheItemList items;
        items.push_back(CACHEITEM{});
        EXPECT_FALSE(cache.GetDirectory("/R", items));
        EXPECT_EQ(items.size(), 1u);
        EXPECT_TRUE(log.HasPrefix("Refused the cached listing of /R: "));
        // Listed again, the folder is whole.
        ASSERT_TRUE(cache.SetDirectory("/R", {File("keep")}, ""));
        items.clear();
        ASSERT_TRUE(cache.GetDirectory("/R", items));
        EXPECT_EQ(Names(items), std::vector<std::string>{"keep"});
    }
}

TEST_F(ThirdPartyCacheTest, RecordsByteForByte) {
    FakePathIdMap ids;
    ids.Set("/R/Sub", "id-sub");
    cache.SetPathIdMap(&ids);
    DRIVEITEM big = File("a.txt", 3000000000LL, 1700000000);
    big.realname = "A real.txt";
    big.directorytype = 1;
    DRIVEITEM sub = Folder("Sub", true);
    sub.realname = "Sub \"quoted\"";
    ASSERT_TRUE(cache.SetDirectory("/R", {big, sub}, ""));
    EXPECT_EQ(Record("/R"), R"({"ch":{"Sub":0,"a.txt":0},"f":6,"rn":"R"})");
    EXPECT_EQ(Record("/R/a.txt"), R"({"dt":1,"f":0,"rn":"A real.txt","sz":3000000000,"ts":1700000000})");
    EXPECT_EQ(Record("/R/Sub"), R"({"dt":0,"f":6,"id":"id-sub","rn":"Sub \"quoted\"","sz":0,"ts":0})");

    CacheItemList items;
    ASSERT_TRUE(cache.GetDirectory("/r", items));
    ASSERT_EQ(items.size(), 2u);
    const CACHEITEM& s = items.front();  // "Sub" sorts first
    EXPECT_EQ(s.name, "Sub");
    EXPECT_EQ(s.realname, "Sub \"quoted\"");
    EXPECT_TRUE(s.directory);
    EXPECT_TRUE(s.haschildren);
    const CACHEITEM& a = items.back();
    EXPECT_EQ(a.name, "a.txt");
    EXPECT_EQ(a.realname, "A real.txt");
    EXPECT_EQ(a.filesize, 3000000000LL);
    EXPECT_EQ(a.modifytime, 1700000000);
    EXPECT_EQ(a.directorytype, 1);
    EXPECT_FALSE(a.directory);
    EXPECT_EQ(a.id, 0);
    EXPECT_FALSE(a.invalid);
    EXPECT_EQ(a.hash, "");

    // Survives the file.
    cache.Uninitialize();
    ASSERT_TRUE(Open());
    EXPECT_EQ(Record("/r/A.TXT"), R"({"dt":1,"f":0,"rn":"A real.txt","sz":3000000000,"ts":1700000000})");
}

TEST_F(ThirdPartyCacheTest, ParentsAreMadeAndLinked) {
    ASSERT_TRUE(cache.SetDirectory("/A/B/C", {}, ""));
    EXPECT_EQ(Record("/A/B/C"), R"({"ch":{},"f":2,"rn":"C"})");
    EXPECT_EQ(Record("/A/B"), R"({"ch":{"C":0},"f":2,"rn":"B"})");
    EXPECT_EQ(Record("/A"), R"({"ch":{"B":0},"f":2,"rn":"A"})");
    EXPECT_EQ(Record("/"), "<none>");  // the top-level folder is not linked anywhere
    // Children of "/" have keys that begin with two slashes.
    ASSERT_TRUE(cache.SetDirectory("/", {File("top")}, ""));
    EXPECT_EQ(Record("//top"), R"({"dt":0,"f":0,"rn":"top","sz":0,"ts":0})");
}

TEST_F(ThirdPartyCacheTest, ListingsKeepWhatTheyDoNotSet) {
    ASSERT_TRUE(cache.SetDirectory("/P", {Folder("kid", true), File("gone")}, ""));
    ASSERT_TRUE(cache.SetDirectory("/P/kid", {File("x")}, ""));
    ASSERT_TRUE(cache.SetDirectory("/P", {Folder("kid", true)}, ""));
    EXPECT_EQ(Record("/P/kid"), R"({"ch":{"x":0},"dt":0,"f":6,"rn":"kid","sz":0,"ts":0})");
    EXPECT_NE(Record("/P/gone"), "<none>");  // no longer listed, still stored
    CacheItemList items;
    ASSERT_TRUE(cache.GetDirectory("/P", items));
    EXPECT_EQ(Names(items), std::vector<std::string>{"kid"});
    // A folder listed empty is a listing; a file, or a folder its parent's
    // listing named but never listed itself, is none (a walk taking it for
    // empty would send its files again); an unknown path is a miss.
    ASSERT_TRUE(cache.SetDirectory("/P/empty", {}, ""));
    ASSERT_TRUE(cache.GetDirectory("/P/empty", items));
    EXPECT_EQ(Names(items), std::vector<std::string>{"kid"});  // appended to, not cleared
    ASSERT_TRUE(cache.SetDirectory("/Q", {Folder("unlisted", true)}, ""));
    EXPECT_FALSE(cache.GetDirectory("/Q/unlisted", items));
    EXPECT_FALSE(cache.GetDirectory("/P/kid/x", items));
    EXPECT_EQ(Names(items), std::vector<std::string>{"kid"});
    LogCapture log;
    EXPECT_FALSE(cache.GetDirectory("/nope", items));
    EXPECT_TRUE(log.Has("[CDropBoxCache::GetDirectory] Failed to fetch database entry /nope", 1));
    EXPECT_TRUE(log.HasPrefix("[CDropBoxCache::GetDirectory]  took "));
}

TEST_F(ThirdPartyCacheTest, RecordThatIsNoObjectStopsTheListing) {
    ASSERT_TRUE(cache.Database().Store("/Q/b", "[1]"));
    EXPECT_FALSE(cache.SetDirectory("/Q", {File("a"), File("b"), File("c")}, ""));
    EXPECT_NE(Record("/Q/a"), "<none>");
    EXPECT_EQ(Record("/Q/c"), "<none>");
}

TEST_F(ThirdPartyCacheTest, DeleteEntry) {
    ASSERT_TRUE(cache.SetDirectory("/D", {Folder("Sub", true), File("keep")}, ""));
    ASSERT_TRUE(cache.SetDirectory("/D/Sub", {Folder("deep")}, ""));
    ASSERT_TRUE(cache.SetDirectory("/D/Sub/deep", {File("leaf")}, ""));
    LogCapture log;
    ASSERT_TRUE(cache.DeleteEntry("/D/Sub", 0));
    EXPECT_TRUE(log.Has("Deleting entry /D/Sub", 3));
    EXPECT_NE(Record("/D/Sub"), "<none>");

    ASSERT_TRUE(cache.DeleteEntry("/d/SUB", 1));
    for (const char* key : {"/D/Sub", "/D/Sub/deep", "/D/Sub/deep/leaf"}) EXPECT_EQ(Record(key), "<none>") << key;
    EXPECT_EQ(Record("/D"), R"({"ch":{"keep":0},"f":6,"rn":"D"})");
    EXPECT_FALSE(cache.DeleteEntry("/D/Sub", 1));

    // A child named in "ch" without a record of its own fails the walk.
    ASSERT_TRUE(cache.SetDirectory("/E", {Folder("x")}, ""));
    ASSERT_TRUE(cache.Database().Delete("/E/x"));
    EXPECT_FALSE(cache.DeleteEntry("/E", 1));
    EXPECT_EQ(Record("/E"), "<none>");
}

TEST_F(ThirdPartyCacheTest, EntryIdsAndTheMap) {
    FakePathIdMap ids;
    ids.Set("/G", "id-g");
    cache.SetPathIdMap(&ids);
    ASSERT_TRUE(cache.SetEntryId("/G"));
    ASSERT_TRUE(cache.SetEntryId("/H"));
    EXPECT_EQ(Record("/G"), R"({"id":"id-g"})");
    EXPECT_EQ(Record("/H"), "{}");
    ids.Set("/G", "changed");
    ASSERT_TRUE(cache.SetEntryId("/G"));
    EXPECT_EQ(Record("/G"), R"({"id":"id-g"})");

    // A new map is filled from the stored ids, keys as stored.
    FakePathIdMap fresh;
    cache.SetPathIdMap(&fresh);
    EXPECT_EQ(fresh.ids, (std::map<std::string, std::string>{{"/g", "id-g"}}));
}

TEST_F(ThirdPartyCacheTest, LongPathsInEveryOperation) {
    const std::string deep = "/Deep/" + std::string(2000, 'n');
    FakePathIdMap ids;
    ids.Set(deep + "/f", "id-f");
    cache.SetPathIdMap(&ids);
    ASSERT_TRUE(cache.SetDirectory(deep, {File("f", 3000000000LL), Folder("g")}, ""));
    EXPECT_EQ(Record(deep), R"({"ch":{"f":0,"g":0},"f":6,"rn":")" + std::string(2000, 'n') + R"("})");
    EXPECT_EQ(Record("/Deep"), R"({"ch":{")" + std::string(2000, 'n') + R"(":0},"f":2,"rn":"Deep"})");
    CacheItemList items;
    ASSERT_TRUE(cache.GetDirectory(deep, items));
    EXPECT_EQ(Names(items), (std::vector<std::string>{"f", "g"}));
    EXPECT_EQ(items.front().filesize, 3000000000LL);
    ASSERT_TRUE(cache.SetEntryId(deep + "/h"));
    EXPECT_EQ(Record(deep + "/h"), "{}");

    // Walks hand the whole key: the map gets the long path back.
    cache.Uninitialize();
    ASSERT_TRUE(Open());
    FakePathIdMap fresh;
    cache.SetPathIdMap(&fresh);
    EXPECT_EQ(fresh.ids, (std::map<std::string, std::string>{{FakePathIdMap::Lower(deep + "/f"), "id-f"}}));
    ids.Set(deep + "/g", "id-g");
    cache.SetPathIdMap(&ids);
    ASSERT_TRUE(cache.ConvertVersion(2));
    EXPECT_EQ(Record(deep + "/g"), R"({"dt":0,"f":2,"id":"id-g","rn":"g","sz":0,"ts":0})");

    ASSERT_TRUE(cache.DeleteEntry(deep, 1));
    for (const std::string& key : {deep, deep + "/f", deep + "/g"}) EXPECT_EQ(Record(key), "<none>");
    EXPECT_EQ(Record("/Deep"), R"({"ch":{},"f":2,"rn":"Deep"})");
}

TEST_F(ThirdPartyCacheTest, ConvertVersionAddsIds) {
    ASSERT_TRUE(cache.SetDirectory("/V", {File("f"), File("g")}, ""));
    EXPECT_EQ(cache.GetVersion(), 1);
    EXPECT_FALSE(cache.ConvertVersion(2));  // no map
    EXPECT_EQ(cache.GetVersion(), 1);
    EXPECT_EQ(Record("vs"), "<none>");

    FakePathIdMap ids;
    cache.SetPathIdMap(&ids);
    ids.Set("/v/F", "id-f");
    LogCapture log;
    ASSERT_TRUE(cache.ConvertVersion(2));
    EXPECT_TRUE(log.Has("Finished converting from version 1 to 2.", 3));
    EXPECT_EQ(Record("VS"), "2");
    EXPECT_EQ(cache.GetVersion(), 2);
    EXPECT_EQ(Record("/V/f"), R"({"dt":0,"f":0,"id":"id-f","rn":"f","sz":0,"ts":0})");
    EXPECT_EQ(Record("/V/g"), R"({"dt":0,"f":0,"rn":"g","sz":0,"ts":0})");
}

TEST_F(ThirdPartyCacheTest, CursorBackup) {
    ASSERT_TRUE(cache.SetDirectory("/S", {File("one")}, ""));
    const std::string backup = db + "_backup";
    EXPECT_FALSE(cache.SaveCursorBackup(""));
    EXPECT_FALSE(PathExists(backup + "/unqlite.db"));
    ASSERT_TRUE(cache.SaveCursorBackup("c\xE2\x82\xAC" "1"));  // "c€1"
    EXPECT_EQ(ReadFile(backup + "/cursor"), std::string("c\0\xAC\x20" "1\0", 6));
    ASSERT_TRUE(PathExistsAs(backup + "/unqlite.db", false));
    // The copy is a sound database holding the committed records.
    CLmdbStore copy;
    ASSERT_TRUE(copy.Open(backup + "/unqlite.db", false));
    std::string value;
    EXPECT_TRUE(copy.Fetch("/S/one", value));
    copy.Close();

    // A closed cache leaves the copy as it is.
    cache.Uninitialize();
    EXPECT_FALSE(cache.SaveCursorBackup("other"));
    EXPECT_EQ(ReadFile(backup + "/cursor"), std::string("c\0\xAC\x20" "1\0", 6));
}

// A copy cut off by a crash leaves its unfinished file in the copy's
// folder: the next open removes it, and only it.
TEST_F(ThirdPartyCacheTest, TheNextOpenRemovesACopyCutOff) {
    ASSERT_TRUE(cache.SetDirectory("/S", {File("one")}, ""));
    ASSERT_TRUE(cache.SaveCursorBackup("cursor-1"));
    cache.Uninitialize();
    const std::string backup = db + "_backup";
    const std::string copy = ReadFile(backup + "/unqlite.db");
    WriteFile(backup + "/unqlite.db.aB3xY9", "");
    WriteFile(backup + "/unqlite.db.Q1w2E3", std::string(5000, 'p'));
    // Names of no unfinished copy of it.
    const std::vector<std::string> others = {"unqlite.db.toolong7", "unqlite.db.ab-cd", "cursor.aB3xY9",
                                             "unqlite.db.aB3xY"};
    for (const std::string& name : others) WriteFile(backup + "/" + name, "other " + name);
    // One a copy under way holds.
    WriteFile(backup + "/unqlite.db.held01", "");
    const int held = ::open((backup + "/unqlite.db.held01").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    ASSERT_TRUE(Open());
    EXPECT_FALSE(testsupport::Exists(backup + "/unqlite.db.aB3xY9"));
    EXPECT_FALSE(testsupport::Exists(backup + "/unqlite.db.Q1w2E3"));
    EXPECT_TRUE(testsupport::Exists(backup + "/unqlite.db.held01"));
    ::close(held);
    for (const std::string& name : others) EXPECT_EQ(ReadFile(backup + "/" + name), "other " + name);
    EXPECT_EQ(ReadFile(backup + "/unqlite.db"), copy);
    EXPECT_EQ(ReadFile(backup + "/cursor"), std::string("c\0u\0r\0s\0o\0r\0-\0" "1\0", 16));
}

TEST_F(ThirdPartyCacheTest, DamagedDatabaseComesBackFromItsCopy) {
    ASSERT_TRUE(cache.SetDirectory("/S", {File("saved")}, ""));
    ASSERT_TRUE(cache.SaveCursorBackup("cursor-1"));
    ASSERT_TRUE(cache.SetDirectory("/S", {File("later")}, ""));
    DamageDatabase();
    ASSERT_TRUE(Open());
    EXPECT_EQ(cursor, "cursor-1");
    CacheItemList items;
    ASSERT_TRUE(cache.GetDirectory("/S", items));
    EXPECT_EQ(Names(items), std::vector<std::string>{"saved"});
    // Cut short the same.
    cache.Uninitialize();
    WriteFile(db, ReadFile(db).substr(0, 6000));
    ASSERT_TRUE(Open());
    EXPECT_EQ(cursor, "cursor-1");
}

TEST_F(ThirdPartyCacheTest, UnusableCopyMeansAnEmptyCache) {
    struct Case {
        const char* what;
        bool copy;
        const char* cursorBytes;  // null: no cursor file
    } cases[] = {
        {"no copy", false, nullptr},
        {"copy without cursor", true, nullptr},
        {"copy with an empty cursor", true, ""},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(cache.SetDirectory("/S", {File("x")}, "")) << c.what;
        ASSERT_TRUE(cache.SaveCursorBackup("cursor-1"));
        const std::string backup = db + "_backup";
        if (!c.copy) DeleteDirectoryTree(backup, false);
        if (c.copy && !c.cursorBytes) ::unlink((backup + "/cursor").c_str());
        if (c.cursorBytes) WriteFile(backup + "/cursor", c.cursorBytes);
        DamageDatabase();
        LogCapture log;
        ASSERT_TRUE(Open()) << c.what;
        EXPECT_EQ(cursor, "") << c.what;
        CacheItemList items;
        EXPECT_FALSE(cache.GetDirectory("/S", items)) << c.what;
        EXPECT_FALSE(PathExists(backup)) << c.what;
        EXPECT_TRUE(log.Has("Local cache initialization failed, attempting to reset it.", 2)) << c.what;
        EXPECT_TRUE(log.Has("The database has initialized with success!", 3));
    }
}

TEST_F(ThirdPartyCacheTest, ResetStartsEmptyInTheSameFolder) {
    TempDir roaming;
    RoamingFolder redirected(roaming.path());
    ASSERT_TRUE(cache.SetDirectory("/S", {File("x")}, ""));
    ASSERT_TRUE(cache.SaveCursorBackup("c"));
    ASSERT_TRUE(cache.Reset());
    EXPECT_TRUE(cache.Database().IsOpen());
    EXPECT_EQ(Record("/S"), "<none>");
    EXPECT_FALSE(PathExists(db + "_backup"));
    EXPECT_TRUE(PathExistsAs(db, false));
    EXPECT_FALSE(PathExists(roaming / "Quillmere"));
}

TEST_F(ThirdPartyCacheTest, SecondCacheOnTheSameFolderIsRefused) {
    ASSERT_TRUE(cache.SetDirectory("/S", {File("x")}, ""));
    ASSERT_TRUE(cache.Commit());
    const std::string before = ReadFile(db);
    CThirdPartyCache other;
    std::string c;
    EXPECT_FALSE(other.Initialize(3, true, c, folder));
    EXPECT_EQ(ReadFile(db), before);
    EXPECT_NE(Record("/S"), "<none>");
}

TEST_F(ThirdPartyCacheTest, TimedOperationsLogTheirTime) {
    LogCapture log;
    cache.GetVersion();
    cache.Uninitialize();
    cache.Uninitialize();  // closed: only the timing line
    EXPECT_TRUE(log.HasPrefix("[CDropBoxCache::GetVersion]  took "));
    EXPECT_TRUE(log.HasPrefix("[CDropBoxCache::Uninitialize]  took "));
    ASSERT_TRUE(Open());
    EXPECT_TRUE(log.HasPrefix("[CDropBoxCache::Initialize]  took "));
}

}  // namespace
