// Runs of the online engine to their end over FakeCloudDrive: the host's
// notifications, the stop, the remote folders each media makes, the start-up
// refusals, and the item selection of the processing thread.
#include <atomic>
#include <chrono>
#include <thread>

#include "engines/online/OnlineEngineTestSupport.h"
#include "rapidjson/document.h"

using namespace onlinetest;

namespace {

// Gives -1 for text that is not a JSON object or has no such field. No real percentage has that
// value, so a malformed notice fails the comparison instead of passing as 0.
int ProgressOf(const std::string& json) {
    rapidjson::Document d;
    d.Parse(json.c_str());
    return d.IsObject() && d.HasMember("iProgress") ? d["iProgress"].GetInt() : -1;
}

}  // namespace

TEST_F(OnlineEngineTest, AManualRunWithNothingToSendEndsOnceAndStopsOnce) {
    // Run returns the status after the run has ended, so the checks below need no waiting.
    const ENGINESTATUS status = Run();
    EXPECT_EQ(status.iLastError, 0);
    EXPECT_EQ(status.iProgress, 100);
    EXPECT_EQ(status.eSpecialAction, eSpecialActionDone);
    // Progress at the start, the end check's Progress with 100, then Ended.
    const std::vector<Notice> notices = server.Notices();
    // The type 3 is Progress and 4 is Ended. This has to be an ASSERT, because the next lines
    // index the notices and would read past the end of a shorter list.
    ASSERT_EQ(server.Types(), (std::vector<int>{3, 3, 4}));
    EXPECT_EQ(ProgressOf(notices[0].json), 0);
    EXPECT_EQ(ProgressOf(notices[1].json), 100);
    EXPECT_EQ(engine->reindexCalls, (std::vector<std::string>{"<all>"}));
    EXPECT_EQ(engine->oplogCalls, 1) << "Dropbox reads its change log";
    EXPECT_TRUE(engine->m_bScanDone);

    // A second stop gives the first answer and does nothing more.
    EXPECT_TRUE(engine->Stop());
    // The count is still three, so the second stop has sent no second Ended.
    EXPECT_EQ(server.Types().size(), 3u);
    BACKUPPROFILE saved;
    // The profile is loaded from disk again, which shows that the run saved its new root and time
    // and did not just keep them in memory.
    ASSERT_EQ(BACKUPPROFILE::Load(ProfilePath(), &saved, true), 0);
    EXPECT_EQ(saved.lastOnlinePath, Root());
    EXPECT_GT(saved.lastBackup, 0.0);
    // The attribute word is written in the new root.
    std::string word;
    ASSERT_TRUE(store->GetStored(Root() + "/backup.attr", word));
    // The length is given because a string built from the literal alone would end at the first
    // zero byte and be empty.
    EXPECT_EQ(word, std::string("\0\0\0\0", 4));
}

TEST_F(OnlineEngineTest, ARefusedStartIsACancellationLoggedOnce) {
    enginetest::LogCapture logs;
    // The host answers the Progress notice, type 3, with 0, which refuses the run at its first
    // question.
    server.answers[3] = 0;
    ScriptedOnline& e = MakeEngine();
    // The refusal comes back from Start itself, unlike the start-up errors tested further down,
    // where Start succeeds and the error appears in the status later.
    EXPECT_FALSE(e.Start());
    ENGINESTATUS status;
    e.GetStatus(status);
    EXPECT_EQ(status.iLastError, eEngineErrorCancelled);
    EXPECT_EQ(CountContaining(logs.Lines(), "User Cancelled current backup!"), 1);
    EXPECT_TRUE(e.reindexCalls.empty());
    EXPECT_EQ(store->Calls(), std::vector<std::string>{}) << "no drive was made";
}

TEST_F(OnlineEngineTest, EachMediaMakesItsRemoteFoldersAndAVersionedRunWorksInCurrent) {
    static constexpr const char* kDeviceInfo = "UploadFile /DEV1/DeviceInfo.xml";
    static constexpr const char* kUserInfo = "UploadFile /DEV1/USER1/UserInfo.xml";
    const struct {
        const char* name;
        int32_t media;
        bool versioned;
        // The calls are listed in the order they must happen, so moving a step fails the test even
        // if the same folders are made in the end.
        std::vector<std::string> created;
        // Dropbox and Google Drive read a change log once per run; OneDrive does not.
        int oplogs;
    } cases[] = {
        // The device and user documents go first, beside the new root.
        {"Dropbox", eMediaDropbox, false, {kDeviceInfo, kUserInfo, "UploadFile /DEV1/USER1/Docs/backup.attr"}, 1},
        {"Google Drive", eMediaGoogleDrive, true,
         {kDeviceInfo, kUserInfo, "UploadFile /DEV1/USER1/Docs/backup.attr", "ItemExists /",
          "ItemExists /DEV1/USER1/Docs"},
         1},
        // A OneDrive folder is made only inside an existing one: the way
        // down to the root is made before the attribute word goes in (the
        // documents' uploads made the device and user folders).
        {"OneDrive", eMediaOneDrive, false,
         {kDeviceInfo, kUserInfo, "ItemExists /DEV1", "ItemExists /DEV1/USER1", "ItemExists /DEV1/USER1/Docs",
          "CreateFolder /DEV1/USER1/Docs", "UploadFile /DEV1/USER1/Docs/backup.attr"},
         0},
        // And the versioned tree the walk writes into.
        {"OneDrive versioned", eMediaOneDrive, true,
         {kDeviceInfo, kUserInfo, "ItemExists /DEV1", "ItemExists /DEV1/USER1", "ItemExists /DEV1/USER1/Docs",
          "CreateFolder /DEV1/USER1/Docs", "UploadFile /DEV1/USER1/Docs/backup.attr",
          "ItemExists /DEV1/USER1/Docs/current", "CreateFolder /DEV1/USER1/Docs/current"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store makes each media start with no folders, so those made for the case before
        // are not found.
        store = std::make_shared<FakeCloudStore>();
        store->SetQuota(1000000, 10);
        profile.media = c.media;
        profile.versioned = c.versioned;
        const ENGINESTATUS status = Run();
        EXPECT_EQ(status.iLastError, 0);
        // On Google Drive the attribute word's upload made the root already:
        // the folders are asked for and found.
        std::vector<std::string> asked;
        // Only folder questions, folder creations and the uploads of the attribute word and the
        // two info documents are kept. A match at position 0 means the call begins with that word.
        // Other calls are dropped, so they can change without touching the table.
        for (const std::string& call : store->Calls())
            if (call.rfind("ItemExists ", 0) == 0 || call.rfind("CreateFolder ", 0) == 0 ||
                (call.rfind("UploadFile ", 0) == 0 &&
                 (call.find("/backup.attr") != std::string::npos || call.find("Info.xml") != std::string::npos)))
                asked.push_back(call);
        EXPECT_EQ(asked, c.created);
        EXPECT_EQ(engine->oplogCalls, c.oplogs);
        EXPECT_EQ(engine->m_strRemoteRoot, Root());
        // The remote root stays the same in both modes. Only the folder the backup writes into
        // moves down to "current".
        EXPECT_EQ(engine->m_strBackupRoot, c.versioned ? Root() + "/current" : Root());
    }
    // A root that already names its versioned tree keeps it.
    profile.onlinePath = "/$DeviceName/current";
    profile.media = eMediaDropbox;
    profile.versioned = true;
    Run();
    // The device placeholder is replaced, and "current" is not appended a second time.
    EXPECT_EQ(engine->m_strBackupRoot, "/DEV1/current");
}

TEST_F(OnlineEngineTest, StartUpRefusalsEndTheRunWithTheirCode) {
    const struct {
        const char* what;
        std::function<void()> arrange;
        int32_t error;
        int reindexes;
    } cases[] = {
        {"a full Dropbox account", [this] { store->SetQuota(1000, 999); }, eEngineErrorCloudFull, 0},
        {"an unanswered quota question lets the run go on", [this] {
             store->SetQuota(1000, 999);
             // The account is as full as in the case before, but both failures leave the question
             // without an answer. Only a known full account stops the run, so this one goes on to
             // its walk.
             store->Fail(FakeOp::Quota, eDriveNetwork, 2);
         }, 0, 1},
        {"a refused sign-in", [this] { store->Fail(FakeOp::Auth, eDriveNotAuthorized); }, eEngineErrorInit, 0},
        {"a failed change log", [this] { oplogAnswer = false; }, eEngineErrorInit, 0},
        {"a failed walk", [this] { walkAnswer = false; }, eEngineErrorListing, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store = std::make_shared<FakeCloudStore>();
        store->SetQuota(1000000, 10);
        oplogAnswer = walkAnswer = true;
        // The case is arranged last, after the defaults are restored, or they would overwrite what
        // it sets up.
        c.arrange();
        ScriptedOnline& e = MakeEngine();
        // Both hooks read the fixture's flags when they are called, so they give the answer of the
        // current case.
        e.oplog = [this] { return oplogAnswer; };
        e.reindex = [this](const std::string*) { return walkAnswer; };
        // Start succeeds in every case here. The refusal is found afterwards and reaches the test
        // only through the status.
        ASSERT_TRUE(e.Start());
        ENGINESTATUS status;
        // The wait ends on an error as well as on 100, because a refused run never gets to 100.
        ASSERT_TRUE(testsupport::WaitFor([&] {
            e.GetStatus(status);
            return status.iLastError != 0 || status.iProgress == 100;
        }));
        e.Stop();
        e.GetStatus(status);
        EXPECT_EQ(status.iLastError, c.error);
        // Zero means the run was refused before the walk. Only the case whose walk itself fails,
        // and the one that goes on, reach it.
        EXPECT_EQ(static_cast<int>(e.reindexCalls.size()), c.reindexes);
    }
}

TEST_F(OnlineEngineTest, AnInvalidRemoteRootIsADestinationMissing) {
    for (const char* root : {"/", "relative/path", "/a/../b", "/a//b", "/a/./b"}) {
        SCOPED_TRACE(root);
        store = std::make_shared<FakeCloudStore>();
        store->SetQuota(1000000, 10);
        // The file stands for data that is not the backup's. If a bad root such as "/" were used
        // or reset, it would be at risk.
        ASSERT_TRUE(store->PutStored("/keep.txt", "someone's file"));
        profile.onlinePath = root;
        // The server is shared by all passes, so notices of the root before would spoil the count
        // of one.
        server.notices.clear();
        const ENGINESTATUS status = Run();
        EXPECT_EQ(status.iLastError, eEngineErrorInit);
        const std::vector<int> types = server.Types();
        EXPECT_EQ(std::count(types.begin(), types.end(), 7), 1) << "one DestinationMissing";
        const std::vector<Notice> notices = server.Notices();
        // The text is compared whole, so the order of the fields and the four-space indent are
        // part of what the host receives.
        const std::string expected = std::string("{\n    \"function\": \"CBackupOnline::DoInitAction\",\n") +
                                     "    \"notificationType\": \"eBackupStatusNotificationDestinationMissing\",\n" +
                                     "    \"media\": \"Dropbox\",\n    \"path\": \"" + root + "\"\n}";
        for (const Notice& n : notices) {
            if (n.type == 7) {
                EXPECT_EQ(n.json, expected);
            }
        }
        // A refused root must lead to no deletion and no move, whatever path it would resolve to.
        EXPECT_EQ(store->CountCalls("DeleteDirectory"), 0);
        EXPECT_EQ(store->CountCalls("MoveFile"), 0);
        EXPECT_TRUE(store->Exists("/keep.txt"));
    }
}

// The processing thread passes over a cache validation that is not first
// or is younger than 500 ms, and takes a versioning check only when it is
// the last item.
TEST_F(OnlineEngineTest, TheProcessingThreadTakesItemsByItsRules) {
    uint64_t now = 10000;
    // The engine may read the time from another thread while the process hook changes it.
    std::mutex clock;
    ScriptedOnline& e = MakeEngine();
    e.m_timing.tick = [&] {
        std::lock_guard<std::mutex> g(clock);
        return now;
    };
    // An ASSERT inside a lambda leaves only the lambda, not the test.
    const auto add = [&](int32_t action, const std::string& name, uint64_t queued) {
        BACKUPITEM item;
        item.action = action;
        item.localPath = Src() + "/" + name;
        item.remotePath = "/r/" + name;
        item.queueTime = queued;
        ASSERT_TRUE(e.m_queue.AddItem(item));
    };
    // All items are queued before Start, so the thread sees the complete list from its first
    // choice. At 10000 this one is 200 ms old and is passed over, which lets "a" go first. The
    // third item is 9000 ms old but not first, and the check is not last, so "b" follows.
    add(eActionValidateCache, "young", 9800);
    add(eActionUploadFile, "a", 0);
    add(eActionValidateCache, "old but not first", 1000);
    add(eActionCheckVersioningFolder, "check", 0);
    add(eActionUploadFile, "b", 0);
    // The walk is replaced by one that adds nothing, so the queue holds just these five items.
    e.reindex = [&](const std::string*) { return true; };
    // Only the first item gets older as the items go.
    e.process = [&](CGenericDrive*, BACKUPITEM* item) {
        if (item->remotePath == "/r/b") {
            std::lock_guard<std::mutex> g(clock);
            // At 10400 the young item is 600 ms old and first, so it is taken next. The old
            // validation then becomes first and follows, which leaves the check as the last item.
            now = 10400;
        }
        return true;
    };
    ASSERT_TRUE(e.Start());
    ENGINESTATUS status;
    ASSERT_TRUE(testsupport::WaitFor([&] {
        e.GetStatus(status);
        return status.iProgress == 100 || status.iLastError != 0;
    }));
    e.Stop();
    std::vector<std::string> order;
    for (const BACKUPITEM& item : e.Processed()) order.push_back(item.remotePath);
    EXPECT_EQ(order, (std::vector<std::string>{"/r/a", "/r/b", "/r/young", "/r/old but not first", "/r/check"}));
}

TEST_F(OnlineEngineTest, EndedIsTheLastNoticeAndCountsTheItemStillInFlightAtTheStop) {
    ScriptedOnline& e = MakeEngine();
    // Written by the processing hook and read by the waiting test, hence atomic.
    std::atomic<bool> started{false};
    const auto endedSent = [&] {
        const std::vector<int> types = server.Types();
        return std::find(types.begin(), types.end(), 4) != types.end();
    };
    BACKUPITEM item;
    item.action = eActionUploadFile;
    item.localPath = Src() + "/a";
    item.remotePath = "/r/a";
    ASSERT_TRUE(e.m_queue.AddItem(item));
    e.process = [&](CGenericDrive*, BACKUPITEM*) {
        started = true;
        // The item is held open until the stop arrives, so it is certainly in flight when Stop
        // begins.
        while (!e.WaitStop(5)) {
        }
        // Ended must wait for this item; give a wrong order the time to show.
        for (int i = 0; i < 200 && !endedSent(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        CCritSecLock lock(e.m_status.Lock());
        // The counter goes up only after the wait above, which lasts up to 200 * 5 ms, one second,
        // and is cut short if Ended appears. An Ended sent too early would therefore carry 0.
        ++e.m_status.Fields().i64FilesBackedUp;
        return true;
    };
    ASSERT_TRUE(e.Start());
    // Stopping before the item is picked up would leave nothing in flight and test nothing.
    ASSERT_TRUE(testsupport::WaitFor([&] { return started.load(); }));
    e.Stop();
    const std::vector<Notice> notices = server.Notices();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().type, 4);
    const std::vector<int> types = server.Types();
    EXPECT_EQ(std::count(types.begin(), types.end(), 4), 1);
    rapidjson::Document ended;
    ended.Parse(notices.back().json.c_str());
    ASSERT_TRUE(ended.IsObject() && ended.HasMember("i64FilesBackedUp"));
    // The 1 shows that Ended was built after the item had finished, not merely sent after it.
    EXPECT_EQ(ended["i64FilesBackedUp"].GetInt64(), 1);
}
