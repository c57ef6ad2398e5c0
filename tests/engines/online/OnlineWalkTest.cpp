// Whole runs of the online engine's walk over FakeCloudDrive: the sources'
// top-level names, what the comparison with the remote entry decides, the
// interrupted upload, the missing-source passes, and sync mode's removals
// (never for a folder that could not be read or a source that is gone).
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "engines/online/OnlineEngine.h"
#include "engines/online/OnlineEngineTestSupport.h"
#include "engines/devices/DeviceNotificationMgr.h"
#include "records/DeviceProvider.h"

using namespace onlinetest;

namespace {

class WalkEngine : public CBackupOnlineEngine {
public:
    bool ProcessOplog() override { return true; }
    bool PerformBackup(nsRCDW::CFilesystemWatcher&) override {
        while (!m_bStop) WaitStop(5);
        return true;
    }
};

void WriteLocal(const std::string& path, const std::string& bytes, time_t mtime = 0) {
    {
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }
    if (mtime != 0) {
        struct utimbuf times {mtime, mtime};
        ::utime(path.c_str(), &times);
    }
}

std::string Entry(const std::string& path, int status) {
    return "path=\"" + path + "\" istatus=\"" + std::to_string(status) + "\"";
}

class OnlineWalkTest : public OnlineEngineTest {
protected:
    void SetUp() override {
        OnlineEngineTest::SetUp();
        // Sources without item ids keep their plain names.
        profile.itemIds.clear();
    }

    // A whole manual run to its end; the run log's text in *runLog.
    ENGINESTATUS RunWalk(std::string* runLog = nullptr) {
        EXPECT_EQ(BACKUPPROFILE::Save(ProfilePath(), &profile, true), 0);
        walk = std::make_unique<WalkEngine>();
        Prepare(*walk, eEngineFlagManual);
        EXPECT_TRUE(walk->Init(ProfilePath(), deviceMgr));
        EXPECT_TRUE(walk->Start());
        ENGINESTATUS status;
        EXPECT_TRUE(testsupport::WaitFor([&] {
            walk->GetStatus(status);
            return status.iLastError != 0 || status.iProgress == 100;
        }));
        walk->Stop();
        walk->GetStatus(status);
        if (runLog) {
            std::ifstream in(walk->m_pBackupLog->GetLogFilePath(), std::ios::binary);
            *runLog = std::string(std::istreambuf_iterator<char>(in), {});
        }
        return status;
    }

    // The remote paths of the uploads (the attribute word left out).
    std::vector<std::string> Uploads() {
        std::vector<std::string> out;
        for (const std::string& call : store->Calls()) {
            if (call.rfind("UploadFile ", 0) != 0 && call.rfind("UploadVSSFile ", 0) != 0) continue;
            const std::string path = call.substr(call.find(' ') + 1);
            // The attribute word and the device and user documents are no
            // items of the walk.
            if (path.find("backup.attr") == std::string::npos && path.find("Info.xml") == std::string::npos)
                out.push_back(path);
        }
        return out;
    }

    // An empty destination, and no cached listing of the one before.
    void FreshDestination() {
        store = std::make_shared<FakeCloudStore>();
        store->SetQuota(1000000, 10);
        std::filesystem::remove_all(Data() + "/LocalCache");
    }

    std::unique_ptr<WalkEngine> walk;
    CDeviceNotificationMgr* deviceMgr = nullptr;
};

}  // namespace

TEST_F(OnlineWalkTest, ASourceWhoseDeviceIsUnpluggedKeepsItsCopiesThoughItsFolderStays) {
    // A machine whose device manager lists no disk.
    const DeviceRoots roots = enginetest::NoDiskRoots(root / "machine");
    CSysfsDeviceProvider provider(roots);
    SetDeviceProvider(&provider);
    CDeviceNotificationMgr mgr(roots);

    profile.syncMode = true;
    const std::string stick = root / "stick";
    ASSERT_TRUE(CreateDirectoryTree(stick, false));
    WriteLocal(Src() + "/a.txt", "a");
    profile.sourceItems = {Src(), stick};
    profile.deviceVolumes[stick] = DEVICEVOLUME{"USB\\ACME_STICK\\S1", "Acme Stick", 0x1234ABCDu, 0};
    ASSERT_TRUE(Reader()->PlantFile(Root() + "/stick/photo.jpg", "jpeg", "photo.jpg"));

    // Unplugged: only the mount point's empty folder is left.
    deviceMgr = &mgr;
    server.answers[6] = 4;
    EXPECT_EQ(RunWalk().iLastError, 0);
    SetDeviceProvider(nullptr);
    bool reported = false;
    for (const auto& n : server.Notices())
        if (n.type == 6) reported = n.json.find("\"device_missing\"") != std::string::npos;
    EXPECT_TRUE(reported);
    EXPECT_TRUE(store->Exists(Root() + "/stick/photo.jpg")) << "an empty mount point removes nothing";
    EXPECT_TRUE(store->Exists(Root() + "/src/a.txt"));
}

TEST_F(OnlineWalkTest, SourcesGetTheirItemIdNamesAndASecondRunUploadsNothing) {
    ASSERT_TRUE(CreateDirectoryTree(Src() + "/x/Docs/sub", false));
    ASSERT_TRUE(CreateDirectoryTree(Src() + "/y/Docs", false));
    WriteLocal(Src() + "/x/Docs/sub/one.txt", "one");
    WriteLocal(Src() + "/y/Docs/two.txt", "two");
    WriteLocal(Src() + "/x/a.txt", "a1");
    WriteLocal(Src() + "/y/a.txt", "a3");
    profile.sourceItems = {Src() + "/x/Docs", Src() + "/y/Docs", Src() + "/x/a.txt", Src() + "/y/a.txt"};
    profile.itemIds = {{Src() + "/y/Docs", 2}, {Src() + "/y/a.txt", 3}};
    ENGINESTATUS status = RunWalk();
    EXPECT_EQ(status.iLastError, 0);
    EXPECT_EQ(status.i64FilesBackedUp, 4);
    auto reader = Reader();
    const struct {
        const char* remote;
        const char* plain;
    } expected[] = {{"/Docs/sub/one.txt", "one"}, {"/Docs-2/two.txt", "two"}, {"/a.txt", "a1"}, {"/a-3.txt", "a3"}};
    for (const auto& e : expected) {
        std::string plain;
        EXPECT_TRUE(reader->ReadBack(Root() + e.remote, plain)) << e.remote;
        EXPECT_EQ(plain, e.plain);
    }

    store->ClearCalls();
    status = RunWalk();
    EXPECT_EQ(status.iLastError, 0);
    EXPECT_EQ(Uploads(), std::vector<std::string>{});
    EXPECT_EQ(status.i64FilesBackedUp, 0);
}

TEST_F(OnlineWalkTest, TheRemoteTimeAndSizeDecideWhetherAFileIsSentAgain) {
    const time_t t = 1700000000;
    const struct {
        const char* name;
        int32_t remoteTime;
        const char* remoteBytes;
        bool sent;
    } cases[] = {
        {"same time and size", static_cast<int32_t>(t), "12345", false},
        {"a second older", static_cast<int32_t>(t - 1), "12345", false},
        {"three seconds older", static_cast<int32_t>(t - 3), "12345", true},
        {"newer on the service", static_cast<int32_t>(t + 100), "12345", false},
        {"another size", static_cast<int32_t>(t), "123", true},
    };
    for (int32_t media : {eMediaDropbox, eMediaOneDrive, eMediaGoogleDrive}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " media " + std::to_string(media));
            FreshDestination();
            profile.media = media;
            WriteLocal(Src() + "/f.txt", "12345", t);
            ASSERT_TRUE(Reader()->PlantFile(Root() + "/src/f.txt", c.remoteBytes, "f.txt", c.remoteTime));
            EXPECT_EQ(RunWalk().iLastError, 0);
            EXPECT_EQ(Uploads().size(), c.sent ? 1u : 0u);
        }
    }
}

TEST_F(OnlineWalkTest, AFreshCacheTakesNoFolderForEmptyThatItNeverListed) {
    profile.media = eMediaGoogleDrive;
    UseEncryption();
    WriteLocal(Src() + "/a.txt", "alpha", 1700000000);
    WriteLocal(Src() + "/b.txt", "bravo", 1700000000);
    EXPECT_EQ(RunWalk().iLastError, 0);
    auto reader = Reader();
    std::string first, second;
    ASSERT_TRUE(reader->ReadBack(Root() + "/dir001/file001", first));
    ASSERT_TRUE(reader->ReadBack(Root() + "/dir001/file002", second));

    // A new cache knows the source folder only from the root's listing.
    std::filesystem::remove_all(Data() + "/LocalCache");
    store->ClearCalls();
    EXPECT_EQ(RunWalk().iLastError, 0);
    EXPECT_EQ(Uploads(), std::vector<std::string>{});
    std::string plain;
    ASSERT_TRUE(reader->ReadBack(Root() + "/dir001/file001", plain));
    EXPECT_EQ(plain, first);
    ASSERT_TRUE(reader->ReadBack(Root() + "/dir001/file002", plain));
    EXPECT_EQ(plain, second);
}

TEST_F(OnlineWalkTest, ACompressedCopyIsComparedByItsTimeAndSentWholeWhenOlder) {
    const time_t t = 1700000000;
    const struct {
        const char* name;
        int32_t remoteTime;
        bool sent;
    } cases[] = {
        // The stored size is the compressed one: it tells nothing.
        {"same time", static_cast<int32_t>(t), false},
        {"older on the service", static_cast<int32_t>(t - 3), true},
    };
    profile.compressed = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshDestination();
        ::unlink((Src() + "/f.txt").c_str());
        // A first run marks the root as this profile's.
        EXPECT_EQ(RunWalk().iLastError, 0);
        WriteLocal(Src() + "/f.txt", "a longer text than the stored one", t);
        ASSERT_TRUE(Reader()->PlantFile(Root() + "/src/f.txt.gz", "short", "f.txt", c.remoteTime));
        // The cache listed the folder empty; the walk must see the copy.
        std::filesystem::remove_all(Data() + "/LocalCache");
        enginetest::LogCapture logs;
        EXPECT_EQ(RunWalk().iLastError, 0);
        EXPECT_EQ(Uploads(), c.sent ? std::vector<std::string>{Root() + "/src/f.txt.gz"} : std::vector<std::string>{});
        EXPECT_FALSE(Contains(logs.Lines(), "Patching file..")) << "a compressed copy is never patched";
        std::string plain;
        ASSERT_TRUE(Reader()->ReadBack(Root() + "/src/f.txt.gz", plain));
        EXPECT_EQ(plain, c.sent ? "a longer text than the stored one" : "short");
    }
}

TEST_F(OnlineWalkTest, AnInterruptedUploadOfALargeFileIsResumedAsAWholeUpload) {
    const std::string bytes(600 * 1024, 'r');
    WriteLocal(Src() + "/big.bin", bytes, 1700000000);
    ASSERT_TRUE(store->PutStored(Root() + "/src/big.bin.incomplete", std::string(300 * 1024, 'r'), 1700000000));
    enginetest::LogCapture logs;
    EXPECT_EQ(RunWalk().iLastError, 0);
    EXPECT_TRUE(Contains(logs.Lines(), "Resuming file at 307200"));
    std::string plain;
    ASSERT_TRUE(Reader()->ReadBack(Root() + "/src/big.bin", plain));
    EXPECT_EQ(plain, bytes);
    EXPECT_FALSE(store->Exists(Root() + "/src/big.bin.incomplete"));
}

TEST_F(OnlineWalkTest, APartialCopyThatDoesNotFitIsNotResumed) {
    const time_t t = 1700000000;
    const struct {
        const char* name;
        size_t size;
        size_t partial;
        time_t partialTime;
    } cases[] = {
        {"a file under 512 KiB", 400 * 1024, 300 * 1024, t},
        {"a partial copy of another time", 600 * 1024, 300 * 1024, t + 10},
        {"a partial copy longer than the file", 600 * 1024, 700 * 1024, t},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshDestination();
        const std::string bytes(c.size, 'r');
        WriteLocal(Src() + "/big.bin", bytes, t);
        ASSERT_TRUE(store->PutStored(Root() + "/src/big.bin.incomplete", std::string(c.partial, 'r'),
                                     static_cast<int32_t>(c.partialTime)));
        enginetest::LogCapture logs;
        EXPECT_EQ(RunWalk().iLastError, 0);
        EXPECT_FALSE(Contains(logs.Lines(), "Resuming file at"));
        EXPECT_EQ(Uploads(), std::vector<std::string>{Root() + "/src/big.bin"});
        std::string plain;
        ASSERT_TRUE(Reader()->ReadBack(Root() + "/src/big.bin", plain));
        EXPECT_EQ(plain, bytes);
    }
}

TEST_F(OnlineWalkTest, AMissingSourceIsReportedAndOnlyItIsLookedForAgain) {
    WriteLocal(Src() + "/here.txt", "h");
    const std::string gone = root / "gone";
    profile.sourceItems = {Src(), gone};
    const struct {
        int answer;
        int reports;
    } cases[] = {{4, 1}, {3, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        FreshDestination();
        server.notices.clear();
        server.answers[6] = c.answer;
        const ENGINESTATUS status = RunWalk();
        EXPECT_EQ(status.iLastError, 0);
        std::vector<Notice> reports;
        for (const Notice& n : server.Notices())
            if (n.type == 6) reports.push_back(n);
        ASSERT_EQ(reports.size(), static_cast<size_t>(c.reports));
        EXPECT_EQ(reports[0].json, "{\n    \"paths\": [\n        {\n            \"path\": \"" + gone +
                                       "\",\n            \"status\": \"item_missing\"\n        }\n    ]\n}");
        // The present source is walked once whatever the passes.
        EXPECT_EQ(Uploads(), std::vector<std::string>{Root() + "/src/here.txt"});
        EXPECT_EQ(status.i64FilesBackedUp, 1);
    }
}

TEST_F(OnlineWalkTest, SyncRemovesWhatIsGoneLocallyButNothingForAMissingSource) {
    profile.syncMode = true;
    ASSERT_TRUE(CreateDirectoryTree(Src() + "/Photos", false));
    WriteLocal(Src() + "/keep.txt", "k");
    WriteLocal(Src() + "/Photos/p.jpg", "p");
    const std::string other = root / "other";
    ASSERT_TRUE(CreateDirectoryTree(other, false));
    WriteLocal(other + "/o.txt", "o");
    profile.sourceItems = {Src(), other};
    // What an earlier run left, and what no source ever held.
    auto reader = Reader();
    ASSERT_TRUE(reader->PlantFile(Root() + "/src/deleted.txt", "d", "deleted.txt"));
    ASSERT_TRUE(reader->PlantFile(Root() + "/src/photos/p.jpg", "p", "p.jpg", static_cast<int32_t>(::time(nullptr)) + 5));
    ASSERT_TRUE(reader->PlantFile(Root() + "/src/kind", "was a file", "kind"));
    ASSERT_TRUE(reader->PlantFile(Root() + "/stray.txt", "s", "stray.txt"));
    ASSERT_TRUE(CreateDirectoryTree(Src() + "/kind", false));
    WriteLocal(Src() + "/kind/inside.txt", "i");

    std::string log;
    EXPECT_EQ(RunWalk(&log).iLastError, 0);
    EXPECT_FALSE(store->Exists(Root() + "/src/deleted.txt"));
    EXPECT_FALSE(store->Exists(Root() + "/stray.txt")) << "an entry of no source";
    EXPECT_TRUE(store->Exists(Root() + "/src/photos/p.jpg")) << "Photos keeps photos";
    EXPECT_FALSE(store->Exists(Root() + "/src/Photos"));
    EXPECT_TRUE(store->IsFolder(Root() + "/src/kind"));
    EXPECT_TRUE(store->Exists(Root() + "/src/kind/inside.txt"));
    EXPECT_NE(log.find(Entry(Src() + "/deleted.txt", 3)), std::string::npos) << log;
    EXPECT_TRUE(store->Exists(Root() + "/other/o.txt"));

    // The second source is gone: its folder stays.
    ASSERT_EQ(::unlink((other + "/o.txt").c_str()), 0);
    ASSERT_EQ(::rmdir(other.c_str()), 0);
    server.answers[6] = 4;
    EXPECT_EQ(RunWalk().iLastError, 0);
    EXPECT_TRUE(store->Exists(Root() + "/other/o.txt"));
}

TEST_F(OnlineWalkTest, AFolderThatCannotBeReadRemovesNothing) {
    profile.syncMode = true;
    auto e = std::make_unique<WalkEngine>();
    ASSERT_EQ(BACKUPPROFILE::Save(ProfilePath(), &profile, true), 0);
    e->m_pServer = &server;
    e->m_dwUserPid = ::getpid();
    e->m_dwFlags = eEngineFlagOnline | eEngineFlagManual;
    e->m_strUserId = "USER1";
    e->m_pfnDeviceId = [] { return std::string("DEV1"); };
    ASSERT_TRUE(e->Init(ProfilePath(), nullptr));
    DriveItemList listing;
    DRIVEITEM entry;
    entry.name = entry.realname = "precious.txt";
    listing.push_back(entry);
    bool removed = false;
    // A path that is no folder cannot be listed, like one without access.
    WriteLocal(Src() + "/not-a-folder", "x");
    EXPECT_TRUE(e->SyncFolder(Root() + "/src/f", Src() + "/not-a-folder", listing, false, removed));
    EXPECT_FALSE(removed);
    EXPECT_EQ(e->m_queue.Count(), 0);
    // An empty folder that can be read is another matter.
    ASSERT_TRUE(CreateDirectoryTree(Src() + "/empty", false));
    EXPECT_TRUE(e->SyncFolder(Root() + "/src/empty", Src() + "/empty", listing, false, removed));
    EXPECT_TRUE(removed);
    EXPECT_EQ(e->m_queue.Count(), 1);
}

TEST_F(OnlineWalkTest, OfTwoNewNamesEqualButForCaseTheSecondInByteOrderIsAFailedFile) {
    WriteLocal(Src() + "/note.txt", "second");
    WriteLocal(Src() + "/Note.txt", "first");
    std::string log;
    const ENGINESTATUS status = RunWalk(&log);
    EXPECT_EQ(Uploads(), std::vector<std::string>{Root() + "/src/Note.txt"});
    EXPECT_EQ(status.i64FilesBackedUp, 1);
    EXPECT_EQ(status.iFilesErrors, 1);
    EXPECT_NE(log.find(Entry(Src() + "/note.txt", 11)), std::string::npos) << log;
    EXPECT_NE(log.find("apart from Note.txt"), std::string::npos) << log;
}

TEST_F(OnlineWalkTest, AnEncryptedNamesBackupStoresNumberedNamesAndReadsBack) {
    UseEncryption();
    ASSERT_TRUE(CreateDirectoryTree(Src() + "/sub", false));
    WriteLocal(Src() + "/sub/x.txt", "inside");
    WriteLocal(Src() + "/top.txt", "top");
    EXPECT_EQ(RunWalk().iLastError, 0);
    // The source, its folder and its files under numbered stored names.
    auto reader = Reader();
    std::string plain;
    ASSERT_TRUE(reader->ReadBack(Root() + "/dir001/dir001/file001", plain));
    EXPECT_EQ(plain, "inside");
    ASSERT_TRUE(reader->ReadBack(Root() + "/dir001/file001", plain));
    EXPECT_EQ(plain, "top");

    store->ClearCalls();
    EXPECT_EQ(RunWalk().iLastError, 0);
    EXPECT_EQ(Uploads(), std::vector<std::string>{});
}

TEST_F(OnlineWalkTest, AnExcludedItemIsNeverSentAndItsCopyGoesInSyncModeOnly) {
    WriteLocal(Src() + "/skip.txt", "s");
    WriteLocal(Src() + "/kept.txt", "k");
    profile.excludes = {Src() + "/skip.txt"};
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync);
        FreshDestination();
        profile.syncMode = sync;
        ASSERT_TRUE(Reader()->PlantFile(Root() + "/src/skip.txt", "s", "skip.txt"));
        EXPECT_EQ(RunWalk().iLastError, 0);
        EXPECT_EQ(store->Exists(Root() + "/src/skip.txt"), !sync);
        EXPECT_EQ(Uploads(), std::vector<std::string>{Root() + "/src/kept.txt"});
    }
}

namespace {

// A host that looks, at every notification, whether the engine's status
// lock is free for another thread.
class LockProbingServer : public FakeServer {
public:
    int SendBackupStatus(int type, std::string_view id, std::u16string_view json) override {
        if (status) {
            bool free = false;
            std::thread([&] {
                free = status->TryEnter();
                if (free) status->Leave();
            }).join();
            if (!free) ++heldCalls;
        }
        return FakeServer::SendBackupStatus(type, id, json);
    }
    CCritSec* status = nullptr;
    int heldCalls = 0;
};

}  // namespace

TEST_F(OnlineWalkTest, AnUnchangedFileOnlyRaisesTheProgressAndNeverTo100) {
    const time_t t = 1700000000;
    const struct {
        const char* name;
        bool feedingDone;
        int32_t before;
        int64_t totalSize;
        int32_t after;
        bool notified;
    } cases[] = {
        {"a quarter of the bytes", true, 0, 16, 24, true},
        {"never lowered", true, 50, 16, 50, true},
        {"more bytes than counted", true, 0, 3, 99, true},
        {"sizes still being counted", false, 0, 16, 0, false},
        {"no size known", true, 0, 0, 0, false},
    };
    WriteLocal(Src() + "/a.txt", "four", t);
    DRIVEITEM listed;
    listed.name = listed.realname = "a.txt";
    listed.filesize = 4;
    listed.modifytime = static_cast<int32_t>(t);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LockProbingServer host;
        ASSERT_EQ(BACKUPPROFILE::Save(ProfilePath(), &profile, true), 0);
        auto e = std::make_unique<WalkEngine>();
        e->m_pServer = &host;
        e->m_dwFlags = eEngineFlagOnline | eEngineFlagManual;
        e->m_strUserId = "USER1";
        e->m_pfnDeviceId = [] { return std::string("DEV1"); };
        ASSERT_TRUE(e->Init(ProfilePath(), nullptr));
        host.status = &e->m_status.Lock();
        e->m_bFeedingDone = c.feedingDone;
        {
            CCritSecLock lock(e->m_status.Lock());
            e->m_status.Fields().iProgress = c.before;
            e->m_status.Fields().i64TotalSize = c.totalSize;
        }
        bool changed = false;
        int32_t count = 0;
        EXPECT_TRUE(e->ReindexBackupRecursive(Src() + "/a.txt", Root() + "/src", "a.txt", Src(), &listed, true,
                                              nullptr, changed, count));
        EXPECT_EQ(e->m_queue.Count(), 0) << "nothing to send";
        const ENGINESTATUS s = e->m_status.Copy();
        EXPECT_EQ(s.i64TotalProgress, 4);
        EXPECT_EQ(s.iProgress, c.after);
        const std::vector<Notice> notices = host.Notices();
        if (c.notified) {
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_EQ(notices[0].type, 3);
            EXPECT_NE(notices[0].json.find("\"iProgress\":" + std::to_string(c.after)), std::string::npos)
                << notices[0].json;
        } else {
            EXPECT_TRUE(notices.empty());
        }
        EXPECT_EQ(host.heldCalls, 0) << "the host is called outside the status lock";
        e.reset();
    }
}

TEST_F(OnlineWalkTest, WhatTheWalkQueuesForANewFolder) {
    const struct {
        const char* name;
        bool encrypted;
        bool filters;
        std::vector<std::string> files;  // in the folder "new"
        std::vector<std::string> queued;
    } cases[] = {
        {"an empty folder", false, false, {}, {"eActionCreateDirectory /new", "eActionValidateCache /new"}},
        {"an empty folder of a filtered profile", false, true, {}, {}},
        {"encrypted names: the folder before its files",
         true,
         false,
         {"f.txt"},
         {"eActionCreateEncryptedDirectory /new", "eActionUploadFile /new/file001", "eActionValidateCache /new"}},
        {"no .htaccess file, no link", false, false, {".htaccess", "index.html", "link"},
         {"eActionUploadFile /new/index.html", "eActionValidateCache /new"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Src() + "/new");
        std::filesystem::remove_all(Data() + "/LocalCache");
        ASSERT_TRUE(CreateDirectoryTree(Src() + "/new", false));
        for (const std::string& f : c.files) {
            if (f == "link") ASSERT_EQ(::symlink("index.html", (Src() + "/new/link").c_str()), 0);
            else WriteLocal(Src() + "/new/" + f, "x");
        }
        profile.encrypted = false;
        profile.passphrase.clear();
        if (c.encrypted) UseEncryption();
        profile.filters.clear();
        if (c.filters) profile.filters[1] = "*.tmp";
        ASSERT_EQ(BACKUPPROFILE::Save(ProfilePath(), &profile, true), 0);
        auto e = std::make_unique<WalkEngine>();
        e->m_pServer = &server;
        e->m_dwFlags = eEngineFlagOnline | eEngineFlagManual;
        e->m_strUserId = "USER1";
        e->m_pfnDeviceId = [] { return std::string("DEV1"); };
        ASSERT_TRUE(e->Init(ProfilePath(), nullptr));
        bool changed = false;
        int32_t count = 0;
        const std::string remote = Root() + "/src";
        EXPECT_TRUE(e->ReindexBackupRecursive(Src() + "/new", remote, "new", "", nullptr, false, nullptr, changed,
                                              count));
        std::vector<std::string> queued;
        BACKUPITEM* item = nullptr;
        while (e->m_queue.Count() > 0 && e->m_queue.GetNextItem(item) && item) {
            queued.push_back(ActionName(item->action) + " " + item->remotePath.substr(remote.size()));
            e->m_queue.RemoveItem(item);
        }
        EXPECT_EQ(queued, c.queued);
        if (std::find(c.files.begin(), c.files.end(), "link") != c.files.end()) {
            e->m_pBackupLog->Save(true);
            std::ifstream in(e->m_pBackupLog->GetLogFilePath(), std::ios::binary);
            const std::string log{std::istreambuf_iterator<char>(in), {}};
            EXPECT_NE(log.find(Entry(Src() + "/new/link", 4)), std::string::npos) << log;
        }
        e.reset();
    }
}

// Sources whose entries would meet at the root (a numbered name equal to
// another source's own) fail the run before anything is sent or removed.
TEST_F(OnlineWalkTest, SourcesThatWouldShareOneEntryFailTheRunBeforeAnythingChanges) {
    for (const char* folder : {"/x/Docs", "/y/Docs", "/z/docs-1"}) {
        ASSERT_TRUE(CreateDirectoryTree(Src() + folder, false));
        WriteLocal(Src() + folder + "/file.txt", folder);
    }
    profile.sourceItems = {Src() + "/x/Docs", Src() + "/y/Docs", Src() + "/z/docs-1"};
    profile.itemIds = {{Src() + "/y/Docs", 1}};
    profile.syncMode = true;
    const ENGINESTATUS status = RunWalk();
    EXPECT_NE(status.iLastError, 0);
    EXPECT_EQ(Uploads(), std::vector<std::string>{});
}
