#include "engines/cache/LmdbStore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "engines/cache/CacheTestSupport.h"
#include "engines/cache/FileDigest.h"
#include "support/TempDir.h"

using namespace cachetest;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

using Records = std::map<std::string, std::string>;

void CollectKey(const std::string& key, void* ctx) { static_cast<std::pair<Records, std::string>*>(ctx)->second = key; }
void CollectValue(const std::string& value, void* ctx) {
    auto* p = static_cast<std::pair<Records, std::string>*>(ctx);
    p->first[p->second] = value;
}

Records All(CLmdbStore& db) {
    std::pair<Records, std::string> out;
    EXPECT_TRUE(db.Enumerate(&CollectKey, &CollectValue, &out));
    return out.first;
}

class LmdbStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(db.Open(path, true)); }
    bool Reopen() {
        db.Close();
        return db.Open(path, false);
    }
    TempDir tmp;
    std::string path = tmp / "unqlite.db";
    CLmdbStore db;
};

TEST(LmdbStoreErrorText, Codes) {
    const std::pair<int, const char*> cases[] = {
        {0, "Not an error"},      {-1, "Out of memory"},     {-2, "IO error"},
        {-3, "Empty field"},      {-6, "Item not found"},    {-10, "User callback request an operation abort"},
        {-24, "Corrupted pointer"}, {-25, "Not an error: Operation in progress"}, {-28, "Not an error"},
        {-33, "Retry your call"}, {-63, "Ignore"},           {-74, ""},
        {-34, ""},                {5, ""},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(CLmdbStore::ErrorText(code), text) << code;
}

TEST_F(LmdbStoreTest, KeysFoldAsciiCaseOnly) {
    ASSERT_TRUE(db.Store("/docs/é", "one"));
    std::string value;
    ASSERT_TRUE(db.Fetch("/DOCS/é", value));
    EXPECT_EQ(value, "one");
    EXPECT_FALSE(db.Fetch("/DOCS/É", value));
    ASSERT_TRUE(db.Store("/Docs/É", "two"));
    ASSERT_TRUE(Reopen());
    EXPECT_EQ(All(db), (Records{{"/DOCS/é", "one"}, {"/DOCS/É", "two"}}));
}

TEST_F(LmdbStoreTest, ValuesComeBackToTheirFirstZero) {
    ASSERT_TRUE(db.Store("k", std::string("{\"a\":1}\0tail", 12)));
    ASSERT_TRUE(db.Store("e", ""));
    std::string value;
    ASSERT_TRUE(db.Fetch("k", value));
    EXPECT_EQ(value, "{\"a\":1}");
    ASSERT_TRUE(db.Fetch("e", value));
    EXPECT_EQ(value, "");
}

TEST_F(LmdbStoreTest, FailuresAndTheirLogLines) {
    LogCapture log;
    std::string value;
    EXPECT_FALSE(db.Fetch("missing", value));
    EXPECT_FALSE(db.Delete("missing"));
    EXPECT_TRUE(log.Lines().empty());

    EXPECT_FALSE(db.Store("", "x"));
    EXPECT_TRUE(log.Has("Error occurred in unqlite: Empty field.", 1));

    db.Close();
    log.Clear();
    EXPECT_FALSE(db.Store("k", "v"));
    EXPECT_FALSE(db.Delete("k"));
    EXPECT_FALSE(db.Fetch("k", value));
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& l : lines) {
        EXPECT_EQ(l.text, "Error occurred in unqlite: Corrupted pointer.");
        EXPECT_EQ(l.level, 1);
    }
    EXPECT_FALSE(db.Scan());
}

TEST_F(LmdbStoreTest, LongKeyInEveryOperation) {
    const std::string longKey = "/" + std::string(1999, 'a');
    const std::string twin = "/" + std::string(1998, 'a') + "b";  // same first 1998 bytes
    const std::string upper = "/" + std::string(1999, 'A');
    ASSERT_TRUE(db.Store(longKey, "long"));
    ASSERT_TRUE(db.Store(twin, "twin"));
    std::string value;
    ASSERT_TRUE(db.Fetch(upper, value));
    EXPECT_EQ(value, "long");
    ASSERT_TRUE(Reopen());
    ASSERT_TRUE(db.Fetch(longKey, value));
    EXPECT_EQ(value, "long");
    Records all = All(db);
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(all[upper], "long");
    ASSERT_TRUE(db.Delete(longKey));
    EXPECT_FALSE(db.Fetch(longKey, value));
    ASSERT_TRUE(Reopen());
    EXPECT_FALSE(db.Fetch(longKey, value));
    ASSERT_TRUE(db.Fetch(twin, value));
    EXPECT_EQ(value, "twin");
}

TEST_F(LmdbStoreTest, PendingWritesUntilCommit) {
    ASSERT_TRUE(db.Store("a", "1"));
    ASSERT_TRUE(db.Commit());
    ASSERT_TRUE(db.Store("b", "2"));
    ASSERT_TRUE(db.Delete("a"));
    std::string value;
    EXPECT_FALSE(db.Fetch("a", value));
    EXPECT_EQ(All(db), (Records{{"B", "2"}}));
    ASSERT_TRUE(db.Rollback());
    EXPECT_EQ(All(db), (Records{{"A", "1"}}));

    // Rolled back before its commit: never durable; committed: survives.
    ASSERT_TRUE(db.Store("c", "3"));
    ASSERT_TRUE(db.Rollback());
    ASSERT_TRUE(db.Store("d", "4"));
    ASSERT_TRUE(db.Commit());
    ASSERT_TRUE(db.Rollback());
    ASSERT_TRUE(Reopen());
    EXPECT_EQ(All(db), (Records{{"A", "1"}, {"D", "4"}}));
    // Close makes pending writes durable.
    ASSERT_TRUE(db.Store("e", "5"));
    ASSERT_TRUE(Reopen());
    ASSERT_TRUE(db.Fetch("e", value));
}

struct Walk {
    CLmdbStore* db;
    std::string key;
    std::vector<std::string> keys;
};

TEST_F(LmdbStoreTest, StoresDuringAWalkApplyAfterIt) {
    ASSERT_TRUE(db.Store("a", "1"));
    ASSERT_TRUE(db.Commit());
    ASSERT_TRUE(db.Store("b", "2"));
    Walk walk{&db, {}, {}};
    const auto onKey = [](const std::string& key, void* ctx) { static_cast<Walk*>(ctx)->key = key; };
    const auto onValue = [](const std::string& value, void* ctx) {
        auto* w = static_cast<Walk*>(ctx);
        w->keys.push_back(w->key);
        w->db->Store(w->key + "x", value);
        w->db->Commit();
    };
    ASSERT_TRUE(db.Enumerate(onKey, onValue, &walk));
    std::sort(walk.keys.begin(), walk.keys.end());
    EXPECT_EQ(walk.keys, (std::vector<std::string>{"A", "B"}));
    ASSERT_TRUE(Reopen());
    EXPECT_EQ(All(db), (Records{{"A", "1"}, {"AX", "1"}, {"B", "2"}, {"BX", "2"}}));
    EXPECT_FALSE(db.Enumerate(nullptr, onValue, &walk));
}

TEST_F(LmdbStoreTest, EmptyWalkCallsNothing) {
    int calls = 0;
    const auto count = [](const std::string&, void* ctx) { ++*static_cast<int*>(ctx); };
    EXPECT_TRUE(db.Enumerate(count, count, &calls));
    EXPECT_EQ(calls, 0);
}

TEST(LmdbStoreMap, GrowsWhenFull) {
    TempDir tmp;
    CLmdbStore db(64 * 1024);
    ASSERT_TRUE(db.Open(tmp / "unqlite.db", true));
    const std::string value(1000, 'v');
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(db.Store(StrFormat("/key/%05d", i), value));
    ASSERT_TRUE(db.Commit());
    db.Close();
    CLmdbStore again(64 * 1024);
    ASSERT_TRUE(again.Open(tmp / "unqlite.db", false));
    std::string got;
    ASSERT_TRUE(again.Fetch("/key/02999", got));
    EXPECT_EQ(got, value);
}

TEST_F(LmdbStoreTest, SecondOpenInOneProcessIsRefused) {
    LogCapture log;
    CLmdbStore other;
    EXPECT_FALSE(other.Open(path, false));
    EXPECT_EQ(other.LastOpenError(), eKvLocked);
    EXPECT_TRUE(log.Has("Error occurred in unqlite: Locked operation.", 1));
    EXPECT_FALSE(db.Open(path, false));  // this one is open already
    db.Close();
    EXPECT_TRUE(other.Open(path, false));
}

TEST_F(LmdbStoreTest, UnsoundFilesAreRefusedAndLeftAlone) {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(db.Store(StrFormat("/k%03d", i), std::string(100, 'x')));
    db.Close();
    const std::string good = ReadFile(path);
    ASSERT_GE(good.size(), 8192u);
    std::string badMagic = good;
    badMagic[16] ^= 0x5A;
    std::string badSecondMeta = good;
    badSecondMeta[4096 + 17] ^= 0x5A;
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"wrong magic", badMagic},
        {"second meta page", badSecondMeta},
        {"cut short", good.substr(0, good.size() - 4096)},
        {"cut inside the meta pages", good.substr(0, 5000)},
        {"old key/value file", std::string("unqlite\x1a\x00\x00\x01\x00", 12) + std::string(4096, '\0')},
        {"empty", ""},
    };
    // Each damage carries a digest of itself (as a stray copy might): the
    // meta pages and the file's length are what is checked.
    for (const Case& c : cases) {
        WriteFile(path, c.bytes);
        ASSERT_TRUE(UpdateFileDigest(path)) << c.what;
        ::unlink((path + "-lock").c_str());
        CLmdbStore probe;
        EXPECT_FALSE(probe.Open(path, false)) << c.what;
        EXPECT_FALSE(probe.IsOpen()) << c.what;
        EXPECT_EQ(ReadFile(path), c.bytes) << c.what;
    }
    // A sound file without its digest is not known sound.
    WriteFile(path, good);
    ::unlink((path + "-digest").c_str());
    {
        CLmdbStore probe;
        EXPECT_FALSE(probe.Open(path, false));
        EXPECT_EQ(probe.LastOpenError(), eKvInvalidFormat);
        EXPECT_EQ(ReadFile(path), good);
        EXPECT_FALSE(PathExists(path + "-digest"));
    }
    ASSERT_TRUE(UpdateFileDigest(path));
    CLmdbStore probe;
    EXPECT_TRUE(probe.Open(path, false));
    EXPECT_EQ(All(probe).size(), 200u);
}

// A digest that cannot be made again stays as it was: it refuses what the
// file became rather than leaving the file without one, which would trust it.
TEST(FileDigest, AFailedUpdateKeepsTheOldDigest) {
    TempDir tmp;
    const std::string file = tmp / "data";
    WriteFile(file, "first");
    ASSERT_TRUE(UpdateFileDigest(file));
    const std::string before = ReadFile(DigestPathFor(file));
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(::unlink(file.c_str()), 0);
    EXPECT_FALSE(UpdateFileDigest(file));
    ASSERT_TRUE(PathExists(DigestPathFor(file)));
    EXPECT_EQ(ReadFile(DigestPathFor(file)), before);
}

TEST(LmdbStoreOpen, MissingFileWithoutCreate) {
    TempDir tmp;
    CLmdbStore db;
    EXPECT_FALSE(db.Open(tmp / "none.db", false));
    EXPECT_EQ(db.LastOpenError(), eKvCannotOpen);
    EXPECT_FALSE(PathExists(tmp / "none.db"));
}

TEST_F(LmdbStoreTest, CopyHoldsWhatIsCommitted) {
    ASSERT_TRUE(db.Store("a", "1"));
    ASSERT_TRUE(db.Commit());
    ASSERT_TRUE(db.Store("b", "2"));
    ASSERT_TRUE(db.CopyTo(tmp / "copy.db"));
    db.Close();
    CLmdbStore copy;
    ASSERT_TRUE(copy.Open(tmp / "copy.db", false));
    EXPECT_EQ(All(copy), (Records{{"A", "1"}}));
    std::vector<std::string> names;
    ASSERT_TRUE(ListFolderNames(tmp.path(), names));
    EXPECT_EQ(names, (std::vector<std::string>{"copy.db", "copy.db-digest", "copy.db-lock", "unqlite.db",
                                               "unqlite.db-digest", "unqlite.db-lock"}));
}

}  // namespace
