#include "engines/cache/LocalCache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "engines/cache/CacheTestSupport.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

using namespace cachetest;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Runs SQL on the cache's file through a connection of the test's own.
std::string Query(const std::string& dbPath, const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    std::string out;
    sqlite3_stmt* s = nullptr;
    const char* tail = sql.c_str();
    while (*tail) {
        if (sqlite3_prepare_v2(db, tail, -1, &s, &tail) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db);
            break;
        }
        if (!s) break;
        while (sqlite3_step(s) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(s); ++c) {
                const auto* t = sqlite3_column_text(s, c);
                out += t ? reinterpret_cast<const char*>(t) : "NULL";
                out += '|';
            }
            out += '\n';
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return out;
}

class LocalCacheTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Open()); }
    void TearDown() override { cache.Uninitialize(); }
    bool Open(bool reset = false) {
        std::string cursor;
        return cache.Initialize(1, reset, cursor, folder);
    }
    std::string Dump() { return Query(db, "SELECT * FROM tb_items ORDER BY id"); }
    int Flags(const std::string& name) {
        return std::stoi(Query(db, "SELECT flags FROM tb_items WHERE name='" + name + "'"));
    }

    TempDir tmp;
    std::string folder = tmp / "cache";
    std::string db = folder + "/sqlite.db";
    CLocalCache cache;
};

TEST(LocalCachePaths, SplitsCachePaths) {
    struct Case {
        std::string remote;
        bool ok;
        std::vector<std::string> parts;
    } cases[] = {
        {"/", true, {"@ROOT@"}},
        {"", true, {"@ROOT@"}},
        {"//A/B", true, {"@ROOT@", "A", "B"}},
        {"/A/B/", true, {"@ROOT@", "A", "B"}},
        {"/A//B", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> parts;
        EXPECT_EQ(CLocalCache::SplitCachePath(CLocalCache::BuildCachePath(c.remote), parts), c.ok) << c.remote;
        if (c.ok) {
            EXPECT_EQ(parts, c.parts) << c.remote;
        }
    }
    std::vector<std::string> parts;
    EXPECT_FALSE(CLocalCache::SplitCachePath("", parts));
}

TEST_F(LocalCacheTest, PathsFindTheirFolder) {
    struct Case {
        std::string set, get;
        bool found;
    } cases[] = {
        {"/", "", true},
        {"", "/", true},
        {"/Docs/Photos", "/DOCS/photos", true},
        {"/é", "/é", true},
        {"/é", "/É", false},
        {"/Ab", "/Ab/", true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(cache.SetDirectory(c.set, {File("x")}, "")) << c.set;
        CacheItemList items;
        EXPECT_EQ(cache.GetDirectory(c.get, items), c.found) << c.set << " -> " << c.get;
        if (c.found) {
            EXPECT_EQ(Names(items), std::vector<std::string>{"x"});
        }
    }
    // "/" is the row "@ROOT@" below id 0.
    EXPECT_EQ(Query(db, "SELECT parent, name, real_name, flags FROM tb_items WHERE id=1"), "0|@ROOT@|@ROOT@|2|\n");
}

TEST_F(LocalCacheTest, DoubleSeparatorIsRefused) {
    const std::string before = Dump();
    CacheItemList items;
    EXPECT_FALSE(cache.SetDirectory("/A//B", {File("x")}, ""));
    EXPECT_FALSE(cache.GetDirectory("/A//B", items));
    EXPECT_FALSE(cache.SetInvalid("/A//B"));
    EXPECT_EQ(Dump(), before);
}

TEST_F(LocalCacheTest, ItemFieldsRoundTrip) {
    DRIVEITEM f = File("Report.PDF", 3000000000LL, -5);
    f.realname = "report (real).pdf";
    f.hash = std::string(40, 'h');
    f.directorytype = 7;
    f.devicetype = 3;
    ASSERT_TRUE(cache.SetDirectory("/R", {f, Folder("Sub", true)}, ""));
    CacheItemList items;
    ASSERT_TRUE(cache.GetDirectory("/r", items));
    ASSERT_EQ(items.size(), 2u);
    const CACHEITEM& a = items.front();
    EXPECT_EQ(a.name, "Report.PDF");
    EXPECT_EQ(a.realname, "report (real).pdf");
    EXPECT_EQ(a.filesize, 3000000000LL);
    EXPECT_EQ(a.modifytime, -5);
    EXPECT_EQ(a.hash, std::string(32, 'h'));
    EXPECT_EQ(a.directorytype, 7);
    EXPECT_EQ(a.devicetype, 0);
    EXPECT_FALSE(a.directory);
    EXPECT_TRUE(a.invalid);  // files are never listed
    EXPECT_GT(a.id, 0);
    const CACHEITEM& b = items.back();
    EXPECT_TRUE(b.directory);
    EXPECT_TRUE(b.haschildren);
    EXPECT_TRUE(b.invalid);
    // The same children by id.
    CacheItemList byId;
    const int64_t parent = std::stoll(Query(db, "SELECT id FROM tb_items WHERE name='R'"));
    ASSERT_TRUE(cache.GetDirectory(parent, byId));
    EXPECT_EQ(Names(byId), Names(items));
}

// The flags a row gets from a new listing of its parent, by what the row was.
TEST_F(LocalCacheTest, ListingSetsChildFlags) {
    enum Was { kNone, kFile, kListedFolder, kInvalidFolder };
    struct Case {
        Was was;
        bool folder, children;
        int flags;
        bool grandchildKept;
    } cases[] = {
        {kNone, false, false, 1, false},        {kNone, true, false, 3, false},
        {kNone, true, true, 7, false},          {kFile, false, false, 1, false},
        {kFile, true, true, 7, false},          {kListedFolder, true, false, 2, true},
        {kListedFolder, true, true, 6, true},   {kInvalidFolder, true, false, 3, true},
        {kListedFolder, false, false, 1, false}, {kListedFolder, false, true, 5, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string parent = "/P" + std::to_string(n++);
        if (c.was == kFile) {
            ASSERT_TRUE(cache.SetDirectory(parent, {File("c")}, ""));
        }
        if (c.was == kListedFolder || c.was == kInvalidFolder) {
            ASSERT_TRUE(cache.SetDirectory(parent, {Folder("c")}, ""));
            ASSERT_TRUE(cache.SetDirectory(parent + "/c", {Folder("g")}, ""));
            ASSERT_TRUE(cache.SetDirectory(parent + "/c/g", {File("leaf")}, ""));
        }
        if (c.was == kInvalidFolder) {
            ASSERT_TRUE(cache.SetInvalid(parent + "/c"));
        }
        DRIVEITEM item = c.folder ? Folder("C", c.children) : File("C");
        item.haschildren = c.children;
        ASSERT_TRUE(cache.SetDirectory(parent, {item}, "")) << n;
        const std::string row = Query(db, "SELECT c.flags, c.name FROM tb_items c JOIN tb_items p ON c.parent=p.id "
                                          "WHERE p.name='" + parent.substr(1) + "'");
        EXPECT_EQ(row, std::to_string(c.flags) + "|C|\n") << "case " << n;
        const std::string below = Query(db, "SELECT COUNT(*) FROM tb_items g JOIN tb_items c ON g.parent=c.id JOIN "
                                            "tb_items p ON c.parent=p.id WHERE p.name='" + parent.substr(1) + "'");
        EXPECT_EQ(below, c.grandchildKept ? "1|\n" : "0|\n") << "case " << n;
    }
    // A folder changed into a file took its whole subtree with it.
    EXPECT_EQ(Query(db, "SELECT COUNT(*) FROM tb_items WHERE name='leaf'"), "3|\n");
}

TEST_F(LocalCacheTest, ListingsOfFolders) {
    CacheItemList items;
    ASSERT_TRUE(cache.SetDirectory("/A/B", {Folder("C", true), File("f")}, ""));
    // "/A" exists only as a path component; "C" was never listed.
    EXPECT_FALSE(cache.GetDirectory("/A", items));
    EXPECT_FALSE(cache.GetDirectory("/A/B/C", items));
    EXPECT_FALSE(cache.GetDirectory("/A/B/f", items));
    ASSERT_TRUE(cache.GetDirectory("/A/B", items));
    EXPECT_EQ(Names(items), (std::vector<std::string>{"C", "f"}));

    // Invalid until listed again; the listing is kept meanwhile.
    ASSERT_TRUE(cache.SetInvalid("/A/B"));
    EXPECT_FALSE(cache.GetDirectory("/A/B", items));
    ASSERT_TRUE(cache.SetDirectory("/A/B", {Folder("C", true), File("f")}, ""));
    ASSERT_TRUE(cache.GetDirectory("/A/B", items));

    // A child gone from the listing goes with its subtree; an empty listing
    // empties the folder and leaves its has-children bit.
    ASSERT_TRUE(cache.SetDirectory("/A/B/C", {File("deep")}, ""));
    ASSERT_TRUE(cache.SetDirectory("/A/B", {File("f")}, ""));
    EXPECT_EQ(Query(db, "SELECT COUNT(*) FROM tb_items WHERE name IN ('C','deep')"), "0|\n");
    ASSERT_TRUE(cache.SetDirectory("/A", {Folder("B", true)}, ""));
    ASSERT_TRUE(cache.SetDirectory("/A/B", {}, ""));
    ASSERT_TRUE(cache.GetDirectory("/A/B", items));
    EXPECT_TRUE(items.empty());
    EXPECT_EQ(Flags("B"), 6);

    // The listed parent is what GetDirectory and a path resolve see.
    EXPECT_FALSE(cache.SetInvalid("/nowhere"));
    EXPECT_FALSE(cache.SetInvalid(int64_t{0}));
    EXPECT_FALSE(cache.SetInvalid(int64_t{-1}));
    EXPECT_FALSE(cache.SetDirectory(int64_t{999}, {File("x")}));
}

// A name that cannot be a path component (a zeroed byte of the file, or a
// row changed behind the cache's back) makes the listing a miss, said in the
// log; listing the folder again mends it.
TEST_F(LocalCacheTest, ListingsWithUnsafeNamesAreRefused) {
    const std::string refused = "Refused the cached listing of ";
    ASSERT_TRUE(cache.SetDirectory("/A", {File("keep"), File("victim.txt")}, ""));
    cache.Uninitialize();
    const std::string good = ReadFile(db);
    const std::u16string units = u"victim.txt";
    const std::string utf16(reinterpret_cast<const char*>(units.data()), units.size() * 2);
    std::string bytes = good;
    const size_t at = bytes.find(utf16);
    ASSERT_NE(at, std::string::npos);
    bytes[at] = '\0';
    WriteFile(db, bytes);
    struct Case {
        const char* what;
        std::string sql;
    } cases[] = {
        {"a zeroed byte of the file", ""},
        {"empty", "UPDATE tb_items SET name='' WHERE name='victim.txt'"},
        {"dot", "UPDATE tb_items SET name='.' WHERE name='victim.txt'"},
        {"dot dot", "UPDATE tb_items SET real_name='..' WHERE name='victim.txt'"},
        {"a slash", "UPDATE tb_items SET name='a/b' WHERE name='victim.txt'"},
        {"empty real name", "UPDATE tb_items SET real_name='' WHERE name='victim.txt'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.sql.empty()) {
            WriteFile(db, good);
            Query(db, c.sql);
        }
        LogCapture log;
        ASSERT_TRUE(Open());
        CacheItemList items;
        EXPECT_FALSE(cache.GetDirectory("/A", items));
        EXPECT_TRUE(items.empty());
        EXPECT_TRUE(log.HasPrefix(refused + "/A: "));
        const int64_t id = std::stoll(Query(db, "SELECT id FROM tb_items WHERE name='A'"));
        EXPECT_FALSE(cache.GetDirectory(id, items));
        EXPECT_TRUE(items.empty());
        ASSERT_TRUE(cache.SetDirectory("/A", {File("keep"), File("victim.txt")}, ""));
        ASSERT_TRUE(cache.GetDirectory("/A", items));
        EXPECT_EQ(Names(items), (std::vector<std::string>{"keep", "victim.txt"}));
        cache.Uninitialize();
    }
}

TEST_F(LocalCacheTest, IdZeroHoldsTheTopRows) {
    ASSERT_TRUE(cache.SetDirectory("/", {File("x")}, ""));
    CacheItemList items;
    ASSERT_TRUE(cache.GetDirectory(int64_t{0}, items));
    EXPECT_EQ(Names(items), std::vector<std::string>{"@ROOT@"});
    ASSERT_TRUE(cache.SetDirectory(int64_t{0}, {Folder("@ROOT@"), File("other")}));
    ASSERT_TRUE(cache.GetDirectory(int64_t{0}, items));
    EXPECT_EQ(Names(items), (std::vector<std::string>{"@ROOT@", "other"}));
    // The root row kept its children and its listed state.
    ASSERT_TRUE(cache.GetDirectory("/", items));
    EXPECT_EQ(Names(items), std::vector<std::string>{"x"});
}

TEST_F(LocalCacheTest, NamesEqualButForCaseBlockTheNextListing) {
    ASSERT_TRUE(cache.SetDirectory("/F", {File("a"), File("A")}, ""));
    CacheItemList items;
    ASSERT_TRUE(cache.GetDirectory("/F", items));
    EXPECT_EQ(items.size(), 2u);
    const std::string before = Dump();
    EXPECT_FALSE(cache.SetDirectory("/F", {File("b")}, ""));
    EXPECT_EQ(Dump(), before);
}

TEST_F(LocalCacheTest, FailureAfterTheFirstBatchChangesNothing) {
    ASSERT_TRUE(cache.SetDirectory("/Big", {File("old1"), Folder("old2")}, ""));
    cache.Uninitialize();
    Query(db, "CREATE TRIGGER refuse BEFORE INSERT ON tb_items WHEN NEW.name='f05001' BEGIN SELECT RAISE(ABORT, "
              "'refused'); END;");
    ASSERT_TRUE(Open());
    DriveItemList many;
    for (int i = 1; i <= 6000; ++i) many.push_back(File(StrFormat("f%05d", i), i));
    const std::string before = Dump();
    EXPECT_FALSE(cache.SetDirectory("/Big", many, ""));
    EXPECT_EQ(Dump(), before);
    // The same listing without the refused name goes in whole.
    many.erase(std::next(many.begin(), 5000));
    ASSERT_TRUE(cache.SetDirectory("/Big", many, ""));
    CacheItemList items;
    ASSERT_TRUE(cache.GetDirectory("/Big", items));
    EXPECT_EQ(items.size(), 5999u);
}

TEST_F(LocalCacheTest, RevisionFile) {
    int64_t revision = -7;
    EXPECT_FALSE(cache.GetRevision(revision));  // no file yet
    ASSERT_TRUE(cache.SetRevision(42));
    std::string expected(80, '\0');
    expected[0] = '4';
    expected[2] = '2';
    EXPECT_EQ(ReadFile(folder + "/sqlite.revision"), expected);
    ASSERT_TRUE(cache.GetRevision(revision));
    EXPECT_EQ(revision, 42);

    struct Case {
        std::string bytes;
        bool ok;
        int64_t value;
    } cases[] = {
        {std::string("0\0", 2), false, 0},
        {std::string("-\0" "5\0", 4), false, 0},
        {"", false, 0},
        {std::string(" \0" "1\0" "7\0" "x\0", 8), true, 17},
        {std::string("9\0" "2\0" "2\0" "3\0" "3\0" "7\0" "2\0" "0\0" "3\0" "6\0" "8\0" "5\0" "4\0" "7\0" "7\0" "5\0"
                     "8\0" "0\0" "7\0",
                     38),
         true, 9223372036854775807LL},
    };
    for (const Case& c : cases) {
        WriteFile(folder + "/sqlite.revision", c.bytes);
        revision = -7;
        EXPECT_EQ(cache.GetRevision(revision), c.ok) << c.bytes.size();
        EXPECT_EQ(revision, c.ok ? c.value : -7);
    }
}

TEST_F(LocalCacheTest, DatabaseWithoutItsIndexStartsAgain) {
    ASSERT_TRUE(cache.SetDirectory("/A", {File("x")}, ""));
    cache.Uninitialize();
    Query(db, "DROP INDEX tb_items_index;");
    EXPECT_FALSE(CLocalCache::IsValidDatabase(db));
    ASSERT_TRUE(Open());
    EXPECT_EQ(Dump(), "");
    EXPECT_TRUE(CLocalCache::IsValidDatabase(db));
    // Text that is no database at all the same.
    cache.Uninitialize();
    WriteFile(db, "not a database, just text");
    ASSERT_TRUE(Open());
    EXPECT_EQ(Dump(), "");
}

// A row listed below itself, by one damaged byte of the index on parent
// (SQLite does not compare an index with its table on a look-up) or by a
// cycle of rows in a file that passes every check: the cache neither
// crashes nor hangs on a changed listing, and never passes for sound: the
// damaged byte is found at the opening, the cycle when it is met, and the
// next opening starts afresh. Each opening runs in a child process bounded
// by an alarm, so that a crash fails the test and not the test program.
TEST_F(LocalCacheTest, ARowBelowItselfNeverCrashesAndTheCacheStartsAfresh) {
    ASSERT_TRUE(cache.SetDirectory("/F", {Folder("sub")}, ""));
    ASSERT_TRUE(cache.SetDirectory("/F/sub", {Folder("y")}, ""));
    ASSERT_TRUE(cache.SetRevision(42));
    cache.Uninitialize();
    ASSERT_EQ(Query(db, "SELECT id, parent, name FROM tb_items ORDER BY id"),
              "1|0|@ROOT@|\n2|1|F|\n3|2|sub|\n4|3|y|\n");
    const std::string sound = ReadFile(db);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto endsWell = [](const std::function<std::string()>& check) {
        EXPECT_EXIT(
            {
                ::alarm(30);
                const std::string failure = check();
                std::fputs(failure.c_str(), stderr);
                std::_Exit(failure.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    };
    const auto revision = [this]() {
        int64_t r = 0;
        return cache.GetRevision(r) ? r : 0;
    };

    // The index entry (parent 3, row 4) of y made (3, 3): sub lists itself.
    const int page = std::stoi(Query(db, "SELECT rootpage FROM sqlite_master WHERE name='tb_items_index'"));
    const int pageSize = std::stoi(Query(db, "PRAGMA page_size"));
    std::string damaged = sound;
    const size_t from = static_cast<size_t>(page - 1) * static_cast<size_t>(pageSize);
    const std::string entry("\x03\x01\x01\x03\x04", 5);  // header, two 1-byte integers, 3 and 4
    const size_t at = damaged.find(entry, from);
    ASSERT_LT(at, from + static_cast<size_t>(pageSize));
    ASSERT_EQ(damaged.find(entry, at + 1), std::string::npos);
    damaged[at + 4] = '\x03';
    WriteFile(db, damaged);
    EXPECT_FALSE(CLocalCache::IsValidDatabase(db));
    endsWell([&]() -> std::string {
        if (!Open()) return "the damaged cache did not open";
        if (revision() != 0) return "the damaged cache passed for sound";
        if (!cache.SetDirectory("/F/sub", {File("z")}, "") || !cache.SetDirectory("/F/sub", {File("w")}, ""))
            return "a listing was refused";
        CacheItemList items;
        if (!cache.GetDirectory("/F/sub", items) || Names(items) != std::vector<std::string>{"w"})
            return "the listing was not kept";
        cache.Uninitialize();
        if (!CLocalCache::IsValidDatabase(db)) return "the new file does not pass the check";
        return {};
    });

    // F below y in a file that passes the check: sub, y and F form a ring.
    WriteFile(db, sound);
    Query(db, "UPDATE tb_items SET parent=4 WHERE id=2");
    ASSERT_TRUE(CLocalCache::IsValidDatabase(db));
    endsWell([&]() -> std::string {
        if (!Open()) return "the cache did not open";
        if (revision() != 42) return "the cache that passes its check was not kept";
        cache.SetDirectory(int64_t{3}, {File("z")});
        cache.SetDirectory(int64_t{3}, {File("w")});
        cache.Uninitialize();
        if (!Open()) return "the cache did not open again";
        if (revision() != 0 || Dump() != "") return "the ring was kept";
        return {};
    });
}

TEST_F(LocalCacheTest, ResetDiscardsTheCache) {
    ASSERT_TRUE(cache.SetDirectory("/A", {File("x")}, ""));
    ASSERT_TRUE(cache.SetRevision(5));
    cache.Uninitialize();
    ASSERT_TRUE(Open(true));
    EXPECT_EQ(Dump(), "");
    EXPECT_FALSE(PathExists(folder + "/sqlite.revision"));
}

TEST_F(LocalCacheTest, LockFileLivesWhileOpen) {
    EXPECT_TRUE(PathExistsAs(folder + "/sqlite.lock", false));
    ASSERT_TRUE(cache.SetDirectory("/A", {File("x")}, ""));
    ASSERT_TRUE(cache.SetRevision(9));
    cache.Uninitialize();
    EXPECT_FALSE(PathExists(folder + "/sqlite.lock"));
    // A closed cache refuses, and a clean reopening keeps everything.
    CacheItemList items;
    EXPECT_FALSE(cache.GetDirectory("/A", items));
    EXPECT_FALSE(cache.SetRevision(1));
    ASSERT_TRUE(Open());
    ASSERT_TRUE(cache.GetDirectory("/A", items));
    int64_t revision = 0;
    ASSERT_TRUE(cache.GetRevision(revision));
    EXPECT_EQ(revision, 9);
}

TEST_F(LocalCacheTest, StaleLockIsTakenOver) {
    ASSERT_TRUE(cache.SetDirectory("/A", {File("x")}, ""));
    ASSERT_TRUE(cache.SetRevision(9));
    cache.Uninitialize();
    // What an opening that never closed leaves behind.
    for (const char* name : {"sqlite.lock", "sqlite.db-journal", "sqlite.db-wal", "sqlite.db-shm"})
        WriteFile(folder + "/" + name, "");
    ASSERT_TRUE(Open());
    EXPECT_EQ(Dump(), "");
    for (const char* name : {"sqlite.revision", "sqlite.db-journal", "sqlite.db-wal", "sqlite.db-shm"})
        EXPECT_FALSE(PathExists(folder + "/" + name)) << name;
    EXPECT_TRUE(PathExists(folder + "/sqlite.lock"));
}

TEST_F(LocalCacheTest, HeldLockIsRespected) {
    ASSERT_TRUE(cache.SetDirectory("/A", {File("x")}, ""));
    ASSERT_TRUE(cache.SetRevision(9));
    // A second cache object of this process.
    CLocalCache second;
    std::string cursor;
    EXPECT_FALSE(second.Initialize(1, false, cursor, folder));
    cache.Uninitialize();

    const std::string lock = folder + "/sqlite.lock";
    WriteFile(lock, "");
    testsupport::Signal locked, done;
    const pid_t child = testsupport::RunInChild([&] {
        const int fd = ::open(lock.c_str(), O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
        locked.Send();
        done.Receive();
        return 0;
    });
    ASSERT_GT(child, 0);
    ASSERT_EQ(locked.Receive(), '!');
    const std::string dump = Dump();
    const std::string revision = ReadFile(folder + "/sqlite.revision");
    EXPECT_FALSE(Open());
    EXPECT_EQ(Dump(), dump);
    EXPECT_EQ(ReadFile(folder + "/sqlite.revision"), revision);
    EXPECT_TRUE(PathExists(lock));
    done.Send();
    EXPECT_EQ(testsupport::WaitForChild(child), 0);
}

TEST_F(LocalCacheTest, InitializeWhileOpenCloses) {
    LogCapture log;
    EXPECT_FALSE(Open());
    EXPECT_FALSE(PathExists(folder + "/sqlite.lock"));
    const auto lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().text.find("LocalCache.cpp failed at line "), std::string::npos) << lines.front().text;
    EXPECT_EQ(lines.front().level, 1);
    CacheItemList items;
    EXPECT_FALSE(cache.GetDirectory("/", items));
    std::string cursor;
    EXPECT_FALSE(cache.Initialize(-1, false, cursor, folder));
    ASSERT_TRUE(Open());
}

TEST(LocalCacheFolder, DefaultFolderFromTheId) {
    TempDir tmp;
    RoamingFolder roaming(tmp / "roaming");
    CLocalCache cache;
    std::string cursor;
    ASSERT_TRUE(cache.Initialize(23, false, cursor, ""));
    EXPECT_TRUE(PathExistsAs(tmp / "roaming/Quillmere/Backup/LocalCache/23/sqlite.db", false));
    cache.Uninitialize();
}

}  // namespace
