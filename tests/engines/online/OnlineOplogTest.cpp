// The change log at the start of an online run: canned Dropbox answers over
// FakeCloudDrive, and Google Drive changes over the loopback fake service,
// with what each leaves at the destination, in the cache and in the run log.
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>

#include "drives/GoogleDriveTestSupport.h"
#include "engines/cache/RemoteTreeCache.h"
#include "engines/online/OnlineEngine.h"
#include "engines/online/OnlineEngineTestSupport.h"
#include "support/LogCapture.h"

using namespace onlinetest;

namespace {

using Entries = std::vector<std::pair<std::string, int>>;
using Listings = std::map<std::string, std::vector<std::string>>;

DRIVEITEM Item(const std::string& name, bool folder = false, int64_t size = 0) {
    DRIVEITEM item;
    item.name = item.realname = name;
    item.directory = folder;
    item.filesize = size;
    return item;
}

class OplogTest : public OnlineEngineTest {
protected:
    void SetUp() override {
        OnlineEngineTest::SetUp();
        profile.itemIds.clear();
    }
    void TearDown() override {
        oplog.reset();
        OnlineEngineTest::TearDown();
    }

    // An initialised engine whose feeding thread got as far as the change log.
    CBackupOnlineEngine& MakeOplogEngine(std::unique_ptr<CGenericDrive> drive) {
        EXPECT_EQ(BACKUPPROFILE::Save(ProfilePath(), &profile, true), 0);
        oplog = std::make_unique<CBackupOnlineEngine>();
        oplog->m_pServer = &server;
        oplog->m_dwUserPid = ::getpid();
        oplog->m_dwFlags = eEngineFlagOnline | eEngineFlagManual;
        oplog->m_strUserId = "USER1";
        oplog->m_pfnDeviceId = [] { return std::string("DEV1"); };
        oplog->m_dwDeviceWaitMs = 0;
        EXPECT_TRUE(oplog->Init(ProfilePath(), nullptr));
        oplog->m_strRemoteRoot = oplog->m_strBackupRoot = Root();
        if (drive) drive->m_pPathIdMap = oplog->m_pPathIdMap.get();
        oplog->m_pFeedingDrive = std::move(drive);
        return *oplog;
    }

    void Cache(const std::string& folder, const DriveItemList& items) {
        ASSERT_TRUE(oplog->m_pCache->SetDirectory(folder, items, std::string()));
    }

    // The cached listing's names, sorted; "<none>" when the cache has none.
    std::vector<std::string> CachedNames(const std::string& folder) {
        CacheItemList items;
        if (!oplog->m_pCache->GetDirectory(folder, items)) return {"<none>"};
        std::vector<std::string> names;
        for (const CACHEITEM& item : items) names.push_back(item.name);
        std::sort(names.begin(), names.end());
        return names;
    }

    // The run log's items, in order.
    Entries RunLog() {
        oplog->m_pBackupLog->Save(true);
        std::ifstream in(oplog->m_pBackupLog->GetLogFilePath(), std::ios::binary);
        const std::string text(std::istreambuf_iterator<char>(in), {});
        Entries out;
        const std::regex entry("path=\"([^\"]*)\" istatus=\"(-?[0-9]+)\"");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it)
            out.emplace_back((*it)[1].str(), std::stoi((*it)[2].str()));
        return out;
    }

    // The stored paths below the remote root, relative to it.
    std::vector<std::string> Remote() {
        std::vector<std::string> out;
        for (const std::string& p : store->Paths())
            if (p.rfind(Root() + "/", 0) == 0) out.push_back(p.substr(Root().size()));
        return out;
    }

    std::unique_ptr<CBackupOnlineEngine> oplog;
};

// --- Dropbox ------------------------------------------------------------------

struct DropboxCase {
    const char* name;
    const char* cursor;                // the profile's
    std::vector<std::string> changes;  // the answers to "c1", "c2", ...
    std::vector<std::string> planted;  // files another client left
    bool rootMissing;
    std::vector<std::string> remoteAfter;
    Entries runLog;
    std::vector<std::string> cacheDeletions;
    Listings cacheAfter;
    const char* cursorAfter;
};

std::string Page(const std::string& entries, const std::string& cursor, bool more = false) {
    return "{\"cursor\":\"" + cursor + "\",\"entries\":[" + entries + "],\"has_more\":" + (more ? "true" : "false") +
           "}";
}

std::string Deleted(const std::string& path) {
    return "{\".tag\":\"deleted\",\"name\":\"" + GetFileNameFromPath(path) + "\",\"path_display\":\"" + path + "\"}";
}

std::string File(const std::string& path, int size = 3) {
    return "{\".tag\":\"file\",\"name\":\"" + GetFileNameFromPath(path) + "\",\"path_display\":\"" + path +
           "\",\"size\":" + std::to_string(size) + "}";
}

std::string Folder(const std::string& path) {
    return "{\".tag\":\"folder\",\"name\":\"" + GetFileNameFromPath(path) + "\",\"path_display\":\"" + path + "\"}";
}

const std::string R = "/DEV1/USER1/Docs";

std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> With(std::vector<std::string> v, const std::vector<std::string>& more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
}

std::vector<std::string> CacheDeletions(testsupport::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.Lines())
        if (line.text.rfind("Deleting entry ", 0) == 0) out.push_back(line.text.substr(15));
    return out;
}

TEST_F(OplogTest, DropboxChangesAreUndoneOrForgotten) {
    const std::vector<std::string> base = {"/a.txt", "/backup.attr", "/Sub", "/Sub/x.txt", "/Sub/y.txt"};
    const Listings baseCache = {{R, {"Sub", "a.txt"}}, {R + "/Sub", {"x.txt", "y.txt"}}};
    const std::vector<DropboxCase> cases = {
        {"first run", "", {Page(File(R + "/Sub/new.txt"), "c2")}, {"/Sub/new.txt"}, false,
         With(base, {"/Sub/new.txt"}), {}, {}, baseCache, ""},
        {"missing root", "c1", {Page(Deleted(R + "/a.txt"), "c2")}, {}, true, {}, {}, {},
         {{R, {"<none>"}}, {R + "/Sub", {"<none>"}}}, "c1"},
        {"deleted folder and children", "c1",
         {Page(Deleted(R + "/Sub/x.txt") + "," + Deleted(R + "/Sub") + "," + Deleted(R + "/Sub/y.txt"), "c2")}, {},
         false, base, {}, {R + "/Sub"}, {{R, {"a.txt"}}, {R + "/Sub", {"<none>"}}}, "c2"},
        {"deletion in another letter case", "c1", {Page(Deleted("/dev1/user1/docs/SUB/X.TXT"), "c2")}, {}, false,
         base, {}, {"/dev1/user1/docs/SUB/X.TXT"}, {{R, {"Sub", "a.txt"}}, {R + "/Sub", {"y.txt"}}}, "c2"},
        {"deletion the cache never held", "c1", {Page(Deleted(R + "/a.txt") + "," + Deleted(R + "/0gone.tmp"), "c2")},
         {}, false, base, {}, {R + "/0gone.tmp", R + "/a.txt"}, {{R, {"Sub"}}, {R + "/Sub", {"x.txt", "y.txt"}}},
         "c2"},
        {"foreign file", "c1", {Page(File(R + "/Sub/new.txt"), "c2")}, {"/Sub/new.txt"}, false, base,
         {{R + "/Sub/new.txt", 3}}, {R + "/Sub/new.txt"}, baseCache, "c2"},
        {"file changed by another client", "c1", {Page(File(R + "/Sub/x.txt", 9), "c2")}, {}, false,
         {"/a.txt", "/backup.attr", "/Sub", "/Sub/y.txt"}, {{R + "/Sub/x.txt", 3}}, {R + "/Sub/x.txt"},
         {{R, {"Sub", "a.txt"}}, {R + "/Sub", {"y.txt"}}}, "c2"},
        // A changed folder's listing is the service's after the undoing:
        // what was there stays named, the deleted newcomer does not.
        {"changed folders", "c1",
         {Page(Folder(R + "/Sub") + "," + File(R + "/Sub/new.txt") + "," + Folder(R + "/New") + "," +
                   File(R + "/New/f.txt"),
               "c2")},
         {"/Sub/new.txt", "/New/f.txt"}, false, With(base, {"/New"}),
         {{R + "/New/f.txt", 3}, {R + "/Sub/new.txt", 3}, {R + "/New", 3}, {R + "/Sub", 3}},
         {R + "/New/f.txt", R + "/Sub/new.txt"},
         {{R, {"New", "Sub", "a.txt"}}, {R + "/Sub", {"x.txt", "y.txt"}}, {R + "/New", {}}}, "c2"},
        {"backup.attr", "c1", {Page(File(R + "/backup.attr", 8) + "," + File(R + "/Sub/BACKUP.ATTR"), "c2")},
         {"/Sub/BACKUP.ATTR"}, false, With(base, {"/Sub/BACKUP.ATTR"}), {}, {}, baseCache, "c2"},
        {"entries outside the root", "c1",
         {Page(File("/DEV1/USER1/Other/o.txt") + "," + File("/DEV1/USER1/Docs2/o.txt") + "," +
                   File(R + "/../Other/o.txt") + "," + Deleted(R) + "," + File(R + "//o.txt") + "," +
                   Deleted(R + "/Sub/../../Other") + ",{\".tag\":\"file\"}",
               "c2")},
         {}, false, base, {}, {}, baseCache, "c2"},
        // Such a path would reach the service as the account's root.
        {"changed paths that are not UTF-8", "c1",
         {Page(File(R + "/Sub/\xff.txt") + "," + Folder(R + "/\xfe\xfe"), "c2")}, {}, false, base, {}, {},
         baseCache, "c2"},
        {"pages", "c1", {Page(File(R + "/Sub/p1.txt"), "c2", true), Page(File(R + "/Sub/p2.txt"), "c3")},
         {"/Sub/p1.txt", "/Sub/p2.txt"}, false, base, {{R + "/Sub/p1.txt", 3}, {R + "/Sub/p2.txt", 3}},
         {R + "/Sub/p1.txt", R + "/Sub/p2.txt"}, baseCache, "c3"},
    };
    for (const DropboxCase& c : cases) {
        SCOPED_TRACE(c.name);
        store = std::make_shared<FakeCloudStore>();
        std::filesystem::remove_all(Data() + "/LocalCache");
        std::filesystem::remove_all(Data() + "/Logs");
        profile.dropboxCursor = c.cursor;
        if (!c.rootMissing) {
            for (const std::string& p : With(base, c.planted)) {
                if (p == "/Sub") ASSERT_TRUE(store->MakeFolder(R + p));
                else ASSERT_TRUE(store->PutStored(R + p, "abc"));
            }
        }
        ASSERT_TRUE(store->PutStored("/DEV1/USER1/Other/o.txt", "o"));
        ASSERT_TRUE(store->PutStored("/DEV1/USER1/Docs2/o.txt", "o"));
        for (size_t i = 0; i < c.changes.size(); ++i) store->SetChanges("c" + std::to_string(i + 1), c.changes[i]);
        store->SetLatestCursor("latest");

        CBackupOnlineEngine& e = MakeOplogEngine(std::make_unique<FakeCloudDrive>(store));
        Cache(R, {Item("a.txt", false, 3), Item("Sub", true)});
        Cache(R + "/Sub", {Item("x.txt", false, 3), Item("y.txt", false, 3)});
        testsupport::LogCapture log;
        EXPECT_TRUE(e.ProcessOplog());

        EXPECT_EQ(Remote(), Sorted(c.remoteAfter));
        EXPECT_EQ(RunLog(), c.runLog);
        EXPECT_EQ(CacheDeletions(log), c.cacheDeletions);
        for (const auto& [folder, names] : c.cacheAfter) EXPECT_EQ(CachedNames(folder), names) << folder;
        EXPECT_EQ(e.m_pBackupProfile->dropboxCursor, c.cursorAfter);
        BACKUPPROFILE saved;
        ASSERT_EQ(BACKUPPROFILE::Load(ProfilePath(), &saved, true), 0);
        EXPECT_EQ(saved.dropboxCursor, c.cursorAfter);
        EXPECT_TRUE(store->Exists("/DEV1/USER1/Other/o.txt"));
        EXPECT_TRUE(store->Exists("/DEV1/USER1/Docs2/o.txt"));
        oplog.reset();
    }
}

TEST_F(OplogTest, ALostNameRecordTakesItsFolderButNeverTheRoot) {
    for (const bool namesInClear : {false, true}) {
        SCOPED_TRACE(namesInClear ? "names in clear" : "encrypted names");
        store = std::make_shared<FakeCloudStore>();
        std::filesystem::remove_all(Data() + "/LocalCache");
        UseEncryption(namesInClear);
        profile.dropboxCursor = "c1";
        ASSERT_TRUE(store->MakeFolder(R + "/dir001"));
        ASSERT_TRUE(store->PutStored(R + "/dir001/file001", "x"));
        ASSERT_TRUE(store->MakeFolder(R + "/dir002"));
        store->SetChanges("c1", Page(Deleted(R + "/index") + "," + Deleted(R + "/dir001/index"), "c2"));
        CBackupOnlineEngine& e = MakeOplogEngine(std::make_unique<FakeCloudDrive>(store));
        Cache(R, {Item("dir001", true), Item("dir002", true)});
        Cache(R + "/dir001", {Item("file001", false, 1), Item("index", false, 1)});

        EXPECT_TRUE(e.ProcessOplog());
        if (namesInClear) {
            // A file of that name, forgotten like any other.
            EXPECT_EQ(Remote(), (std::vector<std::string>{"/dir001", "/dir001/file001", "/dir002"}));
            EXPECT_EQ(CachedNames(R), (std::vector<std::string>{"dir001", "dir002"}));
            EXPECT_EQ(CachedNames(R + "/dir001"), std::vector<std::string>{"file001"});
        } else {
            EXPECT_EQ(Remote(), std::vector<std::string>{"/dir002"});
            EXPECT_EQ(CachedNames(R), std::vector<std::string>{"dir002"});
            EXPECT_EQ(CachedNames(R + "/dir001"), std::vector<std::string>{"<none>"});
        }
        EXPECT_TRUE(store->Exists(R));
        EXPECT_EQ(e.m_pBackupProfile->dropboxCursor, "c2");
        oplog.reset();
    }
}

TEST_F(OplogTest, AFailureOrAMalformedAnswerStopsTheRunAndStartsTheCacheAfresh) {
    struct Case {
        const char* name;
        std::string answer;
        const char* error;  // the exception's text; empty: a false answer
    };
    const std::vector<Case> cases = {
        {"no answer", "", "json mValueType==ObjectVal required"},
        {"an array", "[]", "json mValueType==ObjectVal required"},
        {"no entries", "{\"cursor\":\"c2\",\"has_more\":false}", "json mValueType==ArrayVal required"},
        {"the service's error", "{\"error_summary\":\"reset/\",\"error\":{\".tag\":\"reset\"}}",
         "json mValueType==ArrayVal required"},
        {"entries not an array", "{\"entries\":{},\"cursor\":\"c2\"}", "json mValueType==ArrayVal required"},
        {"an entry not an object", Page(File(R + "/Sub/new.txt") + ",1", "c2"), "json mValueType==ObjectVal required"},
        {"the remote delete fails", Page(Deleted(R + "/dir001/index") + "," + File(R + "/Sub/new.txt"), "c2"), ""},
        // "More" that leads back to the page just read, or nowhere, would
        // be followed for ever.
        {"more from the same cursor", Page(File(R + "/Sub/new.txt"), "c1", true), ""},
        {"more without a cursor", Page(File(R + "/Sub/new.txt"), "", true), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store = std::make_shared<FakeCloudStore>();
        std::filesystem::remove_all(Data() + "/LocalCache");
        UseEncryption();
        profile.dropboxCursor = "c1";
        ASSERT_TRUE(store->MakeFolder(R + "/dir001"));
        ASSERT_TRUE(store->PutStored(R + "/dir001/index", "i"));
        ASSERT_TRUE(store->PutStored(R + "/Sub/new.txt", "zz"));
        store->SetChanges("c1", c.answer);
        store->Fail(FakeOp::Delete, eDriveNetwork, 1, R + "/dir001");
        CBackupOnlineEngine& e = MakeOplogEngine(std::make_unique<FakeCloudDrive>(store));
        Cache(R, {Item("dir001", true), Item("Sub", true)});

        if (*c.error) {
            try {
                e.ProcessOplog();
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(std::string(error.what()), c.error);
            }
        } else {
            EXPECT_FALSE(e.ProcessOplog());
        }
        // Nothing was undone, the cursor stays, and the cache names nothing
        // the changes might have removed.
        EXPECT_TRUE(store->Exists(R + "/Sub/new.txt"));
        EXPECT_TRUE(store->Exists(R + "/dir001"));
        EXPECT_EQ(e.m_pBackupProfile->dropboxCursor, "c1");
        EXPECT_EQ(CachedNames(R), std::vector<std::string>{"<none>"});
        EXPECT_TRUE(e.m_bCacheReady);
        oplog.reset();
    }
}

TEST_F(OplogTest, OneDriveAndAFailedRootQueryChangeNothing) {
    profile.dropboxCursor = "c1";
    ASSERT_TRUE(store->PutStored(R + "/Sub/new.txt", "zz"));
    store->SetChanges("c1", Page(File(R + "/Sub/new.txt"), "c2"));
    store->Fail(FakeOp::ItemInfo, eDriveNetwork);
    CBackupOnlineEngine& e = MakeOplogEngine(std::make_unique<FakeCloudDrive>(store));
    Cache(R, {Item("Sub", true)});
    EXPECT_FALSE(e.ProcessOplog());
    EXPECT_EQ(CachedNames(R), std::vector<std::string>{"Sub"});
    oplog.reset();

    profile.media = eMediaOneDrive;
    store->ClearCalls();
    CBackupOnlineEngine& one = MakeOplogEngine(std::make_unique<FakeCloudDrive>(store));
    EXPECT_TRUE(one.ProcessOplog());
    EXPECT_EQ(store->Calls(), std::vector<std::string>{});
    EXPECT_TRUE(store->Exists(R + "/Sub/new.txt"));
}

// The feeding thread walks with its drive while an upload asks for the cursor.
TEST_F(OplogTest, AnUploadAsksForTheCursorThroughItsOwnDrive) {
    auto feeding = std::make_shared<FakeCloudStore>();
    feeding->SetLatestCursor("feeding");
    store->SetLatestCursor("c9");
    CBackupOnlineEngine& e = MakeOplogEngine(std::make_unique<FakeCloudDrive>(feeding));
    FakeCloudDrive drive(store);
    uint32_t delay = 0;
    ASSERT_TRUE(e.ConfigureDrive(&drive, delay));
    std::ofstream(Src() + "/a.txt") << "abc";
    BACKUPITEM item;
    item.action = eActionUploadFile;
    item.localPath = Src() + "/a.txt";
    item.remotePath = R + "/src/a.txt";
    item.size = 3;
    ASSERT_TRUE(e.m_queue.AddItem(item, false));
    BACKUPITEM* taken = nullptr;
    ASSERT_TRUE(e.m_queue.GetNextItem(taken));
    EXPECT_TRUE(e.ProcessItem(&drive, taken));
    EXPECT_TRUE(store->Exists(R + "/src/a.txt"));
    EXPECT_TRUE(Contains(store->Calls(), "GetLatestCursor"));
    EXPECT_EQ(feeding->Calls(), std::vector<std::string>{});
}

TEST_F(OplogTest, PathsFromTheServiceTakeTheLocalLetterCase) {
    ASSERT_TRUE(CreateDirectoryTree(Src() + "/Photos", false));
    std::ofstream(Src() + "/Photos/Cat.JPG") << "cat";
    CBackupOnlineEngine& e = MakeOplogEngine(std::make_unique<FakeCloudDrive>(store));
    struct Case {
        bool compressed, versioned;
        const char* path;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {false, false, "/dev1/user1/docs/src/photos/cat.jpg", "/DEV1/USER1/Docs/src/Photos/Cat.JPG"},
        {true, false, "/dev1/user1/docs/src/photos/cat.jpg.gz", "/DEV1/USER1/Docs/src/Photos/Cat.JPG.gz"},
        {false, true, "/dev1/user1/docs/current/src/photos", "/DEV1/USER1/Docs/current/src/Photos"},
        // No local match (a stored name, a file gone): the rest as given.
        {false, false, "/dev1/user1/docs/src/photos/file001/x", "/DEV1/USER1/Docs/src/Photos/file001/x"},
        {false, false, "/dev1/user1/docs/other/photos", "/DEV1/USER1/Docs/other/photos"},
        {false, false, "/dev1/user1/docsx/src", "/dev1/user1/docsx/src"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        e.m_pBackupProfile->compressed = c.compressed;
        e.m_pBackupProfile->versioned = c.versioned;
        EXPECT_EQ(e.MatchLocalCase(c.path), c.expected);
    }
}

// Whole manual runs: the change log comes before the walk, and the run's end
// saves the service's latest cursor.
TEST_F(OplogTest, ARunUndoesForeignChangesBeforeItsWalk) {
    struct Case {
        const char* name;
        const char* cursor;
        std::string changes;
        int32_t lastError;
        bool foreignLeft;
    };
    const std::vector<Case> cases = {
        {"first run", "", "", 0, true},
        {"foreign file", "c1", Page(File(R + "/foreign.txt"), "c2"), 0, false},
        {"malformed answer", "c1", "{\"entries\":7}", eEngineErrorInit, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store = std::make_shared<FakeCloudStore>();
        store->SetQuota(1000000, 10);
        std::filesystem::remove_all(Data() + "/LocalCache");
        std::ofstream(Src() + "/a.txt") << "abc";
        ASSERT_TRUE(store->PutStored(R + "/foreign.txt", "zz"));
        store->SetChanges("c1", c.changes);
        store->SetLatestCursor("latest");
        profile.dropboxCursor = c.cursor;
        EXPECT_EQ(BACKUPPROFILE::Save(ProfilePath(), &profile, true), 0);
        oplog = std::make_unique<CBackupOnlineEngine>();
        oplog->m_pServer = &server;
        oplog->m_dwUserPid = ::getpid();
        oplog->m_dwFlags = eEngineFlagOnline | eEngineFlagManual;
        oplog->m_strUserId = "USER1";
        oplog->m_pfnDeviceId = [] { return std::string("DEV1"); };
        oplog->m_dwDeviceWaitMs = 0;
        auto shared = store;
        oplog->m_makeDrive = [shared](int32_t) -> std::unique_ptr<CGenericDrive> {
            return std::make_unique<FakeCloudDrive>(shared);
        };
        CBackupOnlineEngine* self = oplog.get();
        oplog->m_pfnWaitStop = [self](uint32_t ms) { return self->m_hStopEvent.Wait(std::min<uint32_t>(ms, 2)); };
        ASSERT_TRUE(oplog->Init(ProfilePath(), nullptr));
        ASSERT_TRUE(oplog->Start());
        ENGINESTATUS status;
        EXPECT_TRUE(testsupport::WaitFor([&] {
            oplog->GetStatus(status);
            return status.iLastError != 0 || status.iProgress == 100;
        }));
        oplog->Stop();
        oplog->GetStatus(status);

        EXPECT_EQ(status.iLastError, c.lastError);
        EXPECT_EQ(store->Exists(R + "/foreign.txt"), c.foreignLeft);
        EXPECT_EQ(store->Exists(R + "/src/a.txt"), c.lastError == 0);
        BACKUPPROFILE saved;
        ASSERT_EQ(BACKUPPROFILE::Load(ProfilePath(), &saved, true), 0);
        EXPECT_EQ(saved.dropboxCursor, "latest");
        oplog.reset();
    }
}

// --- Google Drive -----------------------------------------------------------------

using fakecloud::FakeGoogle;

class GoogleOplogTest : public OplogTest {
protected:
    void SetUp() override {
        OplogTest::SetUp();
        profile.media = eMediaGoogleDrive;
        ASSERT_TRUE(CreateDirectoryTree(Src() + "/Photos", false));
        ASSERT_TRUE(CreateDirectoryTree(Src() + "/Music", false));
        std::ofstream(Src() + "/Photos/Cat.JPG") << "cat";
        std::ofstream(Src() + "/Music/song.mp3") << "song";
        Prepare();
    }
    // A fresh service holding what the last run backed up, and the cursor
    // that run saved.
    void Prepare() {
        oplog.reset();
        service.reset();
        service = std::make_unique<gdrivetest::GoogleService>();
        g_strInternalStorageLocation = Data();
        for (const char* file : {"/src/Photos/Cat.JPG", "/src/Music/song.mp3"})
            ids[R + file] = service->Plant(R + file, "bytes");
        for (const char* folder : {"", "/src", "/src/Photos", "/src/Music"}) ids[R + folder] = service->At(R + folder)->id;
        ids["/DEV1/USER1"] = service->At("/DEV1/USER1")->id;
        ids["/DEV1"] = service->At("/DEV1")->id;
        profile.googleDriveCursor = gdrivetest::MakeGoogleDrive({})->GetLatestCursor("/");
        ASSERT_FALSE(profile.googleDriveCursor.empty());
    }
    void TearDown() override {
        oplog.reset();
        service.reset();
        OplogTest::TearDown();
    }

    // The engine with its drive, the map and the cache as the last run left them.
    CBackupOnlineEngine& MakeGoogleEngine() {
        auto drive = gdrivetest::MakeGoogleDrive({});
        drive->m_bLookupByTitle = false;
        CGoogleDrive* google = drive.get();
        CBackupOnlineEngine& e = MakeOplogEngine(std::move(drive));
        EXPECT_TRUE(google->InitRootFolder());
        for (const auto& [path, id] : ids) e.m_pPathIdMap->Set(UTF8ToUnicode(path), id);
        Cache(R, {Item("src", true)});
        Cache(R + "/src", {Item("Photos", true), Item("Music", true)});
        Cache(R + "/src/Photos", {Item("Cat.JPG", false, 5)});
        Cache(R + "/src/Music", {Item("song.mp3", false, 5)});
        return e;
    }

    // What another client does.
    void Change(const std::string& path, const std::function<void(FakeGoogle::Item&)>& edit) {
        std::optional<FakeGoogle::Item> item = service->google->Get(ids[path]);
        ASSERT_TRUE(item);
        edit(*item);
        ASSERT_TRUE(service->google->Update(*item));
    }
    void DeleteElsewhere(const std::string& path) {
        CPathIdMap theirs;
        auto drive = gdrivetest::MakeGoogleDrive({&theirs, true});
        ASSERT_TRUE(drive->InitRootFolder());
        ASSERT_TRUE(drive->DeleteFile(path, 0));
    }

    std::unique_ptr<gdrivetest::GoogleService> service;
    std::map<std::string, std::string> ids;
};

TEST_F(GoogleOplogTest, ForeignChangesArePutBackDeletedOrForgotten) {
    const std::string cat = R + "/src/Photos/Cat.JPG";
    const std::string song = R + "/src/Music/song.mp3";
    struct Case {
        const char* name;
        int pageSize;
        std::function<void()> act;
        std::function<void()> check;
        Entries runLog;
        Listings cacheAfter;
    };
    const Listings unchanged = {{R + "/src/Photos", {"Cat.JPG"}}, {R + "/src/Music", {"song.mp3"}}};
    const auto at = [this](const std::string& id) { return service->google->Get(id); };
    std::string foreign;
    const std::vector<Case> cases = {
        {"moved within the backup", 0,
         [&] { Change(cat, [&](auto& item) { item.parents = {ids[R + "/src/Music"]}; }); },
         [&] { EXPECT_EQ(at(ids[cat])->parents, std::vector<std::string>{ids[R + "/src/Photos"]}); },
         {{cat, 2}}, unchanged},
        {"renamed", 0, [&] { Change(cat, [](auto& item) { item.title = "dog.jpg"; }); },
         [&] { EXPECT_EQ(at(ids[cat])->title, "Cat.JPG"); }, {{cat, 2}}, unchanged},
        {"renamed in letter case only", 0, [&] { Change(cat, [](auto& item) { item.title = "CAT.jpg"; }); },
         [&] { EXPECT_EQ(at(ids[cat])->title, "Cat.JPG"); }, {{cat, 2}}, unchanged},
        {"moved and renamed", 0,
         [&] {
             Change(cat, [&](auto& item) {
                 item.parents = {ids[R + "/src/Music"]};
                 item.title = "dog.jpg";
             });
         },
         [&] {
             EXPECT_EQ(at(ids[cat])->parents, std::vector<std::string>{ids[R + "/src/Photos"]});
             EXPECT_EQ(at(ids[cat])->title, "Cat.JPG");
         },
         {{cat, 2}}, unchanged},
        {"a new item", 0, [&] { foreign = service->google->Add("new.txt", ids[R + "/src/Photos"], "zz"); },
         [&] { EXPECT_FALSE(at(foreign)); }, {{R + "/src/Photos/new.txt", 3}}, unchanged},
        {"a new item outside the backup", 0,
         [&] { foreign = service->google->Add("mine.txt", ids["/DEV1/USER1"], "zz"); },
         [&] { EXPECT_TRUE(at(foreign)); }, {}, unchanged},
        {"deleted", 0, [&] { DeleteElsewhere(song); }, [] {}, {},
         {{R + "/src/Photos", {"Cat.JPG"}}, {R + "/src/Music", {}}}},
        {"trashed", 0, [&] { Change(cat, [](auto& item) { item.trashed = true; }); },
         [&] { EXPECT_TRUE(at(ids[cat])->trashed); }, {}, {{R + "/src/Photos", {}}, {R + "/src/Music", {"song.mp3"}}}},
        // Taken out of the backup: the backup sends it again, the user's
        // item stays where it was put.
        {"moved out of the backup", 0,
         [&] { Change(cat, [](auto& item) { item.parents = {FakeGoogle::kRootId}; }); },
         [&] { EXPECT_EQ(at(ids[cat])->parents, std::vector<std::string>{FakeGoogle::kRootId}); }, {},
         {{R + "/src/Photos", {}}, {R + "/src/Music", {"song.mp3"}}}},
        {"pages", 1,
         [&] {
             Change(cat, [](auto& item) { item.title = "dog.jpg"; });
             Change(song, [](auto& item) { item.title = "tune.mp3"; });
         },
         [&] {
             EXPECT_EQ(at(ids[cat])->title, "Cat.JPG");
             EXPECT_EQ(at(ids[song])->title, "song.mp3");
         },
         {{cat, 2}, {song, 2}}, unchanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Data() + "/LocalCache");
        std::filesystem::remove_all(Data() + "/Logs");
        Prepare();
        service->google->SetChangesPageSize(c.pageSize);
        CBackupOnlineEngine& e = MakeGoogleEngine();
        c.act();
        const std::string latest = gdrivetest::MakeGoogleDrive({})->GetLatestCursor("/");

        EXPECT_TRUE(e.ProcessOplog());
        c.check();
        EXPECT_EQ(RunLog(), c.runLog);
        for (const auto& [folder, names] : c.cacheAfter) EXPECT_EQ(CachedNames(folder), names) << folder;
        EXPECT_EQ(e.m_pBackupProfile->googleDriveCursor, latest);
        // The map knows again what the cache holds.
        EXPECT_EQ(e.m_pPathIdMap->Get(u"/dev1/user1/docs/src/music"), ids[R + "/src/Music"]);
    }
}

TEST_F(GoogleOplogTest, MalformedItemsStopTheRun) {
    CBackupOnlineEngine& e = MakeGoogleEngine();
    for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
             {"[1]", "json mValueType==ObjectVal required"},
             {"[{\"deleted\":false,\"file\":[]}]", "json mValueType==ObjectVal required"}}) {
        SCOPED_TRACE(text);
        std::vector<std::string> deleted;
        try {
            e.ParseGoogleChanges(JsonValue::Parse(text).mArrayValue, deleted);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& thrown) {
            EXPECT_EQ(std::string(thrown.what()), error);
        }
    }
}

}  // namespace
