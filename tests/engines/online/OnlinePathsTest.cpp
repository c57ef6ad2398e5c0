// Remote paths of an online backup, the in-memory cache map, and the stop
// of a run that waits for room.
#include <atomic>
#include <thread>

#include "engines/cache/RemoteTreeCache.h"
#include "engines/online/OnlineEngineTestSupport.h"

using namespace onlinetest;

namespace {

void Touch(const std::string& path, const std::string& bytes = "x") {
    ASSERT_TRUE(CreateDirectoryTree(path, true));
    testsupport::WriteFile(path, bytes);
}

}  // namespace

TEST_F(OnlineEngineTest, TheRootTemplateTakesTheThreeNames) {
    const struct {
        const char* name;
        std::string device;
        const char* root;
    } cases[] = {
        {"Docs", "DEV1", "/DEV1/USER1/Docs"},
        {"a/b:c", "DEV1", "/DEV1/USER1/a-b-c"},
        {".", "DEV1", "/DEV1/USER1/-"},
        {"..", "DEV1", "/DEV1/USER1/--"},
        {"Docs", "", "/$DeviceName/$UserName/$ProfileName"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        profile.name = c.name;
        ScriptedOnline& e = MakeEngine();
        const std::string device = c.device;
        e.m_pfnDeviceId = [device] { return device; };
        std::string root = "/$DeviceName/$UserName/$ProfileName";
        e.UpdateFriendlyNames(root);
        EXPECT_EQ(root, c.root);
    }
}

TEST_F(OnlineEngineTest, ARenamedProfileTakesItsEarlierRootAlong) {
    const std::string before = "/DEV1/USER1/Old";
    const struct {
        const char* what;
        std::function<void()> plant;
        bool moved;
    } cases[] = {
        {"the new root is missing", [] {}, true},
        {"the new root is an empty folder", [&] { store->MakeFolder(Root()); }, true},
        {"the new root has content", [&] { store->PutStored(Root() + "/theirs.txt", "x"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store = std::make_shared<FakeCloudStore>();
        ASSERT_TRUE(store->PutStored(before + "/backup.attr", std::string(4, '\0')));
        c.plant();
        profile.lastOnlinePath = before;
        ScriptedOnline& e = MakeEngine();
        auto drive = std::make_unique<FakeCloudDrive>(store);
        EXPECT_TRUE(e.CheckDestination(Root(), drive.get()));
        EXPECT_EQ(store->Exists(Root() + "/backup.attr"), c.moved);
        EXPECT_EQ(store->Exists(before + "/backup.attr"), !c.moved);
        BACKUPPROFILE saved;
        ASSERT_EQ(BACKUPPROFILE::Load(ProfilePath(), &saved, true), 0);
        EXPECT_EQ(saved.lastOnlinePath, Root());
        EXPECT_EQ(e.m_pBackupProfile->lastOnlinePath, before) << "the run's own copy stays";
        e.Uninit();
    }
    // A new root below the earlier one is never the target of a move; a
    // failing question about the root fails the check.
    store = std::make_shared<FakeCloudStore>();
    ASSERT_TRUE(store->PutStored(Root() + "/backup.attr", std::string(4, '\0')));
    profile.lastOnlinePath = Root();
    ScriptedOnline& e = MakeEngine();
    auto drive = std::make_unique<FakeCloudDrive>(store);
    EXPECT_TRUE(e.CheckDestination(Root() + "/inner", drive.get()));
    EXPECT_EQ(store->CountCalls("MoveFile"), 0);
    store->Fail(FakeOp::ItemInfo, eDriveNetwork);
    EXPECT_FALSE(e.CheckDestination("/DEV1/USER1/Other", drive.get()));
    EXPECT_FALSE(e.CheckDestination("/", drive.get()));
}

TEST_F(OnlineEngineTest, LocalPathsFindTheirSourceAndRemotePath) {
    const std::string docs = Src() + "/Docs";
    const std::string inner = Src() + "/Docs/inner";
    ASSERT_TRUE(CreateDirectoryTree(inner, false));
    profile.sourceItems = {docs, inner};
    profile.itemIds = {{docs, 1}, {inner, 2}};
    profile.compressed = true;
    ScriptedOnline& e = MakeEngine();
    e.m_strBackupRoot = Root();
    std::string relative;
    int32_t index = -1;
    // The source whose parent ends later wins.
    ASSERT_TRUE(e.IdentifyLocalFromSourcePath(inner + "/f.txt", relative, index));
    EXPECT_EQ(relative, "/inner-2/f.txt");
    EXPECT_EQ(index, 1);
    ASSERT_TRUE(e.IdentifyLocalFromSourcePath(docs + "/a/b.txt", relative, index));
    EXPECT_EQ(relative, "/Docs-1/a/b.txt");
    EXPECT_EQ(index, 0);
    // A sibling of a source is on no source.
    EXPECT_FALSE(e.IdentifyLocalFromSourcePath(Src() + "/Docsother/x.txt", relative, index));
    EXPECT_FALSE(e.IdentifyLocalFromSourcePath("/elsewhere/x.txt", relative, index));

    FakeCloudDrive drive(store);
    std::string remote;
    ASSERT_TRUE(e.BuildRemotePath(&drive, docs + "/a/x.txt", remote, eFCTNew, false, true));
    EXPECT_EQ(remote, Root() + "/Docs-1/a/x.txt.gz");
    ASSERT_TRUE(e.BuildRemotePath(&drive, docs + "/a", remote, eFCTNew, true, true));
    EXPECT_EQ(remote, Root() + "/Docs-1/a") << "a folder gets no ending";
    ASSERT_TRUE(e.BuildRemotePath(&drive, docs + "/a/x.txt", remote, eFCTDeleted, false, false));
    EXPECT_EQ(remote, Root() + "/Docs-1/a/x.txt");
    EXPECT_FALSE(e.BuildRemotePath(&drive, "/elsewhere/x.txt", remote, eFCTNew, false, true));

    // A deleted file is looked up with its ending first, then without.
    BACKUPITEM item;
    item.localPath = docs + "/a/x.txt";
    ASSERT_TRUE(store->PutStored(Root() + "/Docs-1/a/x.txt", "plain"));
    std::string lookup = Root() + "/Docs-1/a/x.txt";
    EXPECT_TRUE(e.IsPathForProcessing(&drive, &item, lookup, eFCTDeleted, false));
    EXPECT_EQ(item.remotePath, Root() + "/Docs-1/a/x.txt");
    EXPECT_EQ(store->CountCalls("GetItemInfo " + Root() + "/Docs-1/a/x.txt.gz"), 1);
}

TEST_F(OnlineEngineTest, AChangedFileIsSentOnlyWhenItDiffers) {
    const std::string file = Src() + "/f.txt";
    Touch(file, "12345");
    const int64_t mtime = GetFileModifiedTime(file);
    const struct {
        const char* what;
        int32_t media;
        int64_t storedSize;
        int64_t storedTime;
        bool send;
    } cases[] = {
        {"same size and time", eMediaOneDrive, 5, mtime + 2, false},
        {"same size, time off", eMediaOneDrive, 5, mtime + 3, true},
        {"Dropbox: same size and time", eMediaDropbox, 5, mtime + 1, false},
        {"stored within the second of the file's time", eMediaGoogleDrive, 5, mtime, true},
        {"Dropbox: same size, time off", eMediaDropbox, 5, mtime + 100, true},
        {"another size", eMediaDropbox, 6, mtime, true},
        {"not stored yet", eMediaDropbox, -1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store = std::make_shared<FakeCloudStore>();
        if (c.storedSize >= 0) {
            ASSERT_TRUE(store->PutStored("/r/f.txt", std::string(static_cast<size_t>(c.storedSize), 'x'),
                                         static_cast<int32_t>(c.storedTime)));
        }
        profile.media = c.media;
        ScriptedOnline& e = MakeEngine();
        FakeCloudDrive drive(store);
        BACKUPITEM item;
        item.localPath = file;
        std::string remote = "/r/f.txt";
        EXPECT_EQ(e.IsPathForProcessing(&drive, &item, remote, eFCTChanged, false), c.send);
        EXPECT_EQ(item.replacesCopy, c.storedSize >= 0);
        e.Uninit();
    }
}

TEST_F(OnlineEngineTest, EncryptedNamesGetStoredNamesOnceEach) {
    UseEncryption();
    const std::string docs = Src() + "/Docs";
    ASSERT_TRUE(CreateDirectoryTree(docs + "/sub", false));
    profile.sourceItems = {docs};
    profile.itemIds.clear();
    ScriptedOnline& e = MakeEngine();
    e.m_strBackupRoot = Root();
    auto drive = Reader();
    uint32_t retry = 0;
    ASSERT_TRUE(e.ConfigureDrive(drive.get(), retry));
    ASSERT_TRUE(drive->PlantFolder(Root(), "Docs root"));

    std::string remote;
    // The source folder and its new folder are made under stored names.
    ASSERT_TRUE(e.BuildRemotePath(drive.get(), docs + "/sub/new.txt", remote, eFCTNew, false, true));
    EXPECT_EQ(remote, Root() + "/dir001/dir001/file001");
    EXPECT_TRUE(store->IsFolder(Root() + "/dir001/dir001"));
    DriveItemList listed;
    ASSERT_TRUE(drive->ListDirectory(Root() + "/dir001", listed, 0, false));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().realname, "sub");
    // A second new file of the folder, while the first is not stored yet.
    ASSERT_TRUE(e.BuildRemotePath(drive.get(), docs + "/sub/other.txt", remote, eFCTNew, false, true));
    EXPECT_EQ(remote, Root() + "/dir001/dir001/file002");
    // An unfinished upload is found again under its stored name.
    ASSERT_TRUE(drive->PlantFile(Root() + "/dir001/dir001/file003.incomplete", "part", "late.txt"));
    ASSERT_TRUE(e.BuildRemotePath(drive.get(), docs + "/sub/late.txt", remote, eFCTNew, false, true));
    EXPECT_EQ(remote, Root() + "/dir001/dir001/file003");
    // A deleted file that is not stored has no remote path.
    EXPECT_FALSE(e.BuildRemotePath(drive.get(), docs + "/sub/never.txt", remote, eFCTDeleted, false, false));
    e.Uninit();
}

TEST_F(OnlineEngineTest, TheCacheMapFollowsRenamesRemovalsAndParents) {
    ScriptedOnline& e = MakeEngine();
    const auto put = [&](const std::string& folder, const std::string& child, bool dir) {
        CCritSecLock lock(e.m_csCacheInfo);
        CACHEINFO info;
        info.status = 1;
        info.storedName = info.realName = child;
        info.directory = dir;
        e.m_mapCacheInfo[folder].status = 1;
        e.m_mapCacheInfo[folder].children[child] = info;
    };
    put("/r", "docs", true);
    put("/r/docs", "a.txt", false);
    put("/r/docs", "sub", true);
    put("/r/docs/sub", "b.txt", false);
    put("/r/docsother", "c.txt", false);

    // Keys differing only in letter case meet the same record.
    CACHEKEY key;
    ASSERT_TRUE(e.GetCacheInfo("/R/Docs/A.TXT", key, false));
    EXPECT_EQ(key.directory, "/r/docs");
    EXPECT_EQ(key.child, "a.txt");

    // A renamed folder moves its record, children included.
    BACKUPITEM rename;
    rename.action = eActionRenameDirectory;
    rename.localPath = Src() + "/docs2";
    CACHEINFO done;
    done.status = 1;
    ASSERT_TRUE(e.UpdateCacheInfo("/r/docs/sub", &rename, done, "/r/docs/sub2", true));
    {
        CCritSecLock lock(e.m_csCacheInfo);
        EXPECT_EQ(e.m_mapCacheInfo.count("/r/docs/sub"), 0u);
        ASSERT_EQ(e.m_mapCacheInfo.count("/r/docs/sub2"), 1u);
        EXPECT_EQ(e.m_mapCacheInfo["/r/docs/sub2"].children.count("b.txt"), 1u);
        EXPECT_EQ(e.m_mapCacheInfo["/r/docs"].children.count("sub2"), 1u);
        EXPECT_EQ(e.m_mapCacheInfo["/r/docs"].children.count("sub"), 0u);
    }
    // A failed rename leaves the item under its new name with 3 and its
    // parents with 2.
    BACKUPITEM fileRename;
    fileRename.action = eActionRenameFile;
    fileRename.localPath = Src() + "/docs/z.txt";
    CACHEINFO failed;
    failed.status = 3;
    ASSERT_TRUE(e.UpdateCacheInfo("/r/docs/a.txt", &fileRename, failed, "/r/docs/z.txt", false));
    {
        CCritSecLock lock(e.m_csCacheInfo);
        EXPECT_EQ(e.m_mapCacheInfo["/r/docs"].children["z.txt"].status, 3);
        EXPECT_EQ(e.m_mapCacheInfo["/r"].children["docs"].status, 2);
    }
    // A removed folder takes every folder below it, and nothing else.
    BACKUPITEM remove;
    remove.action = eActionRemoveDirectory;
    remove.localPath = Src() + "/docs";
    CACHEINFO removed;
    removed.status = 0;
    ASSERT_TRUE(e.UpdateCacheInfo("/r/docs", &remove, removed, "", true));
    {
        CCritSecLock lock(e.m_csCacheInfo);
        EXPECT_EQ(e.m_mapCacheInfo.count("/r/docs"), 0u);
        EXPECT_EQ(e.m_mapCacheInfo.count("/r/docs/sub2"), 0u);
        EXPECT_EQ(e.m_mapCacheInfo.count("/r/docsother"), 1u);
        EXPECT_EQ(e.m_mapCacheInfo["/r"].children.count("docs"), 0u);
    }
    // A key whose record is gone writes nothing.
    EXPECT_FALSE(e.WriteCacheEntry(key, [](CACHEINFO& info) { info.status = 9; }));
    // A file at the remote root lives under "/".
    put("/", "top.txt", false);
    ASSERT_TRUE(e.GetCacheInfo("/top.txt", key, false));
    EXPECT_EQ(key.directory, "/");
    e.Uninit();
}

TEST_F(OnlineEngineTest, ADropboxFolderInTheCacheNeedsNoDriveCall) {
    const struct {
        const char* name;
        int32_t media;
        bool fromCache;
        bool storesListing;
    } cases[] = {
        {"Dropbox", eMediaDropbox, true, false},
        {"Google Drive", eMediaGoogleDrive, true, true},
        {"OneDrive", eMediaOneDrive, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store = std::make_shared<FakeCloudStore>();
        ASSERT_TRUE(store->PutStored("/r/a.txt", "a"));
        profile.media = c.media;
        ScriptedOnline& e = MakeEngine();
        FakeCloudDrive drive(store);
        DriveItemList items;
        ASSERT_TRUE(e.ListRemotePath("/r", items, &drive));
        ASSERT_EQ(items.size(), 1u);
        CacheItemList cached;
        {
            CCritSecLock lock(e.m_csCache);
            EXPECT_EQ(e.m_pCache->GetDirectory("/r", cached) && !cached.empty(), c.storesListing);
        }
        // A folder the cache holds.
        DriveItemList listing;
        DRIVEITEM entry;
        entry.name = entry.realname = "cached.txt";
        listing.push_back(entry);
        {
            CCritSecLock lock(e.m_csCache);
            ASSERT_TRUE(e.m_pCache->SetDirectory("/k", listing, std::string()));
        }
        store->ClearCalls();
        items.clear();
        ASSERT_TRUE(e.ListRemotePath("/k", items, &drive));
        EXPECT_EQ(store->CountCalls("ListDirectory"), c.fromCache ? 0 : 1);
        // A missing folder lists empty; a failing listing fails.
        items.clear();
        EXPECT_TRUE(e.ListRemotePath("/missing", items, &drive));
        EXPECT_TRUE(items.empty());
        store->Fail(FakeOp::List, eDriveNetwork);
        EXPECT_FALSE(e.ListRemotePath("/r2", items, &drive));
        e.Uninit();
    }
}

TEST_F(OnlineEngineTest, AGoogleDriveStopEndsAWaitForRoomAtOnce) {
    profile.media = eMediaGoogleDrive;
    ScriptedOnline& e = MakeEngine();
    // Real waits here: the stop must end them, not their time limit.
    e.m_pfnWaitStop = nullptr;
    e.reindex = [&](const std::string*) {
        // The last upload found the destination full.
        e.m_nDestinationState = 1;
        BACKUPITEM upload;
        upload.action = eActionUploadFile;
        upload.localPath = Src() + "/big.bin";
        upload.remotePath = Root() + "/big.bin";
        e.m_queue.AddItem(upload);
        BACKUPITEM validate;
        validate.action = eActionValidateCache;
        validate.localPath = Src();
        validate.remotePath = Root();
        e.m_queue.AddItem(validate);
        return true;
    };
    // The destination is full and the stored quota shows no room.
    ASSERT_TRUE(SaveOnlineDriveQuota(20000, 20000));
    e.process = [&](CGenericDrive*, BACKUPITEM*) { return true; };
    ASSERT_TRUE(e.Start());
    ASSERT_TRUE(testsupport::WaitFor([&] { return e.m_bFeedingDone.load() && e.m_queue.Count() == 2; }));
    // The processing thread holds the upload and waits for room; the stop
    // ends that wait (the room never comes).
    ASSERT_TRUE(testsupport::WaitFor([&] { return e.m_queue.FrontInProgress() || e.m_queue.Count() == 2; }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        e.Stop();
        stopped = true;
    });
    const bool returned = testsupport::WaitFor([&] { return stopped.load(); });
    if (!returned) e.m_nDestinationState = 212;  // let the thread go before failing
    stopper.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(e.Processed().empty()) << "nothing was sent while full";
    EXPECT_EQ(e.validated, (std::vector<std::string>{Root()})) << "pending validations run at the stop";
    EXPECT_EQ(e.m_status.LastError(), eEngineErrorCancelled);
}
