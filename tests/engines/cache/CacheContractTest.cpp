// What the engine may rely on through the interface, whichever store is behind it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "engines/cache/CacheTestSupport.h"
#include "engines/cache/LocalCache.h"
#include "engines/cache/ThirdPartyCache.h"
#include "support/TempDir.h"

using namespace cachetest;
using testsupport::TempDir;

namespace {

struct Store {
    const char* name;
    std::function<std::unique_ptr<CRemoteTreeCache>()> make;
};

class CacheContractTest : public ::testing::TestWithParam<Store> {
protected:
    void SetUp() override {
        cache = GetParam().make();
        std::string cursor;
        ASSERT_TRUE(cache->Initialize(4, true, cursor, tmp / "cache"));
        EXPECT_EQ(cursor, "");
    }
    void TearDown() override { cache->Uninitialize(); }
    TempDir tmp;
    std::unique_ptr<CRemoteTreeCache> cache;
};

TEST_P(CacheContractTest, ListingRoundTrip) {
    ASSERT_TRUE(cache->SetDirectory("/Root/Dir", {File("b.txt", 12, 34), Folder("Sub", true)}, ""));
    CacheItemList items;
    ASSERT_TRUE(cache->GetDirectory("/root/DIR", items));
    EXPECT_EQ(Names(items), (std::vector<std::string>{"Sub", "b.txt"}));
    ASSERT_TRUE(cache->SetDirectory("/Root/Dir", {File("c.txt")}, ""));
    items.clear();
    ASSERT_TRUE(cache->GetDirectory("/Root/Dir", items));
    EXPECT_EQ(Names(items), std::vector<std::string>{"c.txt"});
    EXPECT_FALSE(cache->GetDirectory("/Elsewhere", items));

    // Closed: the store refuses, open again it still holds the listing.
    cache->Uninitialize();
    cache->Uninitialize();
    items.clear();
    EXPECT_FALSE(cache->GetDirectory("/Root/Dir", items));
    std::string cursor;
    ASSERT_TRUE(cache->Initialize(4, false, cursor, tmp / "cache"));
    ASSERT_TRUE(cache->GetDirectory("/Root/Dir", items));
    EXPECT_EQ(Names(items), std::vector<std::string>{"c.txt"});
}

INSTANTIATE_TEST_SUITE_P(Stores, CacheContractTest,
                         ::testing::Values(Store{"SQLite", [] { return std::make_unique<CLocalCache>(); }},
                                           Store{"KeyValue", [] { return std::make_unique<CThirdPartyCache>(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// Operations one store does not support answer true and change nothing.
TEST(CacheContract, UnsupportedOperationsAnswerTrue) {
    TempDir tmp;
    FakePathIdMap ids;
    ids.Set("/X", "id-x");
    DriveItemList one{File("f")};
    std::string scratch = "kept";

    CLocalCache sql;
    ASSERT_TRUE(sql.Initialize(1, false, scratch, tmp / "sql"));
    CRemoteTreeCache& s = sql;
    ASSERT_TRUE(s.SetDirectory("/X", one, ""));
    const struct {
        const char* what;
        std::function<bool()> call;
    } sqlCases[] = {
        {"DeleteEntry", [&] { return s.DeleteEntry("/X", 1); }},
        {"Reset", [&] { return s.Reset(); }},
        {"SaveCursorBackup", [&] { return s.SaveCursorBackup("c"); }},
        {"RestoreFromBackup", [&] { return s.RestoreFromBackup(scratch); }},
        {"SetEntryId", [&] { return s.SetEntryId("/Y"); }},
        {"ConvertVersion", [&] { return s.ConvertVersion(2); }},
    };
    for (const auto& c : sqlCases) EXPECT_TRUE(c.call()) << c.what;
    s.SetPathIdMap(&ids);
    EXPECT_EQ(s.GetVersion(), 1);
    EXPECT_EQ(scratch, "kept");
    CacheItemList items;
    ASSERT_TRUE(s.GetDirectory("/X", items));
    EXPECT_EQ(Names(items), std::vector<std::string>{"f"});
    EXPECT_FALSE(s.GetDirectory("/Y", items));  // SetEntryId made nothing
    EXPECT_EQ(ids.ids.size(), 1u);
    sql.Uninitialize();
    EXPECT_FALSE(PathExists(tmp / "sql/unqlite.db"));

    CThirdPartyCache kv;
    ASSERT_TRUE(kv.Initialize(2, false, scratch, tmp / "kv"));
    CRemoteTreeCache& k = kv;
    ASSERT_TRUE(k.SetDirectory("/X", one, ""));
    int64_t revision = 77;
    const struct {
        const char* what;
        std::function<bool()> call;
    } kvCases[] = {
        {"GetRevision", [&] { return k.GetRevision(revision); }},
        {"SetRevision", [&] { return k.SetRevision(5); }},
        {"GetDirectory by id", [&] { return k.GetDirectory(int64_t{1}, items); }},
        {"SetDirectory by id", [&] { return k.SetDirectory(int64_t{1}, one); }},
        {"SetInvalid by id", [&] { return k.SetInvalid(int64_t{1}); }},
        {"SetInvalid by path", [&] { return k.SetInvalid("/X"); }},
    };
    items.clear();
    for (const auto& c : kvCases) EXPECT_TRUE(c.call()) << c.what;
    EXPECT_EQ(revision, 77);
    EXPECT_TRUE(items.empty());
    ASSERT_TRUE(k.GetDirectory("/X", items));
    EXPECT_EQ(Names(items), std::vector<std::string>{"f"});
    EXPECT_FALSE(PathExists(tmp / "kv/sqlite.revision"));
    kv.Uninitialize();
}

}  // namespace
