/*
 * Drives the engine factory, RunningBackupThread and the server's list of running engines with
 * scripted engines in place of real ones. A test fills in the fixture's script, makes an engine
 * through the factory, and hands it to a runner on its own thread or on another. The engine
 * follows the Probe that was filled from the script when it was made, and counts in it what was
 * done to it. The test reads those counts after the engine is gone, so a script change affects
 * later engines but not one that already exists. The lock folders and the engine maker are set
 * before the library is initialized and withdrawn after it is closed.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/Configuration.h"
#include "core/GlobalSettings.h"
#include "core/Utils.h"
#include "engines/devices/DeviceNotification.h"
#include "library/BackupServer.h"
#include "library/EngineFactory.h"
#include "platform/NamedMutex.h"
#include "platform/Token.h"
#include "support/CapturedCallbacks.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

using testsupport::CapturedCallbacks;

namespace {

using testsupport::WaitFor;

// What a test engine is told to do, and what happened to it. Shared with
// the test, so it outlives the engine.
struct Probe {
    // script
    bool init = true;
    bool throwInInit = false;  // as a JSON reader that meets the wrong kind does
    bool start = true;
    bool stop = true;
    std::vector<ENGINESTATUS> statuses;  // one per poll, the last repeats; empty: never ends
    int stopMs = 0;                      // a slow stop

    // record
    std::atomic<int> made{0}, destroyed{0}, inits{0}, starts{0}, stopRuns{0}, polls{0};
    // Plain fields, unlike the atomic counters above: the factory call fills them, and the tests
    // read them once that call has returned or thrown.
    EngineClass cls{};
    std::string path;
    CDeviceNotificationMgr* deviceMgr = nullptr;
    UploadThrottleMgr* throttle = nullptr;
    std::optional<platform::CUserToken> identityInInit;
};

// Follows the script in its Probe and records each call there. It overrides StopRun and leaves
// Stop to the base class, so the base's own once-only handling of a stop is what the tests
// exercise.
class TestEngine final : public CBackupEngine {
public:
    TestEngine(std::shared_ptr<Probe> probe, EngineClass cls) : m_probe(std::move(probe)) {
        m_probe->cls = cls;
        ++m_probe->made;
    }
    ~TestEngine() override { ++m_probe->destroyed; }

    bool Init(const std::string& path, CDeviceNotificationMgr* mgr) override {
        CBackupEngine::Init(path, mgr);
        ++m_probe->inits;
        m_probe->path = path;
        m_probe->deviceMgr = mgr;
        // Recorded before the scripted throw, so a test can tell which identity was borrowed even
        // when Init does not return.
        m_probe->identityInInit = platform::CurrentImpersonation();
        if (m_probe->throwInInit) throw std::runtime_error("json mValueType==ObjectVal required");
        // A restore gets no profile. The runner takes its mutex by profile, so this is what lets a
        // restore run beside a backup of the same name.
        if (!(m_dwFlags & eEngineFlagRestore)) {
            m_pBackupProfile = std::make_unique<BACKUPPROFILE>();
            const std::string name = GetFileNameFromPath(path);
            // Drops the five characters of ".json": "p1.json" gives the profile id "p1". The path
            // must therefore end in that suffix.
            m_pBackupProfile->uniqueId = name.substr(0, name.size() - 5);
        }
        return m_probe->init;
    }
    bool Start() override {
        ++m_probe->starts;
        return m_probe->start;
    }
    bool GetStatus(ENGINESTATUS& status) override {
        // The count before this poll is the index into the script.
        const int n = m_probe->polls++;
        const auto& s = m_probe->statuses;
        // The index stops at the last entry: with two statuses, polls 0, 1, 2 and 3 read entries
        // 0, 1, 1 and 1. With no statuses the caller's status is left as it came, so nothing here
        // ends the run.
        if (!s.empty()) status = s[std::min<size_t>(static_cast<size_t>(n), s.size() - 1)];
        return true;
    }
    void SetUploadThrottleMgr(UploadThrottleMgr* mgr) override { m_probe->throttle = mgr; }

protected:
    bool StopRun() override {
        // Counted before the sleep, so a test that sees stopRuns at 1 knows that a slow stop has
        // begun, not that it has finished.
        ++m_probe->stopRuns;
        if (m_probe->stopMs) std::this_thread::sleep_for(std::chrono::milliseconds(m_probe->stopMs));
        return m_probe->stop;
    }

private:
    std::shared_ptr<Probe> m_probe;
};

ENGINESTATUS Status(int lastError, int progress) {
    ENGINESTATUS s;
    s.iLastError = lastError;
    s.iProgress = progress;
    return s;
}

// An initialized library whose factory makes test engines: each gets a
// probe with the script in force when it is made.
class EngineServer : public ::testing::Test {
protected:
    // The folders and the maker must be in place before Init, so that the library starts with the
    // test's own root and locks rather than those of the machine.
    void SetUp() override {
        setenv("QUILLMERE_FOLDER_ROOT", root.path().c_str(), 1);
        std::filesystem::create_directories(root / "locks-global");
        std::filesystem::create_directories(root / "locks-local");
        platform::SetNamedMutexFoldersForTesting(root / "locks-global", root / "locks-local");
        // The maker copies the script field by field into a new Probe, because the atomic counters
        // make Probe itself impossible to copy. It keeps a shared pointer in m_made, which is how
        // a test can still see "destroyed" after the engine has been deleted.
        SetEngineMakerForTesting([this](EngineClass cls) -> std::unique_ptr<CBackupEngine> {
            std::lock_guard<std::mutex> g(m_lock);
            auto probe = std::make_shared<Probe>();
            probe->init = script.init;
            probe->throwInInit = script.throwInInit;
            probe->start = script.start;
            probe->stop = script.stop;
            probe->statuses = script.statuses;
            probe->stopMs = script.stopMs;
            m_made.push_back(probe);
            return std::make_unique<TestEngine>(probe, cls);
        });
        Init();
    }
    // The library is closed first, while the maker and the lock folders it may still use are in
    // place. The maker captures this fixture, so it has to be withdrawn before the fixture is
    // destroyed.
    void TearDown() override {
        UninitializeLibrary();
        SetEngineMakerForTesting({});
        platform::SetNamedMutexFoldersForTesting("", "");
        ResetConfigurationForTesting();
        unsetenv("QUILLMERE_FOLDER_ROOT");
    }
    // The two null arguments leave the host callbacks out; a test that needs the backup callback
    // closes the library and initializes it again itself.
    void Init(const char16_t* config = u"{}") {
        ASSERT_EQ(InitializeLibrary(config, &CapturedCallbacks::OnLog, nullptr, nullptr, &cap), 0);
        server = GetBackupServer();
        ASSERT_NE(server, nullptr);
    }

    // The probes of the engines made so far, in order.
    size_t MadeCount() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_made.size();
    }
    // The probe of the newest engine, or null if none was made. Call it right after Make, since a
    // later Make moves it on.
    std::shared_ptr<Probe> LastProbe() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_made.empty() ? nullptr : m_made.back();
    }

    // Goes through the real factory and drops its bool result: a null return is how callers see
    // that no engine was handed out. The default user is the test process itself, which is sure to
    // be alive.
    std::unique_ptr<CBackupEngine> Make(const std::string& id, uint32_t flags = eEngineFlagLocal | eEngineFlagManual,
                                        pid_t user = ::getpid()) {
        std::unique_ptr<CBackupEngine> engine;
        CreateBackupEngine(engine, root / (id + ".json"), flags, user, "4F64A3A7", "alice", {"/tmp"});
        return engine;
    }

    // Takes the server's own lock, because runner threads change the list while a test looks at
    // it.
    size_t Running() {
        CCritSecLock lock(server->m_csEngines);
        return server->m_vecRunningEngines.size();
    }

    // The settings for engines still to be made. Statuses are empty by default, so an engine made
    // with an untouched script runs until something stops it.
    struct Script {
        bool init = true, throwInInit = false, start = true, stop = true;
        std::vector<ENGINESTATUS> statuses;
        int stopMs = 0;
    } script;

    testsupport::TempDir root;
    CapturedCallbacks cap;
    CBackupServer* server = nullptr;

private:
    // Guards m_made, which the maker appends to on whichever thread calls the factory.
    std::mutex m_lock;
    std::vector<std::shared_ptr<Probe>> m_made;
};

}  // namespace

// Rows with both 0x002 and 0x010 expect the online engine, so online wins over local. Rows with
// neither expect no engine at all, whatever other flags they carry.
TEST_F(EngineServer, FactoryChoosesEngineByFlagsAndHandsItTheRun) {
    struct Case {
        uint32_t flags;
        std::optional<EngineClass> cls;
    } cases[] = {
        {0x011, EngineClass::RestoreLocal},
        {0x003, EngineClass::RestoreOnline},
        {0x013, EngineClass::RestoreOnline},
        {0x002 | 0x080, EngineClass::BackupOnline},
        {0x012 | 0x100, EngineClass::BackupOnline},
        {0x010 | 0x080, EngineClass::BackupLocal},
        {0x001, std::nullopt},
        {0x080, std::nullopt},
        {0x000, std::nullopt},
    };
    // Without this check the throttle comparison below would also hold for an online backup if
    // both pointers were null.
    ASSERT_NE(server->m_pUploadThrottleMgr, nullptr);
    for (const auto& c : cases) {
        const size_t before = MadeCount();
        std::unique_ptr<CBackupEngine> engine;
        const std::string path = root / "p7.json";
        const bool made = CreateBackupEngine(engine, path, c.flags, ::getpid(), "4F64A3A7", "alice", {"/tmp", "/x"});
        ASSERT_EQ(made, c.cls.has_value()) << c.flags;
        if (!made) {
            EXPECT_EQ(engine, nullptr);
            // A refused combination must be turned down before the maker is called, not made and
            // then thrown away.
            EXPECT_EQ(MadeCount(), before);
            continue;
        }
        ASSERT_NE(engine, nullptr);
        const auto probe = LastProbe();
        EXPECT_EQ(probe->cls, *c.cls) << c.flags;
        EXPECT_EQ(probe->path, path);
        EXPECT_EQ(probe->deviceMgr, &GetDeviceNotificationMgr());
        EXPECT_EQ(engine->m_pServer, static_cast<IBackupServer*>(server));
        EXPECT_EQ(engine->m_dwUserPid, ::getpid());
        EXPECT_EQ(engine->m_dwFlags, c.flags);
        EXPECT_EQ(engine->m_strUserId, "4F64A3A7");
        EXPECT_EQ(engine->m_strUserName, "alice");
        // Exclusions matter to a backup alone: a restore is given the same two paths but must end
        // up with an empty list.
        const bool restore = c.flags & eEngineFlagRestore;
        const std::vector<std::string> exclusions =
            restore ? std::vector<std::string>{} : std::vector<std::string>{"/tmp", "/x"};
        EXPECT_EQ(engine->m_vecExclusions, exclusions);
        EXPECT_EQ(probe->throttle, *c.cls == EngineClass::BackupOnline ? server->m_pUploadThrottleMgr.get() : nullptr);
        // The factory leaves no reference behind, so the caller's unique_ptr is the sole owner and
        // the reset below destroys the engine.
        EXPECT_EQ(engine->RefCount(), 0);
        engine.reset();
        EXPECT_EQ(probe->destroyed, 1);
    }
}

TEST_F(EngineServer, FactoryDestroysEngineItCannotInitialize) {
    // Init refuses.
    script.init = false;
    EXPECT_EQ(Make("p1"), nullptr);
    auto probe = LastProbe();
    EXPECT_EQ(probe->inits, 1);
    EXPECT_EQ(probe->destroyed, 1);

    // The user's process is gone: no identity to borrow, Init never runs.
    script.init = true;
    // The child has to be waited for as well as ended: until then it remains as a zombie and its
    // process id still exists.
    const pid_t gone = testsupport::RunInChild([] { return 0; });
    ASSERT_EQ(testsupport::WaitForChild(gone), 0);
    cap.TakeLogs();
    EXPECT_EQ(Make("p1", eEngineFlagLocal, gone), nullptr);
    probe = LastProbe();
    EXPECT_EQ(probe->inits, 0);
    EXPECT_EQ(probe->destroyed, 1);
    EXPECT_TRUE(cap.HasLog(u"Failed impersonating PID, err=1168", 1));
}

// The child stands in for a user's process under another uid. It has to stay alive until both
// factory calls are done, because the factory borrows the identity from its process id.
TEST_F(EngineServer, FactoryInitializesUnderTheUserAndReturnsAsTheLibrary) {
    if (::geteuid() != 0) GTEST_SKIP() << "borrowing another user's identity needs root";
    testsupport::Signal ready, done;
    const pid_t user = testsupport::RunInChild([&] {
        // The group goes first: once the uid is no longer root, the process may not change its
        // group ids.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 1;
        ready.Send();
        done.Receive();
        return 0;
    });
    ASSERT_EQ(ready.Receive(), '!');
    auto engine = Make("p1", eEngineFlagLocal, user);
    const auto probe = LastProbe();
    // An Init that throws leaves the factory as the library too.
    script.throwInInit = true;
    EXPECT_THROW(Make("p2", eEngineFlagLocal, user), std::runtime_error);
    const auto throwing = LastProbe();
    // The identity is saved and then dropped before any ASSERT can leave the test, so a failure
    // here does not make later tests run as uid 65534. The child is released and waited for at
    // this point for the same reason.
    const auto identityAfterThrow = platform::CurrentImpersonation();
    platform::RevertToSelf();
    done.Send();
    EXPECT_EQ(testsupport::WaitForChild(user), 0);
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(probe->identityInInit.has_value());
    EXPECT_EQ(probe->identityInInit->uid, 65534u);
    EXPECT_FALSE(platform::CurrentImpersonation().has_value());
    EXPECT_TRUE(cap.HasLog(u"Impersonating PID " + UTF8ToUnicode(std::to_string(user)) + u" ", 3));
    ASSERT_TRUE(throwing->identityInInit.has_value());
    EXPECT_EQ(throwing->identityInInit->uid, 65534u);
    EXPECT_EQ(throwing->destroyed, 1);
    // The message is evaluated only when the check fails, which is when the optional holds a value
    // to read.
    EXPECT_FALSE(identityAfterThrow.has_value()) << "left with fsuid " << identityAfterThrow->uid;
}

// Four ways for a run to end, all with the same result: the runner returns 1, the engine is
// stopped once and destroyed once, and the list is empty again.
TEST_F(EngineServer, RunnerStopsOnErrorProgressStopEventOrAStopBegunElsewhere) {
    enum class End { kByStatus, kStopEvent, kStoppedElsewhere };
    struct Case {
        const char* name;
        std::vector<ENGINESTATUS> statuses;
        End end;
        int polls;  // polls before the runner gave up
    } cases[] = {
        {"error", {Status(0, 10), Status(103, 40)}, End::kByStatus, 2},
        {"progress 100", {Status(0, 99), Status(0, 100)}, End::kByStatus, 2},
        {"stop event", {}, End::kStopEvent, -1},
        // Stopped by another thread (the disabled performance model) while
        // its status stays "no error, below 100", as a restore's does.
        {"stopped elsewhere", {Status(0, 50)}, End::kStoppedElsewhere, -1},
    };
    for (const auto& c : cases) {
        // Set before Make, which copies it into the engine's probe.
        script.statuses = c.statuses;
        auto engine = Make(std::string("run-") + c.name);
        ASSERT_NE(engine, nullptr);
        const auto probe = LastProbe();
        int result = -1;
        std::thread runner([&] { result = RunningBackupThread(std::move(engine)); });
        if (c.end != End::kByStatus) {
            // Two polls show that the runner went on after a status that ends nothing, so the end
            // that follows is due to the stop.
            const bool polled = WaitFor([&] { return probe->polls >= 2; });
            EXPECT_TRUE(polled) << c.name;
            EXPECT_EQ(Running(), 1u) << c.name;  // in the list while it runs
            // If polling was never seen, the event is set here too, so that the join below returns
            // and the failure is reported instead of a hang.
            if (c.end == End::kStopEvent || !polled) {
                server->StopEvent()->Set();
            } else {
                CBackupEngine* listed = nullptr;
                {
                    CCritSecLock lock(server->m_csEngines);
                    listed = server->m_vecRunningEngines.front();
                }
                EXPECT_TRUE(listed->Stop());
                // Without the stop event the runner must end by itself; the
                // event only keeps a failing test from hanging.
                EXPECT_TRUE(WaitFor([&] { return probe->destroyed == 1; })) << "the runner polls a stopped engine";
                server->StopEvent()->Set();
            }
        }
        // The result is a plain int written by the runner, so it may be read only after the join.
        runner.join();
        EXPECT_EQ(result, 1) << c.name;
        EXPECT_EQ(probe->starts, 1) << c.name;
        // For the engine stopped elsewhere this also shows that the runner did not repeat the work
        // of the stop it found.
        EXPECT_EQ(probe->stopRuns, 1) << c.name;
        EXPECT_EQ(probe->destroyed, 1) << c.name;
        if (c.polls > 0) {
            EXPECT_EQ(probe->polls, c.polls) << c.name;
        }
        EXPECT_EQ(Running(), 0u) << c.name;
        // Left set, the event would end the next row's run before its own cause could.
        server->StopEvent()->Reset();
    }
}

TEST_F(EngineServer, ARunWhoseMutexCannotBeMadeSaysSo) {
    // The start has already answered 0 when the runner finds it cannot make
    // the profile's running-backup mutex: the log says why nothing runs.
    testsupport::WriteFile(root / "not-a-folder", "");
    // An ordinary file stands where the local lock folder should be, so no mutex can be created
    // below it.
    platform::SetNamedMutexFoldersForTesting(root / "locks-global", root / "not-a-folder");
    // Should the run start after all, it would end at its first poll and the test would fail
    // instead of hanging.
    script.statuses = {Status(0, 100)};
    auto engine = Make("p1");
    const auto probe = LastProbe();
    // Drops what initialization and the factory logged, so that the count below covers the runner
    // alone.
    cap.TakeLogs();
    EXPECT_EQ(RunningBackupThread(std::move(engine)), 0);
    EXPECT_EQ(probe->starts, 0);
    EXPECT_EQ(probe->destroyed, 1);
    const auto logs = cap.TakeLogs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].text,
              u"Error [RunningBackupThread]: Cannot create the running-backup mutex of profile p1, error=20; the "
              u"backup does not run.");
    EXPECT_EQ(logs[0].level, 1);
}

TEST_F(EngineServer, EveryEngineIsReleasedOnceWhateverItsRunGives) {
    // Start fails: released at once, never stopped, never listed.
    script.start = false;
    auto engine = Make("p1");
    auto probe = LastProbe();
    EXPECT_EQ(RunningBackupThread(std::move(engine)), 0);
    EXPECT_EQ(probe->starts, 1);
    EXPECT_EQ(probe->stopRuns, 0);
    EXPECT_EQ(probe->destroyed, 1);
    EXPECT_EQ(Running(), 0u);

    // Stop fails: the engine stays listed and alive until the server goes.
    script.start = true;
    script.stop = false;
    script.statuses = {Status(0, 100)};
    engine = Make("p2");
    auto failing = LastProbe();
    // The return value tells of the failed stop, not of the run, which had reached 100.
    EXPECT_EQ(RunningBackupThread(std::move(engine)), 0);
    EXPECT_EQ(failing->stopRuns, 1);
    EXPECT_EQ(failing->destroyed, 0);
    EXPECT_EQ(Running(), 1u);
    // Its mutex is gone with its runner: the profile may run again.
    script.stop = true;
    engine = Make("p2");
    auto again = LastProbe();
    EXPECT_EQ(RunningBackupThread(std::move(engine)), 1);
    EXPECT_EQ(again->destroyed, 1);

    // A null engine is answered with 0 and touches nothing.
    EXPECT_EQ(RunningBackupThread(nullptr), 0);
    // Closing the server releases the engine whose stop failed. The probe of the first engine
    // stays at 1, so that one is not released a second time. TearDown closes the library again, so
    // a repeated call has to be harmless.
    UninitializeLibrary();
    EXPECT_EQ(failing->destroyed, 1);
    EXPECT_EQ(probe->destroyed, 1);
}

TEST_F(EngineServer, StopDoesItsWorkOnce) {
    // Keeps the first stop in progress long enough for the other callers to arrive during it.
    script.stopMs = 100;
    auto engine = Make("p1");
    auto probe = LastProbe();
    std::atomic<int> yes{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) callers.emplace_back([&] { yes += engine->Stop() ? 1 : 0; });
    for (auto& t : callers) t.join();
    // A fourth call, made after the stop has finished, gets the remembered answer and leaves
    // stopRuns at 1.
    EXPECT_TRUE(engine->Stop());
    EXPECT_EQ(yes, 3);  // every caller waited for the one stop
    EXPECT_EQ(probe->stopRuns, 1);
    EXPECT_TRUE(engine->m_bStop);
}

TEST_F(EngineServer, SecondStartOfAProfileEndsAtItsMutex) {
    // A first run that does not end by itself.
    ASSERT_TRUE(server->StartRunningBackupThread(Make("same")));
    const auto first = LastProbe();
    // A poll comes after the start, and the start after the mutex, so from here on the first run
    // is known to hold it.
    ASSERT_TRUE(WaitFor([&] { return first->polls >= 1; }));

    // Would end at once if it ran.
    script.statuses = {Status(0, 100)};
    auto second = Make("same");
    const auto probe = LastProbe();
    // Run on the test's own thread: it returns as soon as the mutex is refused, while the first
    // run goes on.
    EXPECT_EQ(RunningBackupThread(std::move(second)), 0);
    EXPECT_EQ(probe->starts, 0);
    EXPECT_EQ(probe->destroyed, 1);

    // Another profile and a restore (no profile, no mutex) still run.
    auto other = Make("other");
    EXPECT_EQ(RunningBackupThread(std::move(other)), 1);
    auto restore = Make("same", eEngineFlagRestore | eEngineFlagLocal);
    EXPECT_EQ(RunningBackupThread(std::move(restore)), 1);

    // The first run has no end of its own, so closing the library is what stops and releases it.
    UninitializeLibrary();
    EXPECT_EQ(first->stopRuns, 1);
    EXPECT_EQ(first->destroyed, 1);
}

TEST_F(EngineServer, ARunnerThatFindsItsProfileRunningTellsTheHost) {
    // Two starts at once: the second runner is the first to learn of it.
    UninitializeLibrary();
    ASSERT_EQ(InitializeLibrary(u"{}", &CapturedCallbacks::OnLog, &CapturedCallbacks::OnBackup, nullptr, &cap), 0);
    server = GetBackupServer();
    // Holding the mutex here plays the part of the other runner. No engine is listed, so the
    // factory still makes one and the clash shows up in the runner.
    auto held = platform::CNamedMutex::Create(RunningBackupMutexName("busy"), false);
    ASSERT_TRUE(held);
    auto engine = Make("busy");
    const auto probe = LastProbe();
    EXPECT_EQ(RunningBackupThread(std::move(engine)), 0);
    EXPECT_EQ(probe->starts, 0);
    std::vector<CapturedCallbacks::Status> notes;
    {
        std::lock_guard<std::mutex> g(cap.lock);
        // Copied under the lock, so the checks below do not hold up the callback.
        notes = cap.backups;
    }
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].type, eBackupStatusNotificationStarted);
    EXPECT_EQ(notes[1].type, eBackupStatusNotificationEnded);
    for (const auto& n : notes) {
        EXPECT_EQ(n.id, u"busy");
        EXPECT_NE(n.json.find(u"\"iLastError\":41"), std::u16string::npos);
    }
}

// The mutex must exclude across processes, which the server's list of engines cannot do because it
// knows its own process alone.
TEST_F(EngineServer, SecondStartEndsAtMutexOfAnotherProcess) {
    testsupport::Signal held, release;
    const pid_t child = testsupport::RunInChild([&] {
        auto mutex = platform::CNamedMutex::Create(RunningBackupMutexName("shared"), false);
        if (!mutex) return 1;
        held.Send();
        release.Receive();
        return 0;
    });
    // Waits until the child holds the mutex; otherwise the runner below could get it first.
    ASSERT_EQ(held.Receive(), '!');
    script.statuses = {Status(0, 100)};
    auto engine = Make("shared");
    auto probe = LastProbe();
    EXPECT_EQ(RunningBackupThread(std::move(engine)), 0);
    EXPECT_EQ(probe->starts, 0);
    EXPECT_EQ(probe->destroyed, 1);

    release.Send();
    // Waiting for the child to end, not just signalling it, makes sure its mutex is gone before
    // the second try.
    ASSERT_EQ(testsupport::WaitForChild(child), 0);
    // The other process has ended: its mutex went with it.
    engine = Make("shared");
    probe = LastProbe();
    EXPECT_EQ(RunningBackupThread(std::move(engine)), 1);
    EXPECT_EQ(probe->starts, 1);
}

// When the profile already has a listed continuous engine, the factory makes no second one: it
// sets m_bRestartRequested on the listed engine and returns null. The later steps check the two
// cases in which it must not do so.
TEST_F(EngineServer, ContinuousRunOfSameProfileIsAskedToRestart) {
    ASSERT_TRUE(server->StartRunningBackupThread(Make("cont", eEngineFlagLocal | eEngineFlagContinuous)));
    const auto running = LastProbe();
    // The factory looks in the list, so the engine has to be there before the next Make.
    ASSERT_TRUE(WaitFor([&] { return Running() == 1; }));
    CBackupEngine* listed = nullptr;
    {
        CCritSecLock lock(server->m_csEngines);
        listed = server->m_vecRunningEngines.front();
    }

    const size_t made = MadeCount();
    EXPECT_EQ(Make("cont"), nullptr);
    EXPECT_EQ(MadeCount(), made);
    EXPECT_TRUE(listed->m_bRestartRequested);

    // Another letter case is another profile.
    EXPECT_NE(Make("Cont"), nullptr);
    // A stopping engine is not asked. Its stop is slow, so it is still
    // listed while the factory looks.
    listed->m_bRestartRequested = false;
    // Set on the probe itself, because the script was copied when this engine was made and no
    // longer reaches it.
    running->stopMs = 500;
    std::thread stopper([&] { listed->Stop(); });
    // From here the stop has begun and has about 500 ms to go, the time in which the factory must
    // find the engine listed but stopping.
    EXPECT_TRUE(WaitFor([&] { return running->stopRuns == 1; }));
    EXPECT_EQ(Running(), 1u);
    EXPECT_NE(Make("cont"), nullptr);
    EXPECT_FALSE(listed->m_bRestartRequested);
    // The stopper uses the engine through a raw pointer, so it must be finished before closing the
    // library destroys the engine.
    stopper.join();

    UninitializeLibrary();
    EXPECT_EQ(running->destroyed, 1);
}

TEST_F(EngineServer, UninitializeReturnsAfterRunnerStoppedItsEngine) {
    script.stopMs = 200;  // a slow stop: Uninitialize must wait for it
    ASSERT_TRUE(server->StartRunningBackupThread(Make("long")));
    const auto probe = LastProbe();
    ASSERT_TRUE(WaitFor([&] { return probe->polls >= 1; }));
    // The checks that follow do not wait: the stop and the release must both be done when this
    // call returns.
    UninitializeLibrary();
    EXPECT_EQ(GetBackupServer(), nullptr);
    EXPECT_EQ(probe->stopRuns, 1);
    EXPECT_EQ(probe->destroyed, 1);
}

TEST_F(EngineServer, RemoveRunningEngineKeepsOrder) {
    std::vector<std::unique_ptr<CBackupEngine>> engines;
    for (const char* id : {"a", "b", "c"}) engines.push_back(Make(id));
    CBackupEngine *a = engines[0].get(), *b = engines[1].get(), *c = engines[2].get();
    // Adding b twice gives a, b, c, b. One removal takes the first b and leaves a, c, b, which
    // tells it apart from removing the last b or both of them.
    for (CBackupEngine* e : {a, b, c, b}) server->AddRunningEngine(e);
    server->RemoveRunningEngine(b);
    // Neither null nor an engine that was not added may change the list.
    server->RemoveRunningEngine(nullptr);
    auto unknown = Make("d");
    server->RemoveRunningEngine(unknown.get());
    CCritSecLock lock(server->m_csEngines);
    EXPECT_EQ(server->m_vecRunningEngines, (std::vector<CBackupEngine*>{a, c, b}));
    // These engines belong to the local vector. Left in the list, they would be released again
    // when TearDown closes the server.
    server->m_vecRunningEngines.clear();
}
