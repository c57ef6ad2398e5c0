// The online engine's item work over FakeCloudDrive: what an upload's outcome
// means for the item and the run, the patch fallback, the full destination
// of a continuous run, the interrupted upload sent whole, the kept-version
// rule, removals and renames and the run-log entries they leave, and the
// validation of a folder's cached listing.
#include <utime.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "drives/PathIdMap.h"
#include "engines/cache/IPathIdMap.h"
#include "engines/cache/PathIdMapView.h"
#include "engines/cache/RemoteTreeCache.h"
#include "engines/online/OnlineEngine.h"
#include "engines/online/OnlineEngineTestSupport.h"

using namespace onlinetest;

namespace {

// The engine with the parts not under test here left idle.
class ItemsEngine : public CBackupOnlineEngine {
public:
    bool ReindexBackup(const std::string*) override { return true; }
    bool ProcessOplog() override { return true; }
    bool PerformBackup(nsRCDW::CFilesystemWatcher&) override { return true; }
};

std::string Entry(const std::string& path, int status) {
    return "path=\"" + path + "\" istatus=\"" + std::to_string(status) + "\"";
}

size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

void WriteLocal(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

class OnlineItemsTest : public OnlineEngineTest {
protected:
    // An initialised engine (not started) and a drive set up by it.
    ItemsEngine& Make(uint32_t kind = eEngineFlagManual) {
        EXPECT_EQ(BACKUPPROFILE::Save(ProfilePath(), &profile, true), 0);
        items = std::make_unique<ItemsEngine>();
        items->m_pServer = &server;
        items->m_dwUserPid = ::getpid();
        items->m_dwFlags = eEngineFlagOnline | kind;
        items->m_strUserId = "USER1";
        items->m_pfnDeviceId = [] { return std::string("DEV1"); };
        items->m_dwDeviceWaitMs = 0;
        items->m_pfnWaitStop = [this](uint32_t ms) {
            waits.push_back(ms);
            return stopInWaits;
        };
        EXPECT_TRUE(items->Init(ProfilePath(), nullptr));
        drive = std::make_unique<FakeCloudDrive>(store);
        uint32_t delay = 0;
        EXPECT_TRUE(items->ConfigureDrive(drive.get(), delay));
        return *items;
    }

    // Queues the item and hands it to ProcessItem as the processing thread
    // would.
    bool Process(const BACKUPITEM& item) {
        EXPECT_TRUE(items->m_queue.AddItem(item, false));
        BACKUPITEM* taken = nullptr;
        EXPECT_TRUE(items->m_queue.GetNextItem(taken));
        EXPECT_NE(taken, nullptr);
        if (!taken) return false;
        return items->ProcessItem(drive.get(), taken);
    }

    BACKUPITEM Upload(const std::string& name, const std::string& bytes, int32_t action = eActionUploadFile) {
        BACKUPITEM item;
        item.action = action;
        item.localPath = Src() + "/" + name;
        item.remotePath = Root() + "/src/" + name;
        if (!bytes.empty() || action != eActionUploadFile) WriteLocal(item.localPath, bytes);
        item.size = static_cast<int64_t>(bytes.size());
        return item;
    }

    std::string RunLog() {
        items->m_pBackupLog->Save(true);
        std::ifstream in(items->m_pBackupLog->GetLogFilePath(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    ENGINESTATUS Status() {
        ENGINESTATUS s;
        items->GetStatus(s);
        return s;
    }

    std::unique_ptr<ItemsEngine> items;
    std::unique_ptr<FakeCloudDrive> drive;
    std::vector<uint32_t> waits;
    // Timed waits answer that the run stops (a continuous transfer then
    // gives up its retries).
    bool stopInWaits = false;
};

}  // namespace

TEST_F(OnlineItemsTest, AnUploadsOutcomeDecidesTheItemAndTheRun) {
    const struct {
        const char* name;
        uint32_t kind;
        int fault;  // 0 none, -4 a local file that cannot be read, 1 refused without a code, else the drive's error
        bool result;
        int32_t lastError;
        int32_t filesErrors;
        int64_t backedUp;
        int uploadedEntries;
        int failedEntries;
    } cases[] = {
        {"sent", eEngineFlagManual, 0, true, 0, 0, 1, 1, 0},
        {"network, manual", eEngineFlagManual, eDriveNetwork, false, 104, 1, 0, 0, 1},
        // A continuous transfer retries until the run stops.
        {"network, continuous", eEngineFlagContinuous, eDriveNetwork, false, 0, 1, 0, 0, 1},
        {"skipped, manual", eEngineFlagManual, eDriveSkipped, true, 0, 1, 0, 0, 0},
        {"skipped, continuous", eEngineFlagContinuous, eDriveSkipped, false, 0, 1, 0, 0, 1},
        {"other failure", eEngineFlagManual, 1, false, 0, 1, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store = std::make_shared<FakeCloudStore>();
        stopInWaits = c.kind == eEngineFlagContinuous && c.fault == eDriveNetwork;
        Make(c.kind);
        BACKUPITEM item = Upload("a.txt", "hello");
        if (c.fault == eDriveSkipped) item.localPath = Src() + "/missing.txt";
        else if (c.fault == 1) item.remotePath = "/";
        else if (c.fault != 0) store->Fail(FakeOp::Upload, c.fault, 1);
        {
            CCritSecLock lock(items->m_status.Lock());
            items->m_status.Fields().i64FilesRemaining = 1;
        }
        EXPECT_EQ(Process(item), c.result);
        const ENGINESTATUS s = Status();
        EXPECT_EQ(s.iLastError, c.lastError);
        EXPECT_EQ(s.iFilesErrors, c.filesErrors);
        EXPECT_EQ(s.i64FilesBackedUp, c.backedUp);
        EXPECT_EQ(s.i64FilesRemaining, c.result ? 0 : 1);
        EXPECT_EQ(items->m_queue.Count(), 0) << "the item is settled";
        const std::string log = RunLog();
        EXPECT_EQ(CountOf(log, Entry(item.localPath, 1)), static_cast<size_t>(c.uploadedEntries)) << log;
        EXPECT_EQ(CountOf(log, Entry(item.localPath, 11)), static_cast<size_t>(c.failedEntries)) << log;
        std::string stored;
        if (c.fault != 1) {
            EXPECT_EQ(store->GetStored(item.remotePath, stored), c.fault == 0);
        }
        items.reset();
    }
}

TEST_F(OnlineItemsTest, AFullDestinationKeepsAContinuousUploadQueuedForALaterTry) {
    Make(eEngineFlagContinuous);
    store->Fail(FakeOp::Upload, eDriveFull, 1);
    EXPECT_FALSE(Process(Upload("big.bin", "0123456789")));
    ASSERT_EQ(items->m_queue.Count(), 1);
    EXPECT_FALSE(items->m_queue.FrontInProgress()) << "taken again later";
    EXPECT_EQ(waits, std::vector<uint32_t>{1000});
    EXPECT_EQ(Status().i64FilesBackedUp, 0);
    // The next try sends it.
    BACKUPITEM* again = nullptr;
    ASSERT_TRUE(items->m_queue.GetNextItem(again));
    EXPECT_TRUE(items->ProcessItem(drive.get(), again));
    EXPECT_EQ(items->m_queue.Count(), 0);
    EXPECT_TRUE(store->Exists(Root() + "/src/big.bin"));
}

TEST_F(OnlineItemsTest, AFailedPatchFallsBackToAWholeUploadUnlessTheNetworkFailed) {
    Make();
    store->Fail(FakeOp::Upload, eDriveFull, 1);
    EXPECT_TRUE(Process(Upload("p.txt", "patched", eActionPatchFile)));
    EXPECT_EQ(store->CountCalls("UploadFile " + Root() + "/src/p.txt"), 2);
    std::string plain;
    ASSERT_TRUE(drive->ReadBack(Root() + "/src/p.txt", plain));
    EXPECT_EQ(plain, "patched");
    EXPECT_NE(RunLog().find(Entry(Src() + "/p.txt", 2)), std::string::npos);

    store->ClearCalls();
    store->Fail(FakeOp::Upload, eDriveNetwork, 1);
    EXPECT_FALSE(Process(Upload("q.txt", "q", eActionPatchFile)));
    EXPECT_EQ(store->CountCalls("UploadFile " + Root() + "/src/q.txt"), 1);
}

TEST_F(OnlineItemsTest, AnInterruptedUploadIsSentWholeAndItsPartialCopyRemoved) {
    Make();
    const std::string bytes(600 * 1024, 'x');
    BACKUPITEM item = Upload("big.bin", bytes, eActionPartialUpload);
    item.removalSize = 300 * 1024;  // the interrupted copy's size
    ASSERT_TRUE(store->PutStored(item.remotePath + ".incomplete", std::string(300 * 1024, 'x')));
    EXPECT_TRUE(Process(item));
    std::string plain;
    ASSERT_TRUE(drive->ReadBack(item.remotePath, plain));
    EXPECT_EQ(plain, bytes);
    EXPECT_FALSE(store->Exists(item.remotePath + ".incomplete"));
    EXPECT_EQ(Status().i64FilesBackedUp, 1);

    // A cut-off resend is no upload done: the partial copy stays.
    ASSERT_TRUE(store->PutStored(item.remotePath + ".incomplete", "x"));
    store->Fail(FakeOp::Upload, eDriveNetwork, 1, item.remotePath, 1024 * 1024 / 2);
    EXPECT_FALSE(Process(item));
    EXPECT_TRUE(store->Exists(item.remotePath + ".incomplete"));
    EXPECT_EQ(Status().i64FilesBackedUp, 1);
}

TEST_F(OnlineItemsTest, AVersionedProfileKeepsNoEarlierCopyOfAFileOverItsSizeLimit) {
    profile.versioned = true;
    profile.maxSize = 10240;
    Make();
    const struct {
        int64_t size;
        bool keeps;
    } cases[] = {{10485760, true}, {10485761, false}};
    for (const auto& c : cases) {
        for (int32_t action : {eActionPartialUpload, eActionPatchFile}) {
            SCOPED_TRACE(std::to_string(c.size) + " " + ActionName(action));
            BACKUPITEM item = Upload("v.txt", "v", action);
            item.replacesCopy = true;
            item.size = c.size;
            // Not taken from the queue: the item stays the test's.
            EXPECT_TRUE(items->ProcessItem(drive.get(), &item));
            EXPECT_EQ(item.replacesCopy, c.keeps);
        }
    }
}

TEST_F(OnlineItemsTest, RemovalsAndRenamesReportTheirResultAndTheirEntries) {
    Make();
    ASSERT_TRUE(store->PutStored(Root() + "/src/old.txt", "o"));
    ASSERT_TRUE(store->MakeFolder(Root() + "/src/dir"));

    BACKUPITEM rename;
    rename.action = eActionRenameFile;
    rename.localPath = Src() + "/old.txt";
    rename.remotePath = Root() + "/src/old.txt";
    rename.newRemotePath = Root() + "/src/new.txt";
    EXPECT_TRUE(Process(rename));
    EXPECT_TRUE(store->Exists(Root() + "/src/new.txt"));
    EXPECT_FALSE(store->Exists(Root() + "/src/old.txt"));

    BACKUPITEM folder;
    folder.action = eActionRemoveDirectory;
    folder.remotePath = Root() + "/src/dir";
    folder.directory = true;
    EXPECT_TRUE(Process(folder));
    EXPECT_FALSE(store->Exists(Root() + "/src/dir"));

    // A removal the drive refuses is a failed item.
    BACKUPITEM file;
    file.action = eActionRemoveFile;
    file.localPath = Src() + "/new.txt";
    file.remotePath = Root() + "/src/new.txt";
    store->Fail(FakeOp::Delete, eDriveNotAuthorized, 1);
    EXPECT_FALSE(Process(file));
    EXPECT_TRUE(store->Exists(Root() + "/src/new.txt"));
    EXPECT_EQ(Status().iFilesErrors, 1);
    EXPECT_TRUE(Process(file));
    EXPECT_FALSE(store->Exists(Root() + "/src/new.txt"));

    // A versioning-folder check needs no drive call.
    store->ClearCalls();
    BACKUPITEM check;
    check.action = eActionCheckVersioningFolder;
    EXPECT_TRUE(Process(check));
    EXPECT_EQ(store->Calls(), std::vector<std::string>{});

    const std::string log = RunLog();
    EXPECT_EQ(CountOf(log, Entry(Src() + "/old.txt", 2)), 1u) << log;
    EXPECT_EQ(CountOf(log, Entry(Root() + "/src/dir", 3)), 1u) << "the remote path stands for a missing local one";
    EXPECT_EQ(CountOf(log, Entry(Src() + "/new.txt", 11)), 1u) << log;
    EXPECT_EQ(CountOf(log, Entry(Src() + "/new.txt", 3)), 1u) << log;
}

TEST_F(OnlineItemsTest, AnEncryptedRenameStoresTheNewNameBeforeTheOldGoes) {
    UseEncryption();
    Make();
    WriteLocal(Src() + "/b.txt", "secret");
    ASSERT_TRUE(drive->PlantFile(Root() + "/file001", "secret", "a.txt"));
    BACKUPITEM rename;
    rename.action = eActionRenameFile;
    rename.localPath = Src() + "/b.txt";
    rename.remotePath = Root() + "/file001";
    rename.newRemotePath = Root() + "/file002";

    // The new copy fails: the old one stays and the rename is a failure.
    store->Fail(FakeOp::Upload, eDriveFull, 1);
    EXPECT_FALSE(Process(rename));
    EXPECT_TRUE(store->Exists(Root() + "/file001"));
    EXPECT_EQ(Status().iFilesErrors, 1) << "counted once";

    store->ClearCalls();
    EXPECT_TRUE(Process(rename));
    const std::vector<std::string> calls = store->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "UploadFile " + Root() + "/file002");
    EXPECT_EQ(calls[1], "DeleteFile " + Root() + "/file001");
    std::string plain;
    ASSERT_TRUE(drive->ReadBack(Root() + "/file002", plain));
    EXPECT_EQ(plain, "secret");
    EXPECT_FALSE(store->Exists(Root() + "/file001"));
}

namespace {

// Records the ids the cache holds when it is handed a map.
class IdRecorder : public IPathIdMap {
public:
    std::string Get(const std::string&) const override { return {}; }
    void Set(const std::string& path, const std::string& id) override { ids[path] = id; }
    std::map<std::string, std::string> ids;
};

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

BACKUPITEM Validation(const std::string& local, const std::string& remote) {
    BACKUPITEM item;
    item.action = eActionValidateCache;
    item.localPath = local;
    item.remotePath = remote;
    return item;
}

}  // namespace

TEST_F(OnlineItemsTest, AValidatedFolderListingReplacesItsCachedOne) {
    const int32_t serviceTime = 1600000000;
    const time_t localTime = 1700000000;
    const struct {
        const char* name;
        int32_t media;
        bool encrypted;
        int64_t fileTime;  // what the cache keeps for f.txt
    } cases[] = {
        // Dropbox stamps uploads with its own clock: the local time stands in.
        {"Dropbox", eMediaDropbox, false, localTime},
        {"OneDrive", eMediaOneDrive, false, serviceTime},
        {"Google Drive", eMediaGoogleDrive, false, serviceTime},
        {"Google Drive, encrypted", eMediaGoogleDrive, true, serviceTime},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store = std::make_shared<FakeCloudStore>();
        std::filesystem::remove_all(Data() + "/LocalCache");
        profile.media = c.media;
        if (c.encrypted) UseEncryption(true);
        Make();
        ASSERT_TRUE(items->m_bCacheReady);
        const std::string folder = Root() + "/src";
        ASSERT_TRUE(drive->PlantFolder(folder, "src"));
        ASSERT_TRUE(drive->PlantFile(folder + "/f.txt", "abc", "f.txt", serviceTime));
        ASSERT_TRUE(drive->PlantFolder(folder + "/sub", "sub"));
        WriteLocal(Src() + "/f.txt", "abc");
        struct utimbuf times {localTime, localTime};
        ASSERT_EQ(::utime((Src() + "/f.txt").c_str(), &times), 0);
        if (c.encrypted) items->m_pPathIdMap->Set(platform::Utf8ToUtf16Lenient(folder + "/index"), "id-index");
        // An older listing that the new one replaces.
        DRIVEITEM stale;
        stale.name = stale.realname = "gone.txt";
        ASSERT_TRUE(items->m_pCache->SetDirectory(folder, DriveItemList{stale}, std::string()));

        enginetest::LogCapture logs;
        EXPECT_TRUE(Process(Validation(Src(), folder)));
        EXPECT_EQ(items->m_queue.Count(), 0) << "the item is settled";
        EXPECT_TRUE(Contains(logs.Lines(), "ProcessValidateCache SetDirectory list size=2."));

        CacheItemList cached;
        ASSERT_TRUE(items->m_pCache->GetDirectory(folder, cached));
        std::map<std::string, const CACHEITEM*> byName;
        for (const CACHEITEM& e : cached) byName[e.realname] = &e;
        ASSERT_EQ(byName.size(), 2u);
        ASSERT_TRUE(byName.count("f.txt") && byName.count("sub"));
        EXPECT_EQ(byName["f.txt"]->modifytime, c.fileTime);
        EXPECT_TRUE(byName["sub"]->directory);

        if (c.media == eMediaGoogleDrive) {
            // The name record's id goes into the cache only for a profile
            // that keeps name records.
            IdRecorder recorder;
            items->m_pCache->SetPathIdMap(&recorder);
            items->m_pCache->SetPathIdMap(items->m_pPathIdMapView.get());
            // (The cache's keys ignore case.)
            std::map<std::string, std::string> ids;
            for (const auto& [path, id] : recorder.ids) ids[Lower(path)] = id;
            const std::map<std::string, std::string> expected =
                c.encrypted ? std::map<std::string, std::string>{{Lower(folder + "/index"), "id-index"}}
                            : std::map<std::string, std::string>{};
            EXPECT_EQ(ids, expected);
        }
        items.reset();
        profile.encrypted = false;
        profile.passphrase.clear();
    }
}

TEST_F(OnlineItemsTest, AFolderThatCannotBeListedKeepsItsCachedListing) {
    const struct {
        const char* name;
        int error;
        int32_t lastError;
    } cases[] = {
        {"refused", eDriveNotAuthorized, 0},
        {"gone from the service", eDriveNotFound, 0},
        // A lost connection ends a manual run, whatever the item.
        {"network", eDriveNetwork, 104},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store = std::make_shared<FakeCloudStore>();
        Make();
        const std::string folder = Root() + "/src";
        ASSERT_TRUE(drive->PlantFolder(folder, "src"));
        ASSERT_TRUE(drive->PlantFile(folder + "/new.txt", "n", "new.txt"));
        DRIVEITEM kept;
        kept.name = kept.realname = "kept.txt";
        ASSERT_TRUE(items->m_pCache->SetDirectory(folder, DriveItemList{kept}, std::string()));
        if (c.error == eDriveNotFound) ASSERT_TRUE(store->Remove(folder));
        else store->Fail(FakeOp::List, c.error, 1);

        EXPECT_FALSE(Process(Validation(Src(), folder)));
        EXPECT_EQ(items->m_queue.Count(), 0) << "a failed validation is not tried again";
        CacheItemList cached;
        ASSERT_TRUE(items->m_pCache->GetDirectory(folder, cached));
        ASSERT_EQ(cached.size(), 1u);
        EXPECT_EQ(cached.front().realname, "kept.txt");
        const ENGINESTATUS s = Status();
        EXPECT_EQ(s.iFilesErrors, 0) << "no file failed";
        EXPECT_EQ(s.iLastError, c.lastError);
        EXPECT_EQ(RunLog().find("istatus=\"11\""), std::string::npos);
        items.reset();
    }
}

TEST_F(OnlineItemsTest, TheCursorGoesToTheCacheAtMostOnceAMinuteAndAtTheEnd) {
    Make();
    uint64_t now = 1000000;
    items->m_timing.tick = [&] { return now; };
    items->m_pFeedingDrive = std::make_unique<FakeCloudDrive>(store);
    // The copy of the cache the cursor goes with, and the cursor beside it.
    const std::string cursorFile = Data() + "/LocalCache/7/unqlite.db_backup/cursor";
    const auto saved = [&] {
        std::ifstream in(cursorFile, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        std::u16string wide;
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 static_cast<unsigned char>(bytes[i + 1]) << 8));
        std::string narrow;
        platform::Utf16ToUtf8(wide, narrow);
        return narrow;
    };
    const struct {
        uint64_t after;  // ms since the first upload
        const char* latest;
        const char* saved;
    } steps[] = {
        {0, "c1", "c1"}, {30000, "c2", "c1"}, {59999, "c3", "c1"}, {60000, "c4", "c4"}, {60001, "c5", "c4"},
    };
    const uint64_t start = now;
    int n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.after);
        now = start + s.after;
        store->SetLatestCursor(s.latest);
        EXPECT_TRUE(Process(Upload("f" + std::to_string(++n) + ".txt", "x")));
        EXPECT_EQ(saved(), s.saved);
    }
    // The run's end hands over the latest one, and the profile keeps it.
    store->SetLatestCursor("c6");
    EXPECT_TRUE(items->Uninit());
    EXPECT_EQ(saved(), "c6");
    BACKUPPROFILE stored;
    ASSERT_EQ(BACKUPPROFILE::Load(ProfilePath(), &stored, true), 0);
    EXPECT_EQ(stored.dropboxCursor, "c6");
}

TEST_F(OnlineItemsTest, TheFilesOfASourceNotYetCompleteCloseItAndLeaveNoLinesOfTheirOwn) {
    Make();
    items->RegisterTopLevelItem(Src());
    items->AddTopLevelItems(Src(), 2);
    for (const char* name : {"a.txt", "b.txt"}) {
        BACKUPITEM item = Upload(name, "x");
        item.topLevelItem = Src();
        EXPECT_TRUE(Process(item));
    }
    EXPECT_EQ(Status().i64FilesBackedUp, 2);
    const std::string log = RunLog();
    EXPECT_EQ(log.find(Entry(Src() + "/a.txt", 1)), std::string::npos) << log;
    EXPECT_EQ(log.find(Entry(Src() + "/b.txt", 1)), std::string::npos) << log;
    // The source's own line, once its last file is up.
    EXPECT_EQ(CountOf(log, Entry(Src(), 10)), 1u) << log;
    BACKUPPROFILE stored;
    ASSERT_EQ(BACKUPPROFILE::Load(ProfilePath(), &stored, true), 0);
    EXPECT_EQ(stored.completedItems, std::set<std::string>{Src()});
}

namespace {

// The failing thread's drive callback: passes each report to the engine and,
// right after the first file-access report, has a second processing thread
// carry out an item of its own to the end, before the failing upload reads
// why it failed.
struct InterleavingHook {
    DriveCallback engineCallback;
    void* engineContext;
    std::function<bool()> otherThreadsItem;
    bool otherOk = false;
    int accessReports = 0;

    static int Call(int code, unsigned lo, int hi, void* context) {
        auto* self = static_cast<InterleavingHook*>(context);
        const int answer = self->engineCallback(code, lo, hi, self->engineContext);
        if (code == eDriveFileAccessError && self->accessReports++ == 0) {
            std::thread second([self] { self->otherOk = self->otherThreadsItem(); });
            second.join();
        }
        return answer;
    }
};

}  // namespace

// A change whose file cannot be read fails with the error its own drive
// reported, however the other processing threads go on meanwhile, so the
// change is tried again later instead of being dropped.
TEST_F(OnlineItemsTest, AFailedChangeKeepsItsAccessErrorWhileAnotherThreadEndsAnItem) {
    Make(eEngineFlagContinuous);
    CHANGEITEM seed;
    seed.path = Src() + "/gone.txt";
    seed.changeType = eFCTChanged;
    ASSERT_TRUE(items->m_changeQueue.AddChanges({seed}));
    CHANGEITEM* change = nullptr;
    ASSERT_TRUE(items->m_changeQueue.GetNextChange(change));
    BACKUPITEM failing = Upload("gone.txt", "");
    failing.fromChange = true;
    failing.change = change;
    ASSERT_TRUE(items->m_queue.AddItem(failing, false));
    BACKUPITEM* queued = nullptr;
    ASSERT_TRUE(items->m_queue.GetNextItem(queued));

    BACKUPITEM other = Upload("other.txt", "other");
    auto otherDrive = std::make_unique<FakeCloudDrive>(store);
    uint32_t delay = 0;
    ASSERT_TRUE(items->ConfigureDrive(otherDrive.get(), delay));
    InterleavingHook hook{drive->m_pfnCallback, drive->m_pCallbackContext,
                          [&] { return items->ProcessItem(otherDrive.get(), &other); }};
    drive->m_pfnCallback = &InterleavingHook::Call;
    drive->m_pCallbackContext = &hook;

    EXPECT_FALSE(items->ProcessItem(drive.get(), queued));
    EXPECT_EQ(hook.accessReports, 1);
    EXPECT_TRUE(hook.otherOk);
    std::string stored;
    EXPECT_TRUE(store->GetStored(other.remotePath, stored));
    EXPECT_EQ(stored, "other");
    // Still queued, held back for its first counted retry.
    ASSERT_EQ(items->m_changeQueue.Count(), 1);
    EXPECT_EQ(change->retryCount, 1);
    EXPECT_TRUE(change->notBefore);
    EXPECT_FALSE(change->taken);
}
