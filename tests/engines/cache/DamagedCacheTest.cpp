// Damaged "unqlite.db" files: every open of one ends, in an empty cache or
// the backup copy, and never takes the process down. Each open runs in a
// child process bounded by an alarm (30 seconds), so a hang or a crash fails the test
// rather than the test program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "engines/cache/CacheTestSupport.h"
#include "engines/cache/FileDigest.h"
#include "engines/cache/ThirdPartyCache.h"
#include "support/TempDir.h"

using namespace cachetest;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

constexpr const char* kStartsAfresh = "Local cache initialization failed, attempting to reset it.";

// Runs check in a child process; its answer is empty when all went well,
// else what went wrong.
void ExpectEndsWell(const std::function<std::string()>& check) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(30);
            const std::string failure = check();
            std::fputs(failure.c_str(), stderr);
            std::_Exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

size_t CountRecords(CLmdbStore& db) {
    size_t n = 0;
    const auto count = [](const std::string&, void* ctx) { ++*static_cast<size_t*>(ctx); };
    const auto none = [](const std::string&, void*) {};
    db.Enumerate(count, none, &n);
    return n;
}

TEST(DamagedCache, AFailedRecordWalkReleasesEverything) {
    TempDir tmp;
    const std::string folder = tmp / "cache";
    const std::string db = folder + "/unqlite.db";
    {
        CThirdPartyCache cache;
        std::string cursor;
        ASSERT_TRUE(cache.Initialize(3, true, cursor, folder));
        ASSERT_TRUE(cache.SetEntryId("/only"));
        cache.Uninitialize();
    }
    // The one record's value no longer carries this store's tag; the file
    // carries a digest of the damage (as a stray copy might), so the walk
    // is what finds it.
    std::string bytes = ReadFile(db);
    const size_t at = bytes.find("V{}");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.find("V{}", at + 1), std::string::npos);
    bytes[at] = 'X';
    WriteFile(db, bytes);
    ASSERT_TRUE(UpdateFileDigest(db));

    ExpectEndsWell([&]() -> std::string {
        CLmdbStore probe;
        if (probe.Open(db, false)) return "the damaged file opened";
        if (probe.LastOpenError() != eKvInvalidFormat) return "not refused as damaged";
        if (ReadFile(db) != bytes) return "the refused file was changed";
        // Nothing of the failed open is left held: it can be tried again.
        if (probe.Open(db, false) || probe.LastOpenError() != eKvInvalidFormat) return "a second try differs";

        LogCapture log;
        CThirdPartyCache cache;
        std::string cursor = "unchanged";
        if (!cache.Initialize(3, true, cursor, folder)) return "Initialize failed";
        if (!cursor.empty()) return "a cursor came back";
        if (CountRecords(cache.Database()) != 0) return "the cache is not empty";
        if (!log.Has(kStartsAfresh, eLogWarning)) return "no line says the cache starts afresh";
        cache.Uninitialize();
        CLmdbStore other;
        if (!other.Open(tmp / "other.db", true)) return "a later open failed";
        return "";
    });
}


uint64_t ReadLE(const std::string& bytes, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return v;
}

void WriteLE(std::string& bytes, size_t at, size_t n, uint64_t v) {
    for (size_t i = 0; i < n; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A cache of a few thousand records, committed and copied with its cursor;
// the damage of each case is done to the file and to its copy alike.
class DamagedCacheFile : public ::testing::Test {
protected:
    static constexpr size_t kPage = 4096;
    static constexpr size_t kRootOffset = 128;  // of the main tree, in a meta page
    static constexpr size_t kTxnOffset = 144;

    void SetUp() override {
        std::string cursor;
        CThirdPartyCache cache;
        ASSERT_TRUE(cache.Initialize(3, true, cursor, folder));
        DriveItemList items;
        for (int i = 0; i < 3000; ++i) items.push_back(File(StrFormat("file%04d.dat", i), 1000 + i, 1700000000 + i));
        ASSERT_TRUE(cache.SetDirectory("/S", items, ""));
        ASSERT_TRUE(cache.SaveCursorBackup("cursor-1"));
        cache.Uninitialize();
        good = ReadFile(db);
        goodCopy = ReadFile(copy);
        ASSERT_EQ(good.size() % kPage, 0u);
        ASSERT_GE(good.size(), 16 * kPage);
    }
    // The root page of the main tree as the newer meta page names it.
    static size_t RootPage(const std::string& bytes) {
        const size_t meta = ReadLE(bytes, kTxnOffset, 8) >= ReadLE(bytes, kPage + kTxnOffset, 8) ? 0 : kPage;
        return static_cast<size_t>(ReadLE(bytes, meta + kRootOffset, 8));
    }

    TempDir tmp;
    std::string folder = tmp / "cache";
    std::string db = folder + "/unqlite.db";
    std::string copy = db + "_backup/unqlite.db";
    std::string good, goodCopy;
};

// With or without its digest (lost with the damage, or never written), a
// damaged file and copy give an empty cache, twice over.
TEST_F(DamagedCacheFile, OpensEmptyWhateverTheDamage) {
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
    } cases[] = {
        {"one byte of the root page's node offsets",
         [](std::string& b) { b[RootPage(b) * kPage + 16] ^= 0x40; }},
        {"16 bytes of a page in the middle",
         [](std::string& b) {
             const size_t page = b.size() / kPage / 2;
             for (size_t i = 0; i < 16; ++i) b[page * kPage + 8 + i] = '\xFF';
         }},
        {"the whole root page",
         [](std::string& b) { std::fill_n(b.begin() + static_cast<ptrdiff_t>(RootPage(b) * kPage), kPage, '\x5A'); }},
        {"a file cut in half", [](std::string& b) { b.resize(b.size() / kPage / 2 * kPage); }},
        {"meta pages naming a leaf as the root",
         [](std::string& b) {
             const uint64_t leaf = RootPage(b) > 2 ? 2 : 3;
             WriteLE(b, kRootOffset, 8, leaf);
             WriteLE(b, kPage + kRootOffset, 8, leaf);
         }},
        {"one byte of a stored name", [](std::string& b) { b[b.find("FILE1234.DAT") + 4] = '9'; }},
    };
    const std::string digest = ReadFile(DigestPathFor(db)), copyDigest = ReadFile(DigestPathFor(copy));
    for (const bool digests : {true, false})
    for (const Case& c : cases) {
        SCOPED_TRACE(digests ? "with digests" : "without digests");
        std::string bytes = good, copyBytes = goodCopy;
        c.damage(bytes);
        c.damage(copyBytes);
        ASSERT_NE(bytes, good) << c.what;
        WriteFile(db, bytes);
        WriteFile(copy, copyBytes);
        if (digests) {
            WriteFile(DigestPathFor(db), digest);
            WriteFile(DigestPathFor(copy), copyDigest);
        } else {
            ::unlink(DigestPathFor(db).c_str());
            ::unlink(DigestPathFor(copy).c_str());
        }
        ExpectEndsWell([&]() -> std::string {
            LogCapture log;
            CThirdPartyCache cache;
            std::string cursor = "unchanged";
            if (!cache.Initialize(3, true, cursor, folder)) return "Initialize failed";
            if (!cursor.empty()) return "a cursor came back";
            if (CountRecords(cache.Database()) != 0) return "the cache is not empty";
            if (!log.Has(kStartsAfresh, eLogWarning)) return "no line says the cache starts afresh";
            // The new cache is sound: stored, committed and opened again.
            if (!cache.SetDirectory("/S", {File("new")}, "") || !cache.Commit()) return "the new cache takes no record";
            if (!cache.SaveCursorBackup("cursor-2")) return "the new cache was not copied";
            cache.Uninitialize();
            log.Clear();
            if (!cache.Initialize(3, true, cursor, folder)) return "the new cache does not open again";
            if (log.Has(kStartsAfresh, eLogWarning)) return "the new cache was thrown away";
            CacheItemList items;
            if (!cache.GetDirectory("/S", items) || Names(items) != std::vector<std::string>{"new"})
                return "the new cache lost its record";
            if (!cache.SaveCursorBackup("cursor-3")) return "the reopened cache was not copied";
            cache.Uninitialize();
            return "";
        });
    }
}

// A file without a digest (written before digests were kept, or whose
// digest was lost) is not known sound: with a copy that has none either, the
// cache starts afresh once, and the service is listed again.
TEST_F(DamagedCacheFile, AFileWithoutADigestStartsAfreshOnce) {
    ::unlink(DigestPathFor(db).c_str());
    ::unlink(DigestPathFor(copy).c_str());
    {
        LogCapture log;
        CThirdPartyCache cache;
        std::string cursor = "unchanged";
        ASSERT_TRUE(cache.Initialize(3, true, cursor, folder));
        EXPECT_TRUE(cursor.empty());
        EXPECT_TRUE(log.Has(kStartsAfresh, eLogWarning));
        CacheItemList items;
        EXPECT_FALSE(cache.GetDirectory("/S", items));
        ASSERT_TRUE(cache.SetDirectory("/S", {File("listed again")}, ""));
        ASSERT_TRUE(cache.SaveCursorBackup("cursor-2"));
        cache.Uninitialize();
    }
    LogCapture log;
    CThirdPartyCache cache;
    std::string cursor = "unchanged";
    ASSERT_TRUE(cache.Initialize(3, true, cursor, folder));
    EXPECT_EQ(cursor, "unchanged");
    EXPECT_FALSE(log.Has(kStartsAfresh, eLogWarning));
    CacheItemList items;
    ASSERT_TRUE(cache.GetDirectory("/S", items));
    EXPECT_EQ(Names(items), std::vector<std::string>{"listed again"});
}

// A file that lost its digest while its copy kept one: the copy comes back.
TEST_F(DamagedCacheFile, AFileWithoutADigestGivesWayToTheCopy) {
    std::string bytes = good;
    bytes[bytes.find("FILE1234.DAT") + 4] = '9';
    WriteFile(db, bytes);
    ::unlink(DigestPathFor(db).c_str());
    LogCapture log;
    CThirdPartyCache cache;
    std::string cursor;
    ASSERT_TRUE(cache.Initialize(3, true, cursor, folder));
    EXPECT_EQ(cursor, "cursor-1");
    EXPECT_TRUE(log.Has("Error occurred in unqlite: Invalid format.", eLogError));
    EXPECT_FALSE(log.Has(kStartsAfresh, eLogWarning));
    CacheItemList items;
    ASSERT_TRUE(cache.GetDirectory("/S", items));
    EXPECT_EQ(items.size(), 3000u);
    EXPECT_EQ(ReadFile(db), goodCopy);
}

}  // namespace
