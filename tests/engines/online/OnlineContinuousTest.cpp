// Continuous runs of the online engine over FakeCloudDrive: the loop fed by
// a scripted watcher with an injected clock (watches, rescans, the stop
// while the first walk's work drains, pausing, a vanished source, the
// throttle's statistics), the change path that never waits on the queue's
// high mark, and real file changes carried to the destination through the
// inotify watcher.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "cloud/ThrottleFakes.h"
#include "engines/online/OnlineEngine.h"
#include "engines/online/OnlineEngineTestSupport.h"
#include "engines/devices/DeviceNotificationMgr.h"
#include "platform/Time.h"
#include "records/DeviceProvider.h"

using namespace onlinetest;

namespace {

void WriteLocal(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Hands out the changes a test queues; records what the loop asks of it.
class ScriptedWatcher : public ::CFilesystemWatcher {
public:
    bool AddDirectory(const std::string& path, bool rescan) override { return Add("dir " + path, rescan); }
    bool AddFile(const std::string& path, bool rescan) override { return Add("file " + path, rescan); }
    bool Start() override {
        started = true;
        return startAnswer;
    }
    bool GetNextChange(FilesystemChange& change) override {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_takes;
        m_loopThread = std::this_thread::get_id();
        m_changed.notify_all();
        if (m_changes.empty()) return false;
        change = m_changes.front();
        m_changes.pop_front();
        return true;
    }
    bool StopMonitoring() override {
        stopped = true;
        return true;
    }
    bool SourceMissing() const override { return missing; }

    // Queues a change and wakes the loop as the real watcher does.
    void Push(const FilesystemChange& change, platform::CEvent& wake) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_changes.push_back(change);
        }
        wake.Set();
    }
    int Takes() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_takes;
    }
    // Wakes the loop and waits until it has asked for its changes.
    bool WakeAndWait(platform::CEvent& wake) {
        std::unique_lock<std::mutex> g(m_lock);
        const int before = m_takes;
        wake.Set();
        return m_changed.wait_for(g, std::chrono::seconds(10), [&] { return m_takes > before; });
    }
    bool WaitForTakes(int n) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_changed.wait_for(g, std::chrono::seconds(10), [&] { return m_takes >= n; });
    }
    std::thread::id LoopThread() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_loopThread;
    }
    std::vector<std::string> Added() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_added;
    }

    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> missing{false};
    std::atomic<bool> addAnswer{true};
    std::atomic<bool> startAnswer{true};

private:
    bool Add(const std::string& what, bool rescan) {
        std::lock_guard<std::mutex> g(m_lock);
        m_added.push_back(what + (rescan ? " rescan" : ""));
        return addAnswer;
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<FilesystemChange> m_changes;
    std::vector<std::string> m_added;
    int m_takes = 0;
    std::thread::id m_loopThread;
};

// A drive over the test's destination that tells which thread uses it.
class RecordingDrive : public FakeCloudDrive {
public:
    using Use = std::function<void(const CGenericDrive*)>;
    RecordingDrive(std::shared_ptr<FakeCloudStore> store, Use use) : FakeCloudDrive(std::move(store)), m_use(use) {}
    std::string GetLatestCursor(const std::string& path) override {
        m_use(this);
        return FakeCloudDrive::GetLatestCursor(path);
    }
    bool ListDirectory(const std::string& path, DriveItemList& items, int flags, bool rawNames) override {
        m_use(this);
        return FakeCloudDrive::ListDirectory(path, items, flags, rawNames);
    }

private:
    Use m_use;
};

struct Walk {
    std::string path;
    bool rescanning;
    bool operator==(const Walk&) const = default;
};

// The engine with its real loop, walk and item work; what they do is
// recorded, and an item can be held.
class ContinuousEngine : public CBackupOnlineEngine {
public:
    ~ContinuousEngine() override { ShutDownWorkers(); }

    bool ProcessOplog() override { return true; }
    bool ReindexBackup(const std::string* path) override {
        {
            std::lock_guard<std::mutex> g(lock);
            walks.push_back({path ? *path : std::string("<all>"), m_bRescanning});
        }
        if (failWalks && !(failOnlyRescans && !path)) return false;
        return CBackupOnlineEngine::ReindexBackup(path);
    }
    bool ProcessItem(CGenericDrive* drive, BACKUPITEM* item) override {
        {
            std::lock_guard<std::mutex> g(lock);
            processed.push_back(*item);
        }
        if (holdItems) {
            itemHeld = true;
            while (!m_bStop) WaitStop(5);
        }
        return CBackupOnlineEngine::ProcessItem(drive, item);
    }
    bool PerformBackup(nsRCDW::CFilesystemWatcher& watcher) override {
        loopResult = CBackupOnlineEngine::PerformBackup(watcher) ? 1 : 0;
        return loopResult == 1;
    }

    std::vector<Walk> Walks() {
        std::lock_guard<std::mutex> g(lock);
        return walks;
    }
    std::vector<BACKUPITEM> Processed() {
        std::lock_guard<std::mutex> g(lock);
        return processed;
    }

    using CBackupOnlineEngine::WaitStop;

    std::mutex lock;
    std::vector<Walk> walks;
    std::vector<BACKUPITEM> processed;
    std::atomic<bool> failWalks{false};
    std::atomic<bool> failOnlyRescans{false};
    std::atomic<bool> holdItems{false};
    std::atomic<bool> itemHeld{false};
    std::atomic<int> loopResult{-1};  // -1 while the loop runs
};

class OnlineContinuousTest : public OnlineEngineTest {
protected:
    void SetUp() override {
        OnlineEngineTest::SetUp();
        profile.itemIds.clear();
    }
    void TearDown() override {
        cont.reset();
        OnlineEngineTest::TearDown();
    }

    // A continuous engine, initialised; the loop reads the scripted watcher
    // unless real is set.
    ContinuousEngine& Make(bool real = false) {
        EXPECT_EQ(BACKUPPROFILE::Save(ProfilePath(), &profile, true), 0);
        cont = std::make_unique<ContinuousEngine>();
        Prepare(*cont, eEngineFlagContinuous);
        cont->m_timing.tick = [this] { return clock.Now(); };
        if (!real) cont->m_pScriptedWatcher = &watcher;
        EXPECT_TRUE(cont->Init(ProfilePath(), deviceMgr));
        return *cont;
    }
    ENGINESTATUS Status() {
        ENGINESTATUS s;
        cont->GetStatus(s);
        return s;
    }
    // Started, its first walk's work done and its first wake-up (the watch
    // event starts signalled) over: it watches.
    ContinuousEngine& StartWatching(bool real = false) {
        ContinuousEngine& e = Make(real);
        EXPECT_TRUE(e.Start());
        EXPECT_TRUE(testsupport::WaitFor([&] { return Status().eSpecialAction == eSpecialActionContinuous; }))
            << "iLastError " << Status().iLastError;
        if (!real) {
            EXPECT_TRUE(watcher.WaitForTakes(1));
        }
        return e;
    }
    std::string Stored(const std::string& rel) {
        std::string plain;
        if (!Reader()->ReadBack(Root() + rel, plain)) return "<none>";
        return plain;
    }
    std::string RunLog() {
        std::ifstream in(cont->m_pBackupLog->GetLogFilePath(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Ends the engine before the test's locals that its threads reach.
    struct EngineEnd {
        std::unique_ptr<ContinuousEngine>& engine;
        ~EngineEnd() { engine.reset(); }
    };

    // The engine's tick clock: the real one until a test sets it.
    struct TickClock {
        std::atomic<bool> set{false};
        std::atomic<uint64_t> now{0};
        uint64_t Now() const { return set ? now.load() : static_cast<uint64_t>(platform::TickMs()); }
        void Set(uint64_t tick) {
            now = tick;
            set = true;
        }
    };

    TickClock clock;
    ScriptedWatcher watcher;
    CDeviceNotificationMgr* deviceMgr = nullptr;
    std::unique_ptr<ContinuousEngine> cont;
};

}  // namespace

TEST_F(OnlineContinuousTest, TheFirstWalkIsDoneBeforeChangesAreTakenAndEachChangeReachesTheDestination) {
    ASSERT_TRUE(CreateDirectoryTree(root / "single", false));
    WriteLocal(Src() + "/a.txt", "alpha");
    WriteLocal(root / "single/f.txt", "file source");
    profile.sourceItems = {Src(), root / "single/f.txt"};
    ContinuousEngine& e = StartWatching();

    EXPECT_EQ(watcher.Added(), (std::vector<std::string>{"dir " + Src(), "file " + root / "single/f.txt"}));
    EXPECT_TRUE(watcher.started);
    EXPECT_EQ(Stored("/src/a.txt"), "alpha");
    EXPECT_EQ(Stored("/f.txt"), "file source");
    const ENGINESTATUS watching = Status();
    EXPECT_EQ(watching.iProgress, 99) << "a continuous run never completes by itself";
    EXPECT_EQ(watching.iLastError, 0);
    EXPECT_TRUE(e.m_bScanDone);
    {
        CCritSecLock lock(e.m_csCacheInfo);
        EXPECT_TRUE(e.m_mapCacheInfo.empty()) << "the walk's folder records are read again for the changes";
    }
    WriteLocal(Src() + "/new.txt", "fresh");
    WriteLocal(Src() + "/a.txt", "alpha, changed");
    watcher.Push({Src() + "/new.txt", "", eFsChangeAdded}, e.m_hWatchEvent);
    watcher.Push({Src() + "/a.txt", "", eFsChangeModified}, e.m_hWatchEvent);
    EXPECT_TRUE(testsupport::WaitFor(
        [&] { return Stored("/src/new.txt") == "fresh" && Stored("/src/a.txt") == "alpha, changed"; }))
        << Stored("/src/new.txt") << " / " << Stored("/src/a.txt");
    EXPECT_EQ(e.Walks(), (std::vector<Walk>{{"<all>", false}})) << "changes need no walk";

    EXPECT_TRUE(e.Stop());
    EXPECT_EQ(e.loopResult, 1);
    EXPECT_TRUE(watcher.stopped);
    // A continuous run log keeps its entries until it is closed; the run's
    // start is its first.
    const std::string log = RunLog();
    EXPECT_NE(log.find("<IsContinuousProfile>1</IsContinuousProfile>"), std::string::npos) << log;
    EXPECT_NE(log.find("<ItemsStatus><item path=\"\" istatus=\"10\" sstatus=\"IDS_GENERIC_BKCONTINUOUS_START\" "),
              std::string::npos)
        << log;
}

TEST_F(OnlineContinuousTest, ARescanChangeWalksOnlyItsPathAndItsItemsCarryTheRescanFlag) {
    const std::string other = root / "other";
    ASSERT_TRUE(CreateDirectoryTree(other, false));
    WriteLocal(Src() + "/old.txt", "old");
    WriteLocal(other + "/o.txt", "o");
    profile.sourceItems = {Src(), other};
    ContinuousEngine& e = StartWatching();
    ASSERT_EQ(Stored("/src/old.txt"), "old");

    // Behind the watcher's back: only a rescan finds these.
    WriteLocal(Src() + "/missed.txt", "missed");
    WriteLocal(other + "/unseen.txt", "unseen");
    watcher.Push({Src(), "", eFsChangeRescan}, e.m_hWatchEvent);
    EXPECT_TRUE(testsupport::WaitFor([&] { return Stored("/src/missed.txt") == "missed"; }));
    EXPECT_EQ(e.Walks(), (std::vector<Walk>{{"<all>", false}, {Src(), true}}));
    EXPECT_FALSE(e.m_bRescanning) << "cleared once the rescan is over";
    EXPECT_EQ(Stored("/other/unseen.txt"), "<none>");
    int uploads = 0;
    for (const BACKUPITEM& item : e.Processed()) {
        if (item.action != eActionUploadFile) continue;
        SCOPED_TRACE(item.localPath);
        ++uploads;
        EXPECT_EQ(item.rescan, item.localPath == Src() + "/missed.txt");
    }
    EXPECT_EQ(uploads, 3);
    EXPECT_TRUE(e.Stop());
}

TEST_F(OnlineContinuousTest, AFailedStepEndsTheLoopWithFalseAndOnlyAFailedWalkIsAnError) {
    WriteLocal(Src() + "/a.txt", "a");
    const struct {
        const char* what;
        bool addFails, startFails, walkFails, rescanFails;
        std::vector<Walk> walks;
        int32_t error;
    } cases[] = {
        {"a watch that cannot be added", true, false, false, false, {}, 0},
        {"a watcher that cannot start", false, true, false, false, {}, 0},
        {"a failed first walk", false, false, true, false, {{"<all>", false}}, eEngineErrorInit},
        {"a failed rescan", false, false, false, true, {{"<all>", false}, {Src(), true}}, eEngineErrorInit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedWatcher fresh;
        fresh.addAnswer = !c.addFails;
        fresh.startAnswer = !c.startFails;
        EngineEnd end{cont};
        ContinuousEngine& e = Make();
        e.m_pScriptedWatcher = &fresh;
        e.failWalks = c.walkFails || c.rescanFails;
        e.failOnlyRescans = c.rescanFails;
        ASSERT_TRUE(e.Start());
        if (c.rescanFails) {
            ASSERT_TRUE(testsupport::WaitFor([&] { return Status().eSpecialAction == eSpecialActionContinuous; }));
            fresh.Push({Src(), "", eFsChangeRescan}, e.m_hWatchEvent);
        }
        ASSERT_TRUE(testsupport::WaitFor([&] { return e.loopResult != -1; }));
        EXPECT_EQ(e.loopResult, 0);
        EXPECT_EQ(e.Walks(), c.walks);
        EXPECT_FALSE(fresh.stopped) << "the watches stay";
        EXPECT_FALSE(e.m_bRescanning);
        EXPECT_EQ(Status().iLastError, c.error);
        EXPECT_TRUE(e.Stop());
    }
}

TEST_F(OnlineContinuousTest, AStopWhileTheFirstWalksWorkDrainsEndsTheLoopWithFalse) {
    WriteLocal(Src() + "/a.txt", "a");
    profile.lastKnownIds[Src()] = LASTKNOWNID{7, 8, 9};
    ContinuousEngine& e = Make();
    e.holdItems = true;
    ASSERT_TRUE(e.Start());
    ASSERT_TRUE(testsupport::WaitFor([&] { return e.itemHeld && e.m_bScanDone; }));
    EXPECT_TRUE(e.Stop());
    EXPECT_EQ(e.loopResult, 0);
    EXPECT_FALSE(watcher.stopped);
    EXPECT_EQ(watcher.Takes(), 0) << "no change was taken";
    const ENGINESTATUS status = Status();
    EXPECT_NE(status.eSpecialAction, eSpecialActionContinuous) << "it never began to watch";
    EXPECT_EQ(status.iLastError, eEngineErrorCancelled);
    EXPECT_EQ(e.m_pBackupProfile->lastKnownIds[Src()], (LASTKNOWNID{7, 8, 9}));
}

TEST_F(OnlineContinuousTest, APauseHoldsTheLoopAfterAWakeUpUntilItEndsOrTheRunStops) {
    WriteLocal(Src() + "/a.txt", "a");
    // The pause polls of the loop's thread, counted; every sleep stays short.
    std::mutex m;
    std::map<std::thread::id, int> polls;
    EngineEnd end{cont};
    ContinuousEngine& e = Make();
    e.m_timing.sleep = [&](uint32_t ms) {
        if (ms == 100) {
            std::lock_guard<std::mutex> g(m);
            ++polls[std::this_thread::get_id()];
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    ASSERT_TRUE(e.Start());
    ASSERT_TRUE(testsupport::WaitFor([&] { return Status().eSpecialAction == eSpecialActionContinuous; }));
    ASSERT_TRUE(watcher.WaitForTakes(1));
    const std::thread::id loop = watcher.LoopThread();
    const auto loopPolls = [&] {
        std::lock_guard<std::mutex> g(m);
        return polls[loop];
    };

    ASSERT_TRUE(e.Pause());
    WriteLocal(Src() + "/b.txt", "b");
    const int takes = watcher.Takes();
    watcher.Push({Src() + "/b.txt", "", eFsChangeAdded}, e.m_hWatchEvent);
    ASSERT_TRUE(testsupport::WaitFor([&] { return loopPolls() >= 3; }));
    EXPECT_EQ(watcher.Takes(), takes) << "the change waits in the watcher";
    EXPECT_EQ(e.m_changeQueue.Count(), 0);

    ASSERT_TRUE(e.Resume());
    EXPECT_TRUE(testsupport::WaitFor([&] { return Stored("/src/b.txt") == "b"; }));

    // Paused again, a stop ends the held loop in order.
    ASSERT_TRUE(e.Pause());
    const int before = loopPolls();
    e.m_hWatchEvent.Set();
    ASSERT_TRUE(testsupport::WaitFor([&] { return loopPolls() > before; }));
    EXPECT_TRUE(e.Stop());
    EXPECT_EQ(e.loopResult, 1);
    EXPECT_TRUE(watcher.stopped);
}

TEST_F(OnlineContinuousTest, AVanishedSourceEndsTheLoopAndTheRunWithoutAnotherWalk) {
    WriteLocal(Src() + "/a.txt", "a");
    profile.lastKnownIds[Src()] = LASTKNOWNID{7, 8, 9};
    ContinuousEngine& e = StartWatching();
    watcher.missing = true;
    e.m_hWatchEvent.Set();
    EXPECT_TRUE(testsupport::WaitFor([&] { return Status().iProgress == 100; }));
    EXPECT_EQ(e.loopResult, 1);
    EXPECT_TRUE(watcher.stopped);
    EXPECT_EQ(e.Walks().size(), 1u);
    EXPECT_EQ(e.m_pBackupProfile->lastKnownIds[Src()], LASTKNOWNID{}) << "a watched source starts afresh next time";
    EXPECT_TRUE(e.Stop());
    EXPECT_EQ(Status().iLastError, 0);
}

TEST_F(OnlineContinuousTest, ASourceWhoseDeviceIsNotThereGetsNoWatchAndKeepsItsLastKnownId) {
    // A machine whose device manager lists no disk: the stick's recorded
    // volume is not mounted.
    const DeviceRoots roots = enginetest::NoDiskRoots(root / "machine");
    CSysfsDeviceProvider provider(roots);
    SetDeviceProvider(&provider);
    CDeviceNotificationMgr mgr(roots);
    deviceMgr = &mgr;

    const std::string stick = root / "stick";
    ASSERT_TRUE(CreateDirectoryTree(stick, false));
    WriteLocal(Src() + "/a.txt", "a");
    profile.sourceItems = {Src(), stick};
    profile.deviceVolumes[stick] = DEVICEVOLUME{"USB\\ACME_STICK\\S1", "Acme Stick", 0x1234ABCDu, 0};
    profile.lastKnownIds[Src()] = LASTKNOWNID{1, 2, 3};
    profile.lastKnownIds[stick] = LASTKNOWNID{4, 5, 6};
    server.answers[6] = 4;  // the missing source is skipped
    ContinuousEngine& e = StartWatching();
    EXPECT_EQ(watcher.Added(), std::vector<std::string>{"dir " + Src()});
    EXPECT_TRUE(e.Stop());
    SetDeviceProvider(nullptr);
    EXPECT_EQ(e.m_pBackupProfile->lastKnownIds[Src()], LASTKNOWNID{});
    EXPECT_EQ(e.m_pBackupProfile->lastKnownIds[stick], (LASTKNOWNID{4, 5, 6}));
}

// Statistics go out at the first wake-up 7 hours or more after the engine
// was made, then 7 hours or more after the previous hand-over; never
// without a throttle manager.
TEST_F(OnlineContinuousTest, TheThrottlesStatisticsGoOutEverySevenHoursOfWakeUps) {
    constexpr uint64_t kHour = 3600000;
    const struct {
        uint64_t after;  // since the engine was made
        bool sent;
    } wakeUps[] = {{7 * kHour - 1, false}, {7 * kHour, true}, {8 * kHour, false},
                   {14 * kHour - 1, false}, {14 * kHour + 5, true}, {30 * kHour, true}};
    const std::string statsLog = root / "stats.log";
    for (const bool withThrottle : {false, true}) {
        SCOPED_TRACE(withThrottle ? "with a throttle manager" : "without one");
        auto throttleClock = std::make_shared<throttletest::FakeClock>();
        auto net = std::make_shared<throttletest::FakeNetwork>();
        net->resolveError = 1;  // no probe ever leaves
        UploadThrottleMgr throttle(std::make_unique<throttletest::FakeProber>(throttleClock, net), throttleClock);
        UploadThrottleParams params;
        params.strLogFilePath = statsLog;
        params.nThrottlingType = eUploadThrottleForced;
        params.nDesiredSpeed = 40000;
        params.nEnablePercent = 100;
        throttle.SetParameters(params);

        ScriptedWatcher fresh;
        clock.set = false;
        EngineEnd end{cont};
        ContinuousEngine& e = Make();
        e.m_pScriptedWatcher = &fresh;
        if (withThrottle) e.SetUploadThrottleMgr(&throttle);
        const uint64_t made = e.m_i64LastStatisticsTick;
        ASSERT_TRUE(e.Start());
        ASSERT_TRUE(testsupport::WaitFor([&] { return Status().eSpecialAction == eSpecialActionContinuous; }));
        ASSERT_TRUE(fresh.WaitForTakes(1));
        // The real clock until the loop watches, then the test's.
        clock.Set(made);
        for (const auto& w : wakeUps) {
            SCOPED_TRACE(w.after);
            // A hand-over ends the statistics period: its log starts empty.
            throttle.WriteLog("period");
            ASSERT_GT(GetFileSizeByPath(statsLog), 0);
            clock.Set(made + w.after);
            ASSERT_TRUE(fresh.WakeAndWait(e.m_hWatchEvent));
            EXPECT_EQ(GetFileSizeByPath(statsLog) == 0, withThrottle && w.sent);
        }
        EXPECT_TRUE(e.Stop());
    }
}

// The cursor reaches the cache at most once a minute, through the uploading
// thread's own drive: the feeding drive may be walking meanwhile.
TEST_F(OnlineContinuousTest, TheCursorIsSavedAtMostOnceAMinuteThroughTheUploadingThreadsDrive) {
    store->SetLatestCursor("cursor-1");
    WriteLocal(Src() + "/a.txt", "a");
    std::mutex m;
    std::map<const CGenericDrive*, std::set<std::thread::id>> users;
    EngineEnd end{cont};
    ContinuousEngine& e = Make();
    auto shared = store;
    e.m_makeDrive = [&, shared](int32_t) -> std::unique_ptr<CGenericDrive> {
        return std::make_unique<RecordingDrive>(shared, [&](const CGenericDrive* drive) {
            std::lock_guard<std::mutex> g(m);
            users[drive].insert(std::this_thread::get_id());
        });
    };
    const uint64_t start = 1000000;
    clock.Set(start);
    ASSERT_TRUE(e.Start());
    ASSERT_TRUE(testsupport::WaitFor([&] { return Stored("/src/a.txt") == "a"; }));
    // The uploading thread saves it after the stored copy, at the time it
    // reads then: the clock moves on only once it has.
    ASSERT_TRUE(testsupport::WaitFor([&] { return store->CountCalls("GetLatestCursor") >= 1; }));
    // The walk's cache validation is due half a second after it was queued.
    clock.Set(start + 1000);
    ASSERT_TRUE(testsupport::WaitFor([&] { return Status().eSpecialAction == eSpecialActionContinuous; }));
    ASSERT_TRUE(watcher.WaitForTakes(1));
    EXPECT_EQ(store->CountCalls("GetLatestCursor"), 1) << "the first upload saves it";

    // A change is settled after its save, if one was due.
    const auto upload = [&](const std::string& name) {
        WriteLocal(Src() + "/" + name, name);
        watcher.Push({Src() + "/" + name, "", eFsChangeAdded}, e.m_hWatchEvent);
        EXPECT_TRUE(testsupport::WaitFor(
            [&] { return Stored("/src/" + name) == name && e.m_changeQueue.Count() == 0; }))
            << name;
    };
    upload("b.txt");
    clock.Set(start + 59999);
    upload("c.txt");
    EXPECT_EQ(store->CountCalls("GetLatestCursor"), 1) << "within a minute of the last save";
    clock.Set(start + 60000);
    upload("d.txt");
    EXPECT_EQ(store->CountCalls("GetLatestCursor"), 2) << "a minute after the last save";
    {
        std::lock_guard<std::mutex> g(m);
        for (const auto& [drive, threads] : users) EXPECT_EQ(threads.size(), 1u) << "a drive used by two threads";
        EXPECT_GE(users.size(), 2u);
    }
    EXPECT_TRUE(e.Stop());
}

// A processing thread that waited for room in its own queue would wait
// for itself: items made from changes pass the high mark.
TEST_F(OnlineContinuousTest, ChangesBecomeItemsThoughTheQueueIsOverItsHighMark) {
    profile.syncMode = true;
    WriteLocal(Src() + "/changed.txt", "before");
    WriteLocal(Src() + "/deleted.txt", "doomed");
    ContinuousEngine& e = StartWatching();
    ASSERT_EQ(Stored("/src/deleted.txt"), "doomed");
    {
        // Items the processing thread can never take keep the queue full.
        CCritSecLock bulk(e.m_queue.BulkLock());
        for (int i = 0; i <= CBackupQueue::kHighMark; ++i) {
            BACKUPITEM filler;
            filler.action = eActionUploadFile;
            filler.localPath = Src() + "/filler" + std::to_string(i);
            ASSERT_TRUE(e.m_queue.AddItem(filler, false));
            BACKUPITEM* taken = nullptr;
            ASSERT_TRUE(e.m_queue.GetNextItem(taken));
        }
    }
    ASSERT_GT(e.m_queue.Count(), CBackupQueue::kHighMark);

    WriteLocal(Src() + "/new.txt", "fresh");
    WriteLocal(Src() + "/changed.txt", "after");
    ASSERT_TRUE(CreateDirectoryTree(Src() + "/empty", false));
    ASSERT_EQ(::unlink((Src() + "/deleted.txt").c_str()), 0);
    for (const FilesystemChange& change : {FilesystemChange{Src() + "/new.txt", "", eFsChangeAdded},
                                           FilesystemChange{Src() + "/changed.txt", "", eFsChangeModified},
                                           FilesystemChange{Src() + "/empty", "", eFsChangeAdded},
                                           FilesystemChange{Src() + "/deleted.txt", "", eFsChangeRemoved}})
        watcher.Push(change, e.m_hWatchEvent);
    const bool arrived = testsupport::WaitFor([&] {
        return Stored("/src/new.txt") == "fresh" && Stored("/src/changed.txt") == "after" &&
               store->IsFolder(Root() + "/src/empty") && !store->Exists(Root() + "/src/deleted.txt");
    });
    // A waiting add ends when the stop closes the queue.
    EXPECT_TRUE(e.Stop());
    EXPECT_TRUE(arrived) << "new '" << Stored("/src/new.txt") << "', changed '" << Stored("/src/changed.txt")
                         << "', folder " << store->IsFolder(Root() + "/src/empty") << ", deleted still there "
                         << store->Exists(Root() + "/src/deleted.txt");
}

TEST_F(OnlineContinuousTest, RealFileChangesReachTheDestinationThroughTheWatcherWithoutANewRun) {
    profile.syncMode = true;
    WriteLocal(Src() + "/changed.txt", "before");
    WriteLocal(Src() + "/deleted.txt", "doomed");
    ContinuousEngine& e = StartWatching(true);
    ASSERT_EQ(Stored("/src/changed.txt"), "before");

    WriteLocal(Src() + "/created.txt", "fresh");
    WriteLocal(Src() + "/changed.txt", "after, and longer");
    ASSERT_EQ(::unlink((Src() + "/deleted.txt").c_str()), 0);
    ASSERT_TRUE(CreateDirectoryTree(Src() + "/new/deeper", false));
    WriteLocal(Src() + "/new/deeper/inside.txt", "nested");
    EXPECT_TRUE(testsupport::WaitFor([&] {
        return Stored("/src/created.txt") == "fresh" && Stored("/src/changed.txt") == "after, and longer" &&
               Stored("/src/deleted.txt") == "<none>" && Stored("/src/new/deeper/inside.txt") == "nested";
    })) << "created '" << Stored("/src/created.txt") << "', changed '" << Stored("/src/changed.txt")
        << "', deleted '" << Stored("/src/deleted.txt") << "', nested '" << Stored("/src/new/deeper/inside.txt")
        << "'";
    EXPECT_EQ(e.Walks(), (std::vector<Walk>{{"<all>", false}}));
    EXPECT_EQ(Status().iFilesErrors, 0);

    EXPECT_TRUE(e.Stop());
    EXPECT_EQ(e.loopResult, 1);
}

// A change that keeps the file's size is a change all the same: its time
// tells, on Dropbox as on the other services, and a time within the
// second of the stored copy's cannot tell it is none.
TEST_F(OnlineContinuousTest, AChangeThatKeepsTheSizeIsUploaded) {
    const struct {
        const char* what;
        int64_t seconds;
        long nanoseconds;
    } saves[] = {{"a minute on", 60, 0}, {"within the same second", 0, 600000000}};
    for (const int32_t media : {eMediaDropbox, eMediaGoogleDrive, eMediaOneDrive}) {
        for (const auto& save : saves) {
            SCOPED_TRACE(std::to_string(media) + ", " + save.what);
            profile.media = media;
            const std::string name = "/a" + std::to_string(media) + "-" + std::to_string(save.seconds) + ".txt";
            const std::string path = Src() + name;
            const auto saveAt = [&](const std::string& bytes, int64_t seconds, long nanoseconds) {
                WriteLocal(path, bytes);
                const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
                ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
            };
            const int64_t first = 1700000000;
            saveAt("alpha", first, 100000000);
            ContinuousEngine& e = StartWatching();
            EngineEnd end{cont};
            ASSERT_EQ(Stored("/src" + name), "alpha");
            saveAt("ALPHA", first + save.seconds, save.nanoseconds);
            watcher.Push({path, "", eFsChangeModified}, e.m_hWatchEvent);
            EXPECT_TRUE(testsupport::WaitFor([&] { return Stored("/src" + name) == "ALPHA"; }))
                << Stored("/src" + name);
            EXPECT_TRUE(e.Stop());
            cont.reset();
        }
    }
}
