// The Google Drive drive on the Google Drive fake: the backup's root, ids of
// paths by map and title, folders made once, listings and item queries,
// moves, renames and deletes kept in the map, changes, quota, and what a
// failed request must never be taken for.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "DriveTestSupport.h"
#include "GoogleDriveTestSupport.h"
#include "core/EncryptedStream.h"
#include "drives/CloudDriveMaker.h"
#include "support/LogCapture.h"

using fakecloud::Fault;
using fakecloud::FakeGoogle;
using gdrivetest::DriveOptions;
using gdrivetest::GoogleService;
using gdrivetest::MakeGoogleDrive;

namespace {

// The cases below plant, count and compare this title through the class's own constant, so they
// follow it if it changes; the lower-case literal in the root cases does not and has to be kept in
// step by hand.
constexpr const char* kRoot = CGoogleDrive::kRootTitle;

// Builds the header bytes a stored file or record starts with, so tests can plant encrypted names
// without uploading through a drive. The three bytes added to the block size are the prefix that
// NameInHeader reads back: one leading byte and a two-byte length.
std::string HeaderNaming(const std::string& name, const uint8_t* key) {
    std::string out(kMaxHeaderBlock + 3, '\0');
    // Goes in as the room available and comes back as the length written; the resize below depends
    // on that to cut off the unused tail.
    int capacity = static_cast<int>(out.size());
    EXPECT_TRUE(WriteEncryptionHeader(name, out.data(), &capacity, key));
    out.resize(static_cast<size_t>(capacity));
    return out;
}

// The name a stored header carries; empty when it does not decrypt.
std::string NameInHeader(const std::string& header, const uint8_t* key) {
    // Without three bytes there is no length to read, and the indexing below would run past the
    // end.
    if (header.size() < 3) return {};
    // The length is big-endian: bytes 0x01 0x2C give 256 + 44 = 300. The casts matter where char
    // is signed, since a low byte of 0xC8 would otherwise widen to a negative number and spoil the
    // upper bits.
    const int n = static_cast<uint8_t>(header[1]) << 8 | static_cast<uint8_t>(header[2]);
    std::string name;
    // The size must match exactly, so n = 300 needs 303 bytes in all. This suits folder records,
    // which hold a header and nothing else; a header followed by file content gives an empty name.
    // The size test also comes before decryption, which would otherwise be told to read n bytes
    // that may not be there.
    if (header[0] != 1 || header.size() != static_cast<size_t>(n) + 3 ||
        !DecryptEncryptionHeader(name, header.data() + 3, n, key, nullptr)) {
        return {};
    }
    return name;
}

// Keyed by stored name, which gives tests a sorted order whatever order the listing had. Two items
// of one name collapse into the later one, so the size of the result counts distinct names, not
// items.
std::map<std::string, DRIVEITEM> ByName(const DriveItemList& items) {
    std::map<std::string, DRIVEITEM> out;
    for (const DRIVEITEM& item : items) out[item.name] = item;
    return out;
}

// GoogleTest builds a new fixture for each test, so the map starts out empty. Drives hold a
// pointer to the map and are locals of the test bodies, so they are gone before the map and the
// service are destroyed.
class GoogleDriveTest : public ::testing::Test {
protected:
    // Drives made without a map argument share the fixture's map and so know each other's ids. A
    // test passes a map of its own to get a drive that starts with no knowledge; that map must be
    // declared before the drive so that it outlives it.
    std::unique_ptr<CGoogleDrive> Drive(bool lookups = true, const uint8_t* key = nullptr, bool compress = false,
                                        CPathIdMap* map = nullptr) {
        DriveOptions options;
        options.map = map ? map : &m_map;
        options.lookups = lookups;
        options.key = key;
        options.compress = compress;
        return MakeGoogleDrive(options);
    }
    FakeGoogle& Google() { return *m_service.google; }

    testsupport::LogCapture m_log;
    GoogleService m_service;
    CPathIdMap m_map;
};

TEST(GoogleDriveMaker, MediaSixIsGoogleDrive) {
    auto drive = MakeCloudDrive(6);
    ASSERT_TRUE(drive);
    // The pointer form of dynamic_cast yields null for another class, so a wrong drive fails the
    // expectation instead of throwing.
    EXPECT_NE(dynamic_cast<CGoogleDrive*>(drive.get()), nullptr);
}

// One state of the account before the root is initialised. Folders are planted in the order given
// and their ids are collected in the same order, which is what lets one index name both.
struct RootCase {
    const char* name;
    std::vector<std::pair<const char*, bool>> planted;  // (title, trashed) under the account's root
    int pageSize;
    int reused;  // index into planted; -1: a new root is made
};

// Each case gets its own service and map, so a root found or made in one cannot satisfy the next.
TEST(GoogleDriveRoot, FoundByTitleAmongUntrashedChildrenOverEveryPage) {
    // With a page size of 1, the third case puts the trashed root alone on page one and the usable
    // one on page two. A search that stopped at the first page would make a new root there instead
    // of answering index 1.
    const RootCase cases[] = {
        {"an untrashed root is reused", {{"Other", false}, {kRoot, false}}, 100, 1},
        {"a trashed root is not", {{kRoot, true}}, 100, -1},
        {"the root found on the second page", {{kRoot, true}, {kRoot, false}}, 1, 1},
        {"the first untrashed one wins", {{kRoot, false}, {kRoot, false}}, 100, 0},
        {"a title that only differs in case is another", {{"quillmere backup", false}}, 100, -1},
        {"none: made", {}, 100, -1},
    };
    for (const RootCase& c : cases) {
        SCOPED_TRACE(c.name);
        GoogleService service;
        service.google->SetPageSize(c.pageSize);
        std::vector<std::string> ids;
        for (const auto& [title, trashed] : c.planted) {
            ids.push_back(service.google->Add(title, FakeGoogle::kRootId, {}, true, trashed));
        }
        CPathIdMap map;
        DriveOptions options;
        options.map = &map;
        // With lookups off, a root that is still found shows that the search for the root does not
        // depend on this option.
        options.lookups = false;
        auto drive = MakeGoogleDrive(options);
        ASSERT_TRUE(drive->InitRootFolder());
        const std::string root = map.Get(u"/");
        ASSERT_FALSE(root.empty());
        if (c.reused >= 0) {
            // Compared by id, because in the case with two untrashed roots the title would fit
            // either of them.
            EXPECT_EQ(root, ids[static_cast<size_t>(c.reused)]);
            EXPECT_EQ(service.Requests("POST", "/drive/v2/files"), 0u);
        } else {
            // The new root must be none of the planted folders, which also rules out that a
            // trashed one was taken back into use.
            EXPECT_EQ(std::count(ids.begin(), ids.end(), root), 0);
            const auto made = service.google->Get(root);
            ASSERT_TRUE(made);
            EXPECT_EQ(made->title, kRoot);
            EXPECT_EQ(made->parents, std::vector<std::string>{FakeGoogle::kRootId});
            EXPECT_EQ(made->mimeType, CGoogleDrive::kFolderMimeType);
            EXPECT_FALSE(made->trashed);
        }
        // Proves that the small page size took effect; otherwise the case would pass without a
        // second page having been asked for.
        if (c.pageSize == 1) {
            EXPECT_GE(service.Requests("GET", "/children"), 2u);
        }
    }
}

// A search that failed, or a creation that failed, never answers true and
// never leaves a second root behind.
TEST(GoogleDriveRoot, AFailedSearchOrCreationFails) {
    for (const bool failSearch : {true, false}) {
        SCOPED_TRACE(failSearch ? "search fails" : "creation fails");
        GoogleService service;
        // The root is planted only when the search is to fail: a drive that took the failure for
        // "no root" would then make a second one, and the count below would be 2.
        if (failSearch) service.google->Add(kRoot, FakeGoogle::kRootId, {}, true);
        service.fake->AddFault(EndpointHost::GoogleApi,
                               failSearch ? Fault::Status(500).On("GET", ".*/children").Times(-1)
                                          : Fault::Status(500).On("POST", "/drive/v2/files").Times(-1));
        CPathIdMap map;
        DriveOptions options;
        options.map = &map;
        auto drive = MakeGoogleDrive(options);
        EXPECT_FALSE(drive->InitRootFolder());
        EXPECT_EQ(map.Get(u"/"), "");
        size_t roots = 0;
        // Reads the fake's own store and not its HTTP side, so the fault still armed on the
        // children request does not touch it. Each match adds 1, as a bool converts to 0 or 1.
        for (const auto& item : service.google->ChildrenOf(FakeGoogle::kRootId)) roots += item.title == kRoot;
        EXPECT_EQ(roots, failSearch ? 1u : 0u);
        if (failSearch) {
            EXPECT_EQ(service.Requests("POST", "/drive/v2/files"), 0u);
        }
    }
}

// The expected ids are read from the service itself, so the drive's map is still empty when the
// first path is resolved.
TEST_F(GoogleDriveTest, AnIdOfANestedPathResolvesTheRootThenEachFolderAndFillsTheMap) {
    const std::string b = m_service.Plant("/a/b", "bytes");
    const std::string root = m_service.RootId();
    const std::string a = m_service.At("/a")->id;
    auto drive = Drive();
    std::string id;
    ASSERT_TRUE(drive->GetIdForPath("/a/b", id));
    EXPECT_EQ(id, b);
    EXPECT_EQ(m_map.Get(u"/"), root);
    EXPECT_EQ(m_map.Get(u"/a"), a);
    // Asked for in another case than the path was planted in: the map's keys ignore case, unlike
    // the title search for the root.
    EXPECT_EQ(m_map.Get(u"/A/B"), b);
    // One question per level and from the top down, because each folder's id is needed to ask for
    // a title inside it.
    EXPECT_EQ(Google().QueriedTitles(), (std::vector<std::string>{kRoot, "a", "b"}));
    // Known now: no more questions.
    const size_t before = m_service.Requests();
    ASSERT_TRUE(drive->GetIdForPath("/a/b", id));
    EXPECT_EQ(m_service.Requests(), before);

    // A title is asked for as it is (a quote in it too); a missing one is
    // asked for three times, then logged.
    m_service.Plant("/it's", "x");
    ASSERT_TRUE(drive->GetIdForPath("/it's", id));
    EXPECT_FALSE(drive->GetIdForPath("/a/none", id));
    // The variable still held the id of the quoted file from the call before, so a failed lookup
    // must clear it and not just return false.
    EXPECT_TRUE(id.empty());
    const auto titles = Google().QueriedTitles();
    // Only the missing last part is repeated; the folder above it is already in the map.
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "none"), CGoogleDrive::kTitleQueries);
    // Not stored yet is no error.
    EXPECT_TRUE(m_log.Has("Could not find id for the path /a/none", eLogInfo));
    EXPECT_FALSE(m_log.Has("Could not find id for the path /a/none", eLogError));
}

// The service lets two folders of one title stand side by side. With lookups off the drive does
// not see the planted folder, so making the path adds a second one of that title, and the map
// points to the new one.
TEST_F(GoogleDriveTest, WithLookupsOffOnlyTheMapKnowsPathsAndMissingFoldersAreMadeAgain) {
    m_service.Plant("/a/x.txt", "x");
    auto drive = Drive(false);
    ASSERT_TRUE(drive->InitRootFolder());
    // Counted after the root is set up, as finding the root may itself ask for a title.
    const auto queried = Google().QueriedTitles().size();
    std::string id;
    EXPECT_FALSE(drive->GetIdForPath("/a", id));
    EXPECT_EQ(Google().QueriedTitles().size(), queried);
    ASSERT_TRUE(drive->CreateFolderPath("/a/b"));
    std::vector<std::string> as;
    for (const auto& item : Google().ChildrenOf(m_service.RootId())) {
        if (item.title == "a") as.push_back(item.id);
    }
    ASSERT_EQ(as.size(), 2u);
    // The index relies on the fake giving children in the order they were added: the planted
    // folder is 0, the one just made is 1.
    EXPECT_EQ(m_map.Get(u"/a"), as[1]);
    const auto b = Google().FindChild(as[1], "b");
    ASSERT_TRUE(b);
    EXPECT_EQ(m_map.Get(u"/a/b"), b->id);
    // Known to the map now: made once only.
    const size_t posts = m_service.Requests("POST", "/drive/v2/files");
    ASSERT_TRUE(drive->CreateFolderPath("/a/b"));
    ASSERT_TRUE(drive->CreateFolder("/a/b"));
    EXPECT_EQ(m_service.Requests("POST", "/drive/v2/files"), posts);
}

// Threads of one engine share the map: a folder they all need is made once.
TEST_F(GoogleDriveTest, ThreadsSharingTheMapMakeOneFolder) {
    // Puts the root into the shared map before the threads start, so that they compete for the
    // folders alone. The temporary drive is gone at the end of the statement.
    Drive(false)->InitRootFolder();
    constexpr int kThreads = 4;
    std::vector<std::unique_ptr<CGoogleDrive>> drives;
    for (int i = 0; i < kThreads; ++i) drives.push_back(Drive(false));
    std::vector<std::thread> threads;
    // Ints and not bools: std::vector<bool> packs its elements into shared words, so threads
    // writing neighbouring results would race.
    std::vector<int> results(kThreads, 0);
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it; the rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, i] { results[i] = drives[i]->CreateFolderPath("/shared/inner") ? 1 : 0; });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(results, std::vector<int>(kThreads, 1));
    size_t shared = 0;
    for (const auto& item : Google().ChildrenOf(m_service.RootId())) shared += item.title == "shared";
    EXPECT_EQ(shared, 1u);
    EXPECT_EQ(Google().ChildrenOf(m_service.At("/shared")->id).size(), 1u);

    // With encrypted names: one folder and one record in it. (Drives done
    // with close their connections: the fake serves a few at a time.)
    drives.clear();
    const drivetest::TestKey key(0x45);
    std::vector<std::unique_ptr<CGoogleDrive>> keyed;
    for (int i = 0; i < kThreads; ++i) keyed.push_back(Drive(false, key.bytes));
    // Destroying a std::thread that is still joinable ends the program, so this may only come
    // after the joins above.
    threads.clear();
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] { results[i] = keyed[i]->CreateDirectory("/dir001", "Photos") ? 1 : 0; });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(results, std::vector<int>(kThreads, 1));
    size_t folders = 0;
    for (const auto& item : Google().ChildrenOf(m_service.RootId())) folders += item.title == "dir001";
    EXPECT_EQ(folders, 1u);
    const auto records = Google().ChildrenOf(m_service.At("/dir001")->id);
    // A thread that missed another's record would leave two here. The assertion also guards the
    // index below.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].title, "index");
}

// Children are planted directly in the fake where a path could not express them: trashed ones, a
// second entry of the same title, and titles that cannot be one part of a path.
TEST_F(GoogleDriveTest, ListingsLeaveOutTrashedChildrenAndServiceFiles) {
    m_service.Plant("/set/keep.txt", "12345");
    const std::string set = m_service.At("/set")->id;
    Google().Add("trashed.txt", set, "gone", false, true);
    Google().Add("trashed folder", set, {}, true, true);
    Google().Add("backup.attr", set, "\x01");
    Google().Add("UserInfo.XML", set, "<x/>");
    Google().Add("index", set, "clear names keep it");
    Google().Add("backup.attr", set, {}, true);  // a folder of that name is listed
    Google().Add("a/b", set, "a title that is no name");
    Google().Add("..", set, "neither is this");
    m_service.Plant("/set/sub/deeper/still/backup.attr", "a user's file this deep");

    auto drive = Drive();
    DriveItemList items;
    ASSERT_TRUE(drive->ListDirectory("/set", items, 0, false));
    auto byName = ByName(items);
    std::vector<std::string> names;
    for (const auto& [name, item] : byName) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"backup.attr", "index", "keep.txt", "sub"}));
    // A file and a folder of this title were both planted; the flag shows that the folder is the
    // one left in the listing.
    EXPECT_TRUE(byName["backup.attr"].directory);
    const DRIVEITEM& keep = byName["keep.txt"];
    EXPECT_EQ(keep.filesize, 5);
    EXPECT_EQ(keep.modifytime, 1796120430);  // 2026-12-01T10:20:30.000Z
    // This is set for a plain file too, so the flag alone does not tell a folder from a file; the
    // directory flag does.
    EXPECT_TRUE(keep.haschildren);
    EXPECT_EQ(keep.realname, "keep.txt");
    EXPECT_TRUE(byName["sub"].haschildren);
    // Folders report 0 for size and time, so a 0 here does not mean that something failed to load.
    EXPECT_EQ(byName["sub"].filesize, 0);
    EXPECT_EQ(byName["sub"].modifytime, 0);

    items.clear();
    ASSERT_TRUE(drive->ListDirectory("/set/sub/deeper/still", items, 0, false));
    ASSERT_EQ(items.size(), 1u);
    // The same title was left out of the listing of /set, so whether it counts as a service file
    // depends on how deep its folder lies.
    EXPECT_EQ(items.front().name, "backup.attr");

    items.clear();
    EXPECT_FALSE(drive->ListDirectory("/set", items, 3, false));
    EXPECT_TRUE(items.empty());
}

// A file's real name comes from the header at the start of its bytes, a folder's from the header
// in its child titled "index". The stored name stays in the name field and the decrypted one goes
// to realname.
TEST_F(GoogleDriveTest, EncryptedNamesComeFromHeadersAndRecords) {
    const drivetest::TestKey key(0x51), other(0x52);
    // The 40 bytes stand for content behind the header, so the reader has to stop at the length
    // the header gives.
    m_service.Plant("/file001", HeaderNaming("photo.jpg", key.bytes) + std::string(40, 'x'));
    m_service.Plant("/dir001/index", HeaderNaming("Photos", key.bytes));
    m_service.Plant("/dir001/file001", HeaderNaming("inner.txt", key.bytes));
    m_service.Plant("/dir002/file001", HeaderNaming("orphan.txt", key.bytes));  // a folder without a record
    m_service.Plant("/file002", "no header at all");
    m_service.Plant("/file003.incomplete", HeaderNaming("doc.txt", key.bytes));
    m_service.Plant("/file004", HeaderNaming("../escape", key.bytes));
    // A header longer than the first read.
    m_service.Plant("/file005", HeaderNaming(std::string(3000, 'n'), key.bytes));

    auto drive = Drive(true, key.bytes);
    DriveItemList items;
    ASSERT_TRUE(drive->ListDirectory("/", items, 0, false));
    std::map<std::string, std::string> real;
    for (const DRIVEITEM& i : items) real[i.name] = i.realname;
    // The listing succeeds although file002 and file004 are missing from it: one has no header and
    // the other decrypts to a name with a path in it. A folder without a record keeps its stored
    // name, and the .incomplete ending is put back after the decrypted name.
    EXPECT_EQ(real, (std::map<std::string, std::string>{{"dir001", "Photos"},
                                                         {"dir002", "dir002"},
                                                         {"file001", "photo.jpg"},
                                                         {"file003.incomplete", "doc.txt.incomplete"},
                                                         {"file005", std::string(3000, 'n')}}));
    // Only the prefix is compared, as the message goes on with a source line number that moves
    // with edits.
    EXPECT_TRUE(m_log.HasPrefix("CGoogleDrive::ListDirectory failed to read enc header at line "));

    items.clear();
    ASSERT_TRUE(drive->ListDirectory("/dir001", items, 0, false));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().realname, "inner.txt");
    items.clear();
    ASSERT_TRUE(drive->ListDirectory("/dir001", items, 0, true));  // raw names show the record
    EXPECT_EQ(items.size(), 2u);

    DRIVEITEM item;
    ASSERT_TRUE(drive->GetItemInfo("/dir001", 0, item, false, false));
    EXPECT_EQ(item.realname, "Photos");
    ASSERT_TRUE(drive->GetItemInfo("/file001", 0, item, false, false));
    EXPECT_EQ(item.realname, "photo.jpg");

    // A header that cannot be read fails the listing: a stored name is
    // never handed out in place of the real one.
    m_service.fake->AddFault(EndpointHost::GoogleApi, Fault::Status(500).On("GET", "/download/.*").Times(-1));
    items.clear();
    EXPECT_FALSE(drive->ListDirectory("/", items, 0, false));
    // The call failed and the code still says OK, so callers have to go by the return value; the
    // code only adds the reason where there is one.
    EXPECT_EQ(drive->GetLastDriveError(), eDriveOK);
    m_service.fake->ClearFaults();

    CPathIdMap fresh;
    auto wrong = Drive(true, other.bytes, false, &fresh);
    items.clear();
    EXPECT_FALSE(wrong->ListDirectory("/", items, 0, false));
    // A wrong key stops the whole listing with its own code, whereas with the right key a file
    // without a readable header is just skipped.
    EXPECT_EQ(wrong->GetLastDriveError(), eDriveWrongKey);
    EXPECT_TRUE(m_log.Has("Wrong key detected. Stopping backup/restore.", eLogError));
}

// The fault to arm, and then what the listing must return and which drive error it must leave
// behind.
struct ListingFault {
    const char* name;
    Fault fault;
    bool listed;
    int error;
};

// -3 only when the service says so; every other failure leaves the listing
// failed with another code, never shorter and never empty.
TEST_F(GoogleDriveTest, AFailedRequestIsNeverNotFound) {
    m_service.Plant("/set/one.txt", "1");
    m_service.Plant("/set/two.txt", "2");
    // The id lets a fault hit the metadata request of this one child while the list of children
    // still gets through.
    const std::string two = m_service.At("/set/two.txt")->id;
    const ListingFault cases[] = {
        {"children answered 500", Fault::Status(500).On("GET", ".*/children").Times(-1), false, eDriveOK},
        {"children dropped", Fault::Drop().On("GET", ".*/children").Times(-1), false, eDriveOK},
        {"a child's metadata answered 503", Fault::Status(503).On("GET", "/drive/v2/files/" + two).Times(-1), false,
         eDriveOK},
        {"children of a folder gone at the service", Fault::Status(404, "{\"error\":{\"code\":404}}")
                                                         .On("GET", ".*/children")
                                                         .Times(-1),
         false, eDriveNotFound},
        {"a child deleted since the listing",
         Fault::Status(404, "{\"error\":{\"code\":404}}").On("GET", "/drive/v2/files/" + two).Times(-1), true,
         eDriveOK},
    };
    for (const ListingFault& c : cases) {
        SCOPED_TRACE(c.name);
        auto drive = Drive();
        std::string id;
        // Resolved before the fault is armed, so that the ids are in the shared map and the fault
        // meets the listing, not the way to the folder.
        ASSERT_TRUE(drive->GetIdForPath("/set/two.txt", id));
        m_service.fake->AddFault(EndpointHost::GoogleApi, c.fault);
        DriveItemList items;
        EXPECT_EQ(drive->ListDirectory("/set", items, 0, false), c.listed);
        EXPECT_EQ(drive->GetLastDriveError(), c.error);
        if (c.listed) {
            ASSERT_EQ(items.size(), 1u);
            EXPECT_EQ(items.front().name, "one.txt");
        }
        bool empty = false;
        // Success means that the question could be answered. The 500, the dropped connection and
        // the 503 give false; a folder gone at the service and a child deleted meanwhile both give
        // true.
        EXPECT_EQ(drive->IsDirectoryEmpty("/set", empty, false), c.listed || c.error == eDriveNotFound);
        m_service.fake->ClearFaults();
    }
    auto drive = Drive();
    DriveItemList items;
    EXPECT_FALSE(drive->ListDirectory("/no/such", items, 0, false));
    EXPECT_EQ(drive->GetLastDriveError(), eDriveNotFound);
    // Starts as true so that a call which leaves it untouched is caught. A missing path is a
    // successful answer of "no", not a failed call.
    bool exists = true;
    EXPECT_TRUE(drive->ItemExists("/no/such", exists, false));
    EXPECT_FALSE(exists);
    m_service.fake->AddFault(EndpointHost::GoogleApi, Fault::Status(500).On("GET", ".*/children").Times(-1));
    // Here the search itself fails, so the call must return false and must not pass the failure
    // off as "not found".
    EXPECT_FALSE(drive->ItemExists("/set/else", exists, false));
    EXPECT_NE(drive->GetLastDriveError(), eDriveNotFound);
}

TEST_F(GoogleDriveTest, ItemQueries) {
    m_service.Plant("/f.bin", "123");
    m_service.Plant("/d/x", "");
    const std::string trashed = Google().Add("t.txt", m_service.RootId(), "t", false, true);
    // Entered by hand so that the drive reaches the trashed file by its id without a title search.
    // The query must then notice the trashed label on the item itself.
    m_map.Set(u"/t.txt", trashed);
    auto drive = Drive();
    DRIVEITEM item;
    ASSERT_TRUE(drive->GetItemInfo("/f.bin", 0, item, false, false));
    EXPECT_EQ(item.name, "f.bin");
    EXPECT_EQ(item.filesize, 3);
    EXPECT_FALSE(item.directory);
    ASSERT_TRUE(drive->GetItemInfo("/d", 2, item, false, false));
    EXPECT_TRUE(item.directory);
    EXPECT_TRUE(item.haschildren);
    // The same folder is answered with 2 above, refused with 8 here, and answered with 8 again
    // once the last argument is true.
    EXPECT_FALSE(drive->GetItemInfo("/d", 8, item, false, false));
    EXPECT_TRUE(drive->GetItemInfo("/d", 8, item, false, true));
    EXPECT_FALSE(drive->GetItemInfo("/t.txt", 0, item, false, false));
    EXPECT_EQ(drive->GetLastDriveError(), eDriveNotFound);
    bool exists = true;
    EXPECT_TRUE(drive->ItemExists("/t.txt", exists, false));
    EXPECT_FALSE(exists);

    // A file without a size (the service's own documents) is listed with 0
    // but is no item a query can answer; nor is it "not found".
    const std::string doc = Google().Add("notes", m_service.RootId());
    // A fault with status 200 serves to swap the reply: this metadata has no size field, and its
    // trashed label is false so that the item is not left out for that reason.
    m_service.fake->AddFault(EndpointHost::GoogleApi,
                             Fault::Status(200, "{\"id\":\"" + doc +
                                                    "\",\"title\":\"notes\",\"mimeType\":\"application/"
                                                    "vnd.google-apps.document\",\"labels\":{\"trashed\":false}}")
                                 .On("GET", "/drive/v2/files/" + doc)
                                 .Times(-1));
    DriveItemList items;
    ASSERT_TRUE(drive->ListDirectory("/", items, 0, false));
    const auto byName = ByName(items);
    // Asserted before at(), which throws for a missing key.
    ASSERT_EQ(byName.count("notes"), 1u);
    EXPECT_EQ(byName.at("notes").filesize, 0);
    EXPECT_FALSE(drive->GetItemInfo("/notes", 0, item, false, false));
    EXPECT_NE(drive->GetLastDriveError(), eDriveNotFound);
}

// A move and a rename are seen by a later listing through a drive that
// knows nothing yet, and the map of the drive that made them follows.
TEST_F(GoogleDriveTest, MovesAndRenamesReachTheServiceAndTheMap) {
    m_service.Plant("/a/f.txt", "f");
    m_service.Plant("/a/sub/g.txt", "g");
    m_service.Plant("/b/keep.txt", "k");
    auto drive = Drive();
    std::string f, g;
    ASSERT_TRUE(drive->GetIdForPath("/a/f.txt", f));
    // These lookups fill the map with the old paths, which gives the moves below entries to carry
    // along, and keep the ids to compare with afterwards.
    ASSERT_TRUE(drive->GetIdForPath("/a/sub/g.txt", g));
    ASSERT_TRUE(drive->MoveFile("/a/f.txt", "/b/moved.txt"));
    ASSERT_TRUE(drive->RenameDirectory("/a", "renamed"));
    // Uses the name given by the rename just above, so the order matters. The map entry of g.txt
    // goes from /a/sub to /renamed/sub and then to /new/parent/sub, keeping one id throughout.
    ASSERT_TRUE(drive->MoveDirectory("/renamed/sub", "/new/parent/sub"));  // parents made on the way
    ASSERT_TRUE(drive->RenameFile("/b/keep.txt", "kept.txt"));

    EXPECT_EQ(m_map.Get(u"/b/moved.txt"), f);
    EXPECT_EQ(m_map.Get(u"/a/f.txt"), "");
    EXPECT_EQ(m_map.Get(u"/new/parent/sub/g.txt"), g);
    EXPECT_EQ(m_map.Get(u"/renamed/sub/g.txt"), "");

    CPathIdMap fresh;
    auto later = Drive(true, nullptr, false, &fresh);
    const auto names = [&](const std::string& path) {
        DriveItemList items;
        // An ASSERT would not compile here, as it returns void from a lambda that returns a
        // vector.
        EXPECT_TRUE(later->ListDirectory(path, items, 0, false)) << path;
        std::vector<std::string> out;
        for (const DRIVEITEM& i : items) out.push_back(i.name);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(names("/"), (std::vector<std::string>{"b", "new", "renamed"}));
    EXPECT_EQ(names("/b"), (std::vector<std::string>{"kept.txt", "moved.txt"}));
    EXPECT_TRUE(names("/renamed").empty());
    EXPECT_EQ(names("/new/parent/sub"), std::vector<std::string>{"g.txt"});
    // Exactly one parent: a move has to take the old folder away and not merely add the new one,
    // or the file would show up in both.
    EXPECT_EQ(Google().Get(f)->parents, std::vector<std::string>{m_service.At("/b")->id});

    // A move of what is not there changes nothing and says so; a move onto
    // an entry that is there is refused (the service would keep both).
    EXPECT_FALSE(drive->MoveFile("/nothing", "/b/x"));
    EXPECT_EQ(drive->GetLastDriveError(), eDriveNotFound);
    EXPECT_FALSE(drive->MoveFile("/b/moved.txt", "/b/kept.txt"));
    EXPECT_FALSE(drive->RenameFile("/b/moved.txt", "kept.txt"));
    // A refused move must leave the map as it was, or the path would lose its id while the file is
    // still there.
    EXPECT_EQ(m_map.Get(u"/b/moved.txt"), f);
    EXPECT_EQ(names("/b"), (std::vector<std::string>{"kept.txt", "moved.txt"}));
}

TEST_F(GoogleDriveTest, DeletesLeaveTheServiceAndTheMap) {
    m_service.Plant("/d/x.txt", "x");
    m_service.Plant("/y.txt", "y");
    auto drive = Drive();
    std::string id;
    // Brings both the folder and the file into the map, so the checks below can tell that deleting
    // the folder drops what lies under it too.
    ASSERT_TRUE(drive->GetIdForPath("/d/x.txt", id));
    ASSERT_TRUE(drive->DeleteDirectory("/d", 0));
    EXPECT_EQ(m_map.Get(u"/d"), "");
    EXPECT_EQ(m_map.Get(u"/d/x.txt"), "");
    ASSERT_TRUE(drive->DeleteFile("/y.txt", 0));
    EXPECT_FALSE(m_service.At("/y.txt"));
    // The second delete must report that nothing was there instead of counting as done.
    EXPECT_FALSE(drive->DeleteFile("/y.txt", 0));
    EXPECT_EQ(drive->GetLastDriveError(), eDriveNotFound);
}

// With encrypted names a folder's title stays its stored name; a rename
// writes a new record and deletes the old one.
TEST_F(GoogleDriveTest, RenamingAnEncryptedNameFolderRewritesItsRecordOnly) {
    const drivetest::TestKey key(0x41);
    // Lookups are off, so the stored paths are known only through what this drive puts into the
    // map.
    auto drive = Drive(false, key.bytes);
    ASSERT_TRUE(drive->InitRootFolder());
    ASSERT_TRUE(drive->CreateDirectory("/dir001", "Old name"));
    const std::string folder = m_map.Get(u"/dir001");
    const std::string firstRecord = m_map.Get(u"/dir001/index");
    ASSERT_FALSE(firstRecord.empty());
    EXPECT_EQ(NameInHeader(Google().Get(firstRecord)->bytes, key.bytes), "Old name");
    // A folder made just now is not searched for a record.
    const auto asked = Google().QueriedTitles();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "index"), 0);

    // Made again: its record is replaced, not doubled.
    ASSERT_TRUE(drive->CreateDirectory("/dir001", "Old name"));
    EXPECT_EQ(Google().ChildrenOf(folder).size(), 1u);
    ASSERT_TRUE(drive->RenameDirectory("/dir001", "New name"));
    EXPECT_EQ(Google().Get(folder)->title, "dir001");
    const auto children = Google().ChildrenOf(folder);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].title, "index");
    // A new id shows that the record was written as a new file and not changed in place, so the
    // map has to follow to the new one, as checked below.
    EXPECT_NE(children[0].id, firstRecord);
    EXPECT_EQ(NameInHeader(children[0].bytes, key.bytes), "New name");
    EXPECT_EQ(m_map.Get(u"/dir001/index"), children[0].id);

    // A drive whose map lacks the record still finds and replaces it.
    CPathIdMap other;
    // Only the root and the folder are known here. The drive has to look inside the folder for the
    // old record, or the rename would leave two.
    other.Set(u"/", m_map.Get(u"/"));
    other.Set(u"/dir001", folder);
    auto second = Drive(false, key.bytes, false, &other);
    ASSERT_TRUE(second->RenameDirectory("/dir001", "Third name"));
    ASSERT_EQ(Google().ChildrenOf(folder).size(), 1u);

    CPathIdMap fresh;
    // Lookups are on because this map is empty. It sees just what the service holds, so the last
    // name must have come from the newest record.
    auto reader = Drive(true, key.bytes, false, &fresh);
    DriveItemList items;
    ASSERT_TRUE(reader->ListDirectory("/", items, 0, false));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().name, "dir001");
    EXPECT_EQ(items.front().realname, "Third name");
}

TEST_F(GoogleDriveTest, QuotaInKiBAndNothingCached) {
    auto drive = Drive();
    // -7 is neither a likely answer nor the 0 of a failure, so it shows whether the call wrote to
    // the variables at all; the refused call below leaves them alone.
    int total = -7, used = -7;
    EXPECT_FALSE(drive->GetQuota(total, used, true));
    EXPECT_EQ(total, -7);
    // Both values are rounded down to whole KiB: the extra 1023 bytes disappear, and 5000 / 1024 =
    // 4.88 becomes 4.
    Google().SetQuota(15LL * 1024 * 1024 * 1024 + 1023, 5000);
    ASSERT_TRUE(drive->GetQuota(total, used, false));
    EXPECT_EQ(total, 15 * 1024 * 1024);
    EXPECT_EQ(used, 4);
    // 2^41 bytes / 2^10 = 2^31 KiB, one more than a 32-bit int can hold. The call fails and sets
    // both values to 0 instead of handing out a wrapped, negative total.
    Google().SetQuota(int64_t{1} << 41, 0);  // 2 TiB: over 2^31 KiB
    EXPECT_FALSE(drive->GetQuota(total, used, false));
    EXPECT_EQ(total, 0);
    EXPECT_EQ(used, 0);
}

TEST_F(GoogleDriveTest, ChangesNeedAToken) {
    m_service.Plant("/c.txt", "c");
    auto drive = Drive();
    const std::string cursor = drive->GetLatestCursor("/");
    EXPECT_FALSE(cursor.empty());
    EXPECT_NE(drive->GetChanges("1", "/").find("\"items\""), std::string::npos);
    // The cursor is the change id the listing starts from.
    m_service.fake->ClearRequests();
    // The request log was cleared just before, so the single request found below must be this one.
    drive->GetChanges(cursor, "/ignored");
    const auto sent = m_service.fake->Requests(EndpointHost::GoogleApi);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].target.find("startChangeId=" + cursor), std::string::npos) << sent[0].target;

    auto unauthorized = std::make_unique<CGoogleDrive>();
    const std::string wrong = "not-a-known-refresh-token";
    // Configuring succeeds even with a token the service does not know; the refusal shows only in
    // the calls below, as an empty string.
    ASSERT_TRUE(unauthorized->ConfigureAuth(gdrivetest::kAccount, &wrong));
    EXPECT_EQ(unauthorized->GetChanges("1", "/"), "");
    EXPECT_EQ(unauthorized->GetLatestCursor("/"), "");
    // A failed listing of changes is no empty listing either.
    m_service.fake->AddFault(EndpointHost::GoogleApi, Fault::Status(500).On("GET", "/drive/v2/changes").Times(-1));
    // An empty string is the sign of failure, and callers can tell it from a listing without
    // changes only as long as a listing that worked has text in it.
    EXPECT_EQ(drive->GetChanges("1", "/"), "");
}

}  // namespace
