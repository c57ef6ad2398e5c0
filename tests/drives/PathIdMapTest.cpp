// The path-to-id map: key folding and order, replacement, lookups by id,
// Clear, and the pool of generated ids refilled from the Google Drive fake,
// also from many threads at once.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/GoogleDriveRestApi.h"
#include "core/Utils.h"
#include "drives/PathIdMap.h"
#include "fakecloud/FakeGoogle.h"

using fakecloud::Fault;
using fakecloud::FakeCloudTest;
using fakecloud::FakeGoogle;

namespace {

// Exercises the map from two sides: plain tests fill a local map and read it back by path and by
// id, while the fixture's tests place a REST client over a fake service behind the pool. There,
// the fake's request count and its list of generated ids are what popped ids are checked against.
// Each test builds its own map, so no entry or spare id carries over between tests.
struct KeyCase {
    const char16_t* stored;
    const char16_t* asked;
    bool found;
};

TEST(PathIdMap, OnlyTheLettersAToZAreFolded) {
    const KeyCase cases[] = {
        {u"/Data/File.TXT", u"/data/file.txt", true},
        {u"/data/file.txt", u"/DATA/FILE.TXT", true},
        {u"/\u00c4rger.txt", u"/\u00e4rger.txt", false},  // non-ASCII letters keep their case
        {u"/\u00c4rger.TXT", u"/\u00c4rger.txt", true},
        {u"/dir/", u"/dir", false},                       // separators are not normalised
        {u"/a\\b", u"/a/b", false},
        {u"/[Z]@`", u"/[z]@`", true},                     // neighbours of A-Z stay
        {u"/[z]@`", u"/{z}@`", false},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(UnicodeToUTF8(c.stored) + " / " + UnicodeToUTF8(c.asked));
        CPathIdMap map;
        map.Set(c.stored, "id-1");
        // A miss reads as an empty string, so that is what the cases marked false expect.
        EXPECT_EQ(map.Get(c.asked), c.found ? "id-1" : "");
    }
    // The characters bordering both letter ranges show the exact limits. Setting bit 0x20 without
    // a range check would turn '@' (0x40) into '`' (0x60) and '[' (0x5B) into '{' (0x7B).
    EXPECT_EQ(CPathIdMap::FoldKey(u"/AZaz@[`{\u00c0"), u"/azaz@[`{\u00c0");
}

TEST(PathIdMap, ASecondSetReplacesAndLookupsByIdFollow) {
    CPathIdMap map;
    map.Set(u"/Docs/A.txt", "old");
    map.Set(u"/docs/a.TXT", "new");
    EXPECT_EQ(map.Get(u"/DOCS/A.TXT"), "new");
    std::u16string path;
    // Both spellings fold to one key, so the second Set overwrote the entry and its former id no
    // longer leads anywhere.
    EXPECT_FALSE(map.FindPathById("old", path));
    EXPECT_TRUE(path.empty());
    EXPECT_TRUE(map.FindPathById("new", path));
    EXPECT_EQ(path, u"/docs/a.txt");  // the folded key
    EXPECT_EQ(map.FindPathByIdUnlocked("new"), u"/docs/a.txt");
    EXPECT_EQ(map.FindPathByIdUnlocked("old"), u"");
    // An id of the same bytes but another length is another id.
    EXPECT_FALSE(map.FindPathById(std::string("new\0", 4), path = u""));
}

TEST(PathIdMap, ExchangeAnswersWhatThePathHeld) {
    CPathIdMap map;
    EXPECT_EQ(map.Exchange(u"/F.txt", "one"), "");
    EXPECT_EQ(map.Exchange(u"/f.TXT", "two"), "one");
    EXPECT_EQ(map.Get(u"/f.txt"), "two");
}

TEST(PathIdMap, ByIdTheFirstKeyInUtf16OrderWins) {
    CPathIdMap map;
    // U+FFFD is above the surrogates of U+1F600 in UTF-16 (not in code points).
    map.Set(u"/\uFFFD", "same");
    map.Set(u"/\U0001F600", "same");
    map.Set(u"/z", "other");
    std::u16string path;
    ASSERT_TRUE(map.FindPathById("same", path));
    // U+1F600 is stored as D83D DE00, and D83D is below FFFD, so this key comes first although it
    // was set second. Code point order or insertion order would pick the other path.
    EXPECT_EQ(path, u"/\U0001F600");
    EXPECT_EQ(map.FindPathByIdUnlocked("same"), u"/\U0001F600");
}

TEST(PathIdMap, ClearKeepsOnlyTheRoot) {
    for (bool withRoot : {true, false}) {
        SCOPED_TRACE(withRoot ? "with /" : "without /");
        CPathIdMap map;
        // The run without a root entry shows that Clear does not create one.
        if (withRoot) map.Set(u"/", "root-id");
        for (int i = 0; i < 10; ++i) map.Set(u"/f" + UTF8ToUnicode(std::to_string(i)), "id" + std::to_string(i));
        map.Clear();
        EXPECT_EQ(map.Get(u"/"), withRoot ? "root-id" : "");
        std::u16string path;
        EXPECT_FALSE(map.FindPathById("id3", path));
        EXPECT_EQ(map.Get(u"/f3"), "");
    }
}

// A moved or deleted folder takes the entries below it along, and only
// those: a sibling sharing the name's beginning stays.
TEST(PathIdMap, TreesMoveAndGoWithTheirFolder) {
    // Neither "/ab" nor "/a-x" is below "/a", as no slash follows the shared beginning. In UTF-16
    // order '-' (0x2D) precedes '/' (0x2F), so "/a-x" sorts between "/a" and "/a/b"; a walk that
    // stopped at the first key outside the tree would miss the children.
    const auto filled = [] {
        auto map = std::make_unique<CPathIdMap>();
        map->Set(u"/", "root");
        map->Set(u"/A", "a");
        map->Set(u"/a/B", "b");
        map->Set(u"/a/b/c.txt", "c");
        map->Set(u"/ab", "sibling");
        map->Set(u"/a-x", "dash");
        map->Set(u"/New/old.txt", "replaced");
        return map;
    };
    {
        auto map = filled();
        // The prefix is swapped on the folder and on everything below it: "/a/b/c.txt" becomes
        // "/new/b/c.txt". Both arguments are folded like any other key.
        map->MoveTree(u"/a", u"/NEW");
        EXPECT_EQ(map->Get(u"/a"), "");
        EXPECT_EQ(map->Get(u"/a/b/c.txt"), "");
        EXPECT_EQ(map->Get(u"/new"), "a");
        EXPECT_EQ(map->Get(u"/new/b"), "b");
        EXPECT_EQ(map->Get(u"/new/b/c.txt"), "c");
        EXPECT_EQ(map->Get(u"/new/old.txt"), "");  // what stood there went
        EXPECT_EQ(map->Get(u"/ab"), "sibling");
        EXPECT_EQ(map->Get(u"/a-x"), "dash");
        EXPECT_EQ(map->Get(u"/"), "root");
    }
    {
        auto map = filled();
        map->MoveTree(u"/a/b/c.txt", u"/c.txt");  // a file alone
        EXPECT_EQ(map->Get(u"/c.txt"), "c");
        EXPECT_EQ(map->Get(u"/a/b"), "b");
        map->RemoveTree(u"/A");
        EXPECT_EQ(map->Get(u"/a"), "");
        EXPECT_EQ(map->Get(u"/a/b"), "");
        EXPECT_EQ(map->Get(u"/ab"), "sibling");
        EXPECT_EQ(map->Get(u"/a-x"), "dash");
        // The root is exempt from both calls: its id stays, and so does the file moved to "/c.txt"
        // above.
        map->RemoveTree(u"/");
        map->MoveTree(u"/", u"/elsewhere");
        EXPECT_EQ(map->Get(u"/"), "root");
        EXPECT_EQ(map->Get(u"/c.txt"), "c");
    }
}

class PathIdMapPoolTest : public FakeCloudTest {
protected:
    // The base class goes first because it provides the fake that FakeGoogle is built on.
    void SetUp() override {
        FakeCloudTest::SetUp();
        google = std::make_unique<FakeGoogle>(*fake);
    }
    void TearDown() override {
        // No request may still run into a fake being destroyed.
        if (fake) fake->Stop();
        google.reset();
        FakeCloudTest::TearDown();
    }
    // The client's token is issued by the same fake that answers it, and the empty sleeper keeps
    // retries from costing real time.
    std::unique_ptr<CGoogleDriveRESTAPI> Client() {
        auto client = std::make_unique<CGoogleDriveRESTAPI>();
        client->SetSleeper([](int64_t) {});
        client->m_strAccessToken = UTF8ToUnicode(fake->Tokens().Issue("alice"));
        return client;
    }
    size_t Requests() { return fake->Requests(EndpointHost::GoogleApi).size(); }
    std::unique_ptr<FakeGoogle> google;
};

TEST_F(PathIdMapPoolTest, TenIdsPerRequestInTheOrderReceived) {
    auto client = Client();
    CPathIdMap map;
    std::string id;
    // With an empty pool and no client there is nothing to refill from, so the pop fails without a
    // request.
    EXPECT_FALSE(map.PopSpareId(nullptr, id));
    EXPECT_EQ(Requests(), 0u);

    ASSERT_TRUE(map.PopSpareId(client.get(), id));
    EXPECT_EQ(Requests(), 1u);
    std::vector<std::string> popped = {id};
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(map.PopSpareId(client.get(), id));
        popped.push_back(id);
    }
    EXPECT_EQ(Requests(), 1u);
    EXPECT_EQ(popped, google->Generated());
    // The eleventh pop finds the pool empty and fetches ids 10 to 19, handing out the first of
    // them.
    ASSERT_TRUE(map.PopSpareId(client.get(), id));
    EXPECT_EQ(Requests(), 2u);
    EXPECT_EQ(id, google->Generated().at(10));

    // Clear leaves the pool: the next id needs no request.
    map.Set(u"/x", "x");
    map.Clear();
    // Passing no client proves that this id came from the pool.
    ASSERT_TRUE(map.PopSpareId(nullptr, id));
    EXPECT_EQ(id, google->Generated().at(11));
}

TEST_F(PathIdMapPoolTest, AFailedRefillGivesNothing) {
    auto client = Client();
    CPathIdMap map;
    std::string id = "unchanged";
    // The pop has to give up within these three answers; a further attempt would get past the
    // fault.
    fake->AddFault(EndpointHost::GoogleApi, Fault::Status(500).On("GET", ".*/generateIds").Times(3));
    EXPECT_FALSE(map.PopSpareId(client.get(), id));
    EXPECT_EQ(id, "unchanged");
    EXPECT_FALSE(map.PopSpareId(nullptr, id));
    fake->AddFault(EndpointHost::GoogleApi,
                   Fault::Status(200, "{\"ids\":[\"\"]}").On("GET", ".*/generateIds"));
    EXPECT_FALSE(map.PopSpareId(client.get(), id));  // an empty text is no id
}

// Threads with a client each share one map: every generated id is handed
// out exactly once or is still in the pool.
TEST_F(PathIdMapPoolTest, ThreadsShareThePoolWithoutLossOrRepeat) {
    constexpr int kThreads = 4, kPops = 20;
    CPathIdMap map;
    // Sized before the threads start, so each one appends only to its own list and needs no lock.
    std::vector<std::vector<std::string>> popped(kThreads);
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<CGoogleDriveRESTAPI>> clients;
    for (int t = 0; t < kThreads; ++t) clients.push_back(Client());
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing it; what is captured by
        // reference outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPops; ++i) {
                std::string id;
                // A failed pop is only skipped here; it shows later as a total below 80.
                if (!map.PopSpareId(clients[t].get(), id)) continue;
                const std::u16string path = u"/t" + UTF8ToUnicode(std::to_string(t) + "/F" + std::to_string(i));
                map.Set(path, id);
                if (map.Get(path) != id) ADD_FAILURE() << "lost entry";
                popped[t].push_back(id);
            }
        });
    }
    for (auto& th : threads) th.join();
    // A multiset keeps duplicates, so an id handed out twice is not hidden.
    std::multiset<std::string> handed;
    for (const auto& list : popped) handed.insert(list.begin(), list.end());
    EXPECT_EQ(handed.size(), static_cast<size_t>(kThreads * kPops));
    // Threads may leave spare ids behind. Popping without a client drains them and cannot refill,
    // so the loop ends.
    std::string rest;
    while (map.PopSpareId(nullptr, rest)) handed.insert(rest);
    const auto generated = google->Generated();
    // Compared as sorted contents, since the order of pops across threads is not fixed.
    EXPECT_EQ(handed, std::multiset<std::string>(generated.begin(), generated.end()));
    EXPECT_EQ(std::set<std::string>(handed.begin(), handed.end()).size(), handed.size());
    for (int t = 0; t < kThreads; ++t) {
        for (size_t i = 0; i < popped[t].size(); ++i) {
            std::u16string path;
            // Thread and pop number make each path unique, so no Set replaced another's entry and
            // every popped id must still be found.
            EXPECT_TRUE(map.FindPathById(popped[t][i], path));
        }
    }
}

}  // namespace
