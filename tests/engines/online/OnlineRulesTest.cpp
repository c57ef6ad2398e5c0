// The online engine's small rules, its cache opening, its drive callback
// and its attribute word, each over a table of cases.
#include <fstream>

#include "drives/BackupAttr.h"
#include "engines/cache/RemoteTreeCache.h"
#include "engines/online/OnlineEngineTestSupport.h"
#include "engines/online/OnlineRules.h"
#include "engines/devices/DeviceNotificationMgr.h"

using namespace onlinetest;

// The low half of the word is 1 in every row and the upper half carries the start mode. Modes
// combine by OR: scheduled 0x20001 with continuous 0x80001 gives 0xA0001. The sentence can name
// only one mode, and there continuous wins over scheduled. With no flag at all the two functions
// differ: the word falls back to the manual value 0x10001, while the line leaves the mode empty,
// hence the two spaces after "as".
TEST(OnlineRules, OperationWordsAndStatisticsLines) {
    const struct {
        uint32_t flags;
        uint32_t word;
        const char* line;
    } cases[] = {
        {eEngineFlagManual, 0x10001, "Backup of \"Docs\" started as manual and finished with success."},
        {eEngineFlagScheduled, 0x20001, "Backup of \"Docs\" started as scheduled and finished with success."},
        {eEngineFlagContinuous, 0x80001, "Backup of \"Docs\" started as continuous and finished with success."},
        {eEngineFlagScheduled | eEngineFlagContinuous, 0xA0001,
         "Backup of \"Docs\" started as continuous and finished with success."},
        {0, 0x10001, "Backup of \"Docs\" started as  and finished with success."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OnlineOperationWord(c.flags), c.word) << c.flags;
        EXPECT_EQ(OnlineStatisticsLine("Docs", c.flags, true), c.line);
    }
    // An empty name is still quoted, and the last argument alone turns "success" into "error".
    EXPECT_EQ(OnlineStatisticsLine("", eEngineFlagScheduled, false),
              "Backup of \"\" started as scheduled and finished with error.");
}

TEST(OnlineRules, UsableRootsAndSourceEntryNames) {
    // A usable root starts with one slash and names at least one folder. Spaces and dots inside a
    // name are accepted, as in "/a b/c.d".
    for (const char* root : {"/a", "/DEV/USER/Docs", "/a b/c.d"}) EXPECT_TRUE(IsUsableRemoteRoot(root)) << root;
    // Refused are the empty string, the bare top "/", a relative path, a trailing or doubled
    // slash, and a segment that is exactly "." or "..".
    for (const char* root : {"", "/", "a/b", "/a/", "//a", "/a/../b", "/..", "/.", "/a//b"})
        EXPECT_FALSE(IsUsableRemoteRoot(root)) << root;

    BACKUPPROFILE p;
    // The lookup is by the full source path, so two sources with the same last name can still get
    // different entry names.
    p.itemIds = {{"/home/me/Docs", 2}, {"/home/me/a.txt", 3}};
    EXPECT_EQ(SourceEntryName("/home/me/Docs", true, p), "Docs-2");
    // For a file the number goes before the extension, so "a.txt" with 3 becomes "a-3.txt". For a
    // folder it goes at the very end.
    EXPECT_EQ(SourceEntryName("/home/me/a.txt", false, p), "a-3.txt");
    // A path that is not in the map keeps its plain last name, with no number added.
    EXPECT_EQ(SourceEntryName("/other/Docs", true, p), "Docs");
    p.itemIds.clear();
    EXPECT_EQ(SourceEntryName("/home/me/Docs", true, p), "Docs");
}

// Where the cache lives and when it starts afresh.
TEST_F(OnlineEngineTest, TheCacheOpensOrStartsAfresh) {
    enginetest::LogCapture logs;
    const std::string folder = Data() + "/LocalCache/7";
    const struct {
        const char* what;
        int32_t media;
        bool revisionFile;
        bool sqliteLeftover;
        bool leftoverKept;
    } cases[] = {
        {"key/value cache, an SQLite cache left over", eMediaDropbox, true, true, false},
        {"key/value cache, nothing there", eMediaGoogleDrive, false, false, false},
        {"SQLite cache without its revision", eMediaOneDrive, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty folder. Without this, files of the case before could hide
        // a missing revision or look like a leftover.
        DeleteDirectoryTree(folder, false);
        ASSERT_TRUE(CreateDirectoryTree(folder, false));
        if (c.sqliteLeftover) testsupport::WriteFile(folder + "/sqlite.db", "old");
        // This file belongs to the SQLite cache. The key/value case that has it is still expected
        // to log a missing revision file, so it does not count for that kind of cache.
        if (c.revisionFile) testsupport::WriteFile(folder + "/sqlite.revision", std::string(80, '\0'));
        logs.Clear();
        profile.media = c.media;
        // The cache is already open when MakeEngine returns, so the media and the planted files
        // have to be in place before this call.
        ScriptedOnline& e = MakeEngine();
        EXPECT_EQ(e.CacheFolder(), folder);
        EXPECT_TRUE(e.m_bCacheReady);
        // For a key/value media the old database must be gone. For OneDrive nothing was planted,
        // so the file found here is the one the engine has just created.
        EXPECT_EQ(PathExists(folder + "/sqlite.db"), c.media == eMediaOneDrive);
        EXPECT_TRUE(Contains(logs.Lines(), "Revision file missing. Resetting local cache..."));
        EXPECT_TRUE(Contains(logs.Lines(), "Local cache initialization OK, RevisionNumber=0"));
        e.Uninit();
    }
    // A OneDrive cache with its revision file: the revision is read.
    {
        // This builds on the folder the last case of the loop left behind, which is a OneDrive
        // cache too.
        profile.media = eMediaOneDrive;
        ScriptedOnline& first = MakeEngine();
        {
            // The cache is used under its own lock, here as well as in the engine's threads.
            CCritSecLock lock(first.m_csCache);
            ASSERT_TRUE(first.m_pCache->SetRevision(42));
        }
        first.Uninit();
        // The first engine is closed and destroyed before the second opens the same folder, so the
        // 42 can only come from disk and not from memory.
        engine.reset();
        // The capture still holds the "Revision file missing" line of the earlier OneDrive case,
        // which would make the negative check below fail.
        logs.Clear();
        ScriptedOnline& second = MakeEngine();
        EXPECT_EQ(second.m_i64LastRevisionNumber, 42);
        EXPECT_FALSE(Contains(logs.Lines(), "Revision file missing."));
        second.Uninit();
    }
    // A cache that cannot be opened at all: two lines, and the run goes on
    // without it.
    {
        profile.media = eMediaGoogleDrive;
        DeleteDirectoryTree(Data() + "/LocalCache", false);
        // With a plain file at this path the folder "LocalCache/7" cannot be created, so the reset
        // cannot help either.
        testsupport::WriteFile(Data() + "/LocalCache", "a file where the folder should be");
        logs.Clear();
        ScriptedOnline& e = MakeEngine();
        EXPECT_FALSE(e.m_bCacheReady);
        EXPECT_TRUE(Contains(logs.Lines(), "Local cache initialization failed even after reset, continuing without it."));
        e.Uninit();
    }
}

// The drives' questions and the engine's answers.
TEST_F(OnlineEngineTest, TheDriveCallbackKeepsTheRunsPercentageAndHandlesTroubles) {
    ScriptedOnline& e = MakeEngine();
    // Start is not called in this test, so the run's state is placed by hand here and by the
    // lambda below.
    e.m_bFeedingDone = true;
    e.m_mapThreadProgress = std::make_unique<CLockedProgressMap>(true);
    const auto set = [&](int64_t total, int64_t done, int32_t progress) {
        CCritSecLock lock(e.m_status.Lock());
        e.m_status.Fields().i64TotalSize = total;
        e.m_status.Fields().i64TotalProgress = done;
        e.m_status.Fields().iProgress = progress;
    };
    const auto progress = [&] { return e.m_status.Copy().iProgress; };
    const struct {
        const char* what;
        // The stored percentage never goes down in this table and stays below 100 while bytes are
        // moving. The first row expects 50 for 510 of 1000 bytes, where plain division would give
        // 51. An equal value is still sent, as in the second 99, but a lower one is neither stored
        // nor sent: 110 of 1000 leaves 60 in place. Zero bytes change nothing, even with 500
        // already done.
        int64_t total, done, bytes;
        int32_t before, after;
        bool notified;
    } cases[] = {
        {"510 of 1000 bytes", 1000, 500, 10, 0, 50, true},
        {"nothing read yet", 1000, 500, 0, 0, 0, false},
        {"more than the total is 99", 1000, 990, 500, 40, 99, true},
        {"and 99 again", 1000, 990, 600, 99, 99, true},
        {"below the stored percentage", 1000, 100, 10, 60, 60, false},
        {"a done run stays at 100", 1000, 990, 500, 100, 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set(c.total, c.done, c.before);
        // Clearing first makes the count below belong to this one call.
        server.notices.clear();
        // An answer of 0 lets the transfer go on; -1 ends it.
        EXPECT_EQ(e.SendHideProgress(eDriveTransferPosition, c.bytes), 0);
        EXPECT_EQ(progress(), c.after);
        EXPECT_EQ(server.Types().size(), c.notified ? 1u : 0u);
    }

    // A lost connection ends a manual run with 104 and its run-log line.
    EXPECT_EQ(e.SendHideProgress(eDriveChunkNetworkFailed, 0), -1);
    EXPECT_EQ(e.m_status.LastError(), eEngineErrorConnection);
    // A full destination ends it with 107; the state says full.
    EXPECT_EQ(e.SendHideProgress(eDriveChunkDestinationFull, 0), -1);
    // The later trouble replaces the connection error stored just before.
    EXPECT_EQ(e.m_status.LastError(), eEngineErrorDestinationFull);
    // The state is 0 when the destination takes data, 1 when it is full and, as the continuous run
    // further down shows, 2 when the connection is lost.
    EXPECT_EQ(e.m_nDestinationState, 1);
    EXPECT_EQ(e.SendHideProgress(eDriveTransferPosition, 5), 0);
    EXPECT_EQ(e.m_nDestinationState, 0) << "bytes went out";

    // An unreadable file is skipped and counted; a file of a missing device
    // also, but without its run-log line.
    DRIVEFILEACCESSERROR record{EACCES, Src() + "/locked.txt"};
    // The callback carries only a 64-bit number, so the record travels as its address. It must
    // stay alive until the call returns.
    const auto address = static_cast<int64_t>(reinterpret_cast<intptr_t>(&record));
    EXPECT_EQ(e.SendHideProgress(eDriveFileAccessError, address), eFileAccessGiveUp);
    EXPECT_EQ(e.m_nLastAccessError.Get(), EACCES);
    EXPECT_EQ(e.m_status.Copy().iFilesAutoSkip, 1);
    // A file whose volume is gone (the device manager does not know the
    // path): counted, but no run-log line.
    CDeviceNotificationMgr devices;
    // The engine gets a bare pointer to a local object. It is set back to null below, because the
    // fixture's engine outlives this test body.
    e.m_pDeviceMgr = &devices;
    DRIVEFILEACCESSERROR gone{ENOENT, ""};
    EXPECT_EQ(e.SendHideProgress(eDriveFileAccessError, static_cast<int64_t>(reinterpret_cast<intptr_t>(&gone))),
              eFileAccessGiveUp);
    EXPECT_EQ(e.m_status.Copy().iFilesAutoSkip, 2);
    e.m_pDeviceMgr = nullptr;
    // The log is saved first so that the file read next holds the entries made above.
    e.m_pBackupLog->Save(true);
    const std::string log = testsupport::ReadFile(e.m_pBackupLog->GetLogFilePath());
    // The file with the empty path was counted as skipped, but it must leave no entry in the run
    // log.
    EXPECT_EQ(log.find("path=\"\" istatus=\"4\""), std::string::npos);
    EXPECT_NE(log.find("IDS_GENERIC_NOCONNECTION"), std::string::npos);
    EXPECT_NE(log.find("IDS_GENERIC_ERR_THIRDPARTYOUTOFSPACE"), std::string::npos);
    EXPECT_NE(log.find("path=\"" + Src() + "/locked.txt\" istatus=\"4\""), std::string::npos);

    // A stop makes every question end the transfer.
    e.m_bStop = true;
    EXPECT_EQ(e.SendHideProgress(eDriveTransferPosition, 1), -1);
    // Finishing takes precedence over the stop flag, which is still set here.
    e.m_bFinishing = true;
    EXPECT_EQ(e.SendHideProgress(eDriveTransferPosition, 1), 0) << "the run's end still transfers";
    // The last argument is null, so there is no engine to ask, and the static callback ends the
    // transfer.
    EXPECT_EQ(CBackupOnline::SendHideProgressCallback(eDriveTransferPosition, 1, 0, nullptr), -1);
}

// A scheduled run the low-performance model stops ends every transfer, and
// says why once.
TEST_F(OnlineEngineTest, TheLowPerformanceStopEndsTransfersAndIsSaidOnce) {
    enginetest::LogCapture logs;
    ScriptedOnline& e = MakeEngine(eEngineFlagScheduled);
    // The model has not denied the run yet, so this first question is answered normally.
    EXPECT_EQ(e.SendHideProgress(eDriveTransferPosition, 0), 0);
    e.m_perfModel.m_bDenied = true;
    // Every kind of question gets -1 once the model denies the run, even the network failure that
    // is otherwise a trouble of its own. Three calls must still give a single log line.
    for (const int code : {eDriveTransferPosition, eDriveChunkNetworkFailed, eDriveTransferPosition})
        EXPECT_EQ(e.SendHideProgress(code, 1), -1) << code;
    EXPECT_EQ(logs.Count("Stopping backup Docs due to low system performance."), 1);
}

TEST_F(OnlineEngineTest, AContinuousRunWaitsOutALostConnectionUnlessStopped) {
    ScriptedOnline& e = MakeEngine(eEngineFlagContinuous);
    // The answer 1 differs from both "go on" and "end": the run keeps its transfer, and no error
    // is stored.
    EXPECT_EQ(e.SendHideProgress(eDriveChunkNetworkFailed, 0), 1);
    EXPECT_EQ(e.m_nDestinationState, 2);
    EXPECT_EQ(e.m_status.LastError(), 0);
    // With the stop event set, the same question must end the transfer instead of waiting.
    e.m_hStopEvent.Set();
    EXPECT_EQ(e.SendHideProgress(eDriveChunkNetworkFailed, 0), -1);
    // A full destination marks the run, not an error.
    e.m_hStopEvent.Reset();
    EXPECT_EQ(e.SendHideProgress(eDriveChunkDestinationFull, 0), -1);
    EXPECT_EQ(e.m_status.Copy().eSpecialAction, eSpecialActionContinuous);
    EXPECT_EQ(e.m_status.LastError(), 0);
}

TEST_F(OnlineEngineTest, TheAttributeWordOfTheRemoteRoot) {
    const std::string attr = Root() + "/backup.attr";
    // The word is encoded by the product's own function, so the planted and expected bytes follow
    // its byte order.
    const auto word = [](uint32_t w) {
        unsigned char bytes[4];
        EncodeBackupAttr(w, bytes);
        return std::string(reinterpret_cast<char*>(bytes), 4);
    };
    const struct {
        const char* what;
        bool compressed;
        // The lambdas reach the store through the fixture when they are called, so they plant into
        // the new store of their own pass, not the one that existed when the table was built.
        std::function<void(FakeCloudDrive&)> plant;
        bool ok;
        bool rootDeleted;
        bool foreignKept;
    } cases[] = {
        {"a new root gets the word", true, [](FakeCloudDrive&) {}, true, false, false},
        {"an empty root gets the word", true, [&](FakeCloudDrive&) { store->MakeFolder(Root()); }, true, false, false},
        {"a foreign folder is left as it is", true,
         [&](FakeCloudDrive&) { store->PutStored(Root() + "/theirs.txt", "not ours"); }, false, false, true},
        {"another word resets the root", true,
         [&](FakeCloudDrive&) {
             // The profile compresses, so a stored 0 does not match and the whole root is deleted
             // before the right word is written.
             store->PutStored(attr, word(0));
             store->PutStored(Root() + "/old.txt", "x");
         },
         true, true, false},
        {"the same word writes nothing", true,
         [&](FakeCloudDrive&) {
             store->PutStored(attr, word(eBackupAttrCompressed));
             store->PutStored(Root() + "/kept.txt.gz", "x");
         },
         true, false, false},
        {"a word of the wrong size fails", true, [&](FakeCloudDrive&) { store->PutStored(attr, "abc"); }, false, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store = std::make_shared<FakeCloudStore>();
        profile.compressed = c.compressed;
        ScriptedOnline& e = MakeEngine();
        e.m_strRemoteRoot = Root();
        auto drive = std::make_unique<FakeCloudDrive>(store);
        uint32_t retry = 0;
        ASSERT_TRUE(e.ConfigureDrive(drive.get(), retry));
        // Planting comes after the drive is configured and before the calls are cleared, so only
        // what BuildBackupAttr does is counted.
        c.plant(*drive);
        store->ClearCalls();
        EXPECT_EQ(e.BuildBackupAttr(drive.get()), c.ok);
        EXPECT_EQ(store->CountCalls("DeleteDirectory"), c.rootDeleted ? 1 : 0);
        if (c.foreignKept) {
            EXPECT_TRUE(store->Exists(Root() + "/theirs.txt"));
            EXPECT_FALSE(store->Exists(attr));
        }
        if (c.ok) {
            std::string stored;
            ASSERT_TRUE(store->GetStored(attr, stored));
            EXPECT_EQ(stored, word(eBackupAttrCompressed));
            // The expected number of uploads depends on the text of the case's label. Renaming
            // that case without changing this line would make it expect one upload.
            EXPECT_EQ(store->CountCalls("UploadFile"), std::string(c.what) == "the same word writes nothing" ? 0 : 1);
        }
        e.Uninit();
    }
}

TEST_F(OnlineEngineTest, AnotherKeyResetsAnEncryptedRoot) {
    UseEncryption();
    ScriptedOnline& e = MakeEngine();
    e.m_strRemoteRoot = Root();
    auto drive = std::make_unique<FakeCloudDrive>(store);
    uint32_t retry = 0;
    ASSERT_TRUE(e.ConfigureDrive(drive.get(), retry));
    // Written with another key: the same word, but the names do not open.
    FakeCloudDrive other(store);
    uint8_t otherKey[32];
    // The bytes run from 1 to 156 in steps of 5. They need only differ from the key UseEncryption
    // sets up.
    for (int i = 0; i < 32; ++i) otherKey[i] = static_cast<uint8_t>(i * 5 + 1);
    other.SetKey(otherKey);
    unsigned char bytes[4];
    EncodeBackupAttr(eBackupAttrEncrypted, bytes);
    ASSERT_TRUE(store->PutStored(Root() + "/backup.attr", std::string(reinterpret_cast<char*>(bytes), 4)));
    ASSERT_TRUE(other.PlantFile(Root() + "/file001", "secret", "a.txt"));
    // The word alone would match, so the reset has to come from the file name that this drive's
    // key cannot open. The call still succeeds, because a reset root is a valid start.
    EXPECT_TRUE(e.BuildBackupAttr(drive.get()));
    EXPECT_FALSE(store->Exists(Root() + "/file001"));
    EXPECT_TRUE(store->Exists(Root() + "/backup.attr"));
    // A wrapped pass phrase that does not unwrap: retry in half an hour.
    e.m_pBackupProfile->passphrase = "zz";
    EXPECT_FALSE(e.ConfigureDrive(drive.get(), retry));
    // The value is in milliseconds: 30 * 60 * 1000 = 1800000. It was 0 before, so the failed call
    // has set it.
    EXPECT_EQ(retry, 1800000u);
    e.Uninit();
}
