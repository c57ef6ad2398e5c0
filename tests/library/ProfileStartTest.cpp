// StartBackupProfile and SetPerformanceModel with test engines made by the
// real factory and run by the real runner thread, and an injected clock.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Backup.h"
#include "core/Configuration.h"
#include "core/Utils.h"
#include "library/BackupServer.h"
#include "library/EngineFactory.h"
#include "library/DestinationExports.h"
#include "library/ProfileExports.h"
#include "platform/NamedMutex.h"
#include "platform/Text.h"
#include "platform/Token.h"
#include "records/Identity.h"
#include "records/ProfileStore.h"
#include "records/RestoreProfile.h"
#include "support/CapturedCallbacks.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

using testsupport::CapturedCallbacks;

namespace {

using testsupport::WaitFor;

constexpr double kMinute = 1.0 / 1440.0;
constexpr double kNow = 45000.5;

// What happened to one test engine; outlives it.
struct Probe {
    std::atomic<int> starts{0}, stopRuns{0}, destroyed{0};
    std::atomic<bool> finish{false};  // the engine reports progress 100
    std::atomic<int> stopMs{0};       // a slow stop
    EngineClass cls{};
    uint32_t flags = 0;
    std::string path, userId, userName;
    pid_t userPid = 0;
    std::vector<std::string> exclusions;
    std::optional<platform::CUserToken> identityInInit;
    CBackupEngine* engine = nullptr;
};

class TestEngine final : public CBackupEngine {
public:
    TestEngine(std::shared_ptr<Probe> probe, EngineClass cls, bool continuous, bool throwInInit)
        : m_probe(std::move(probe)), m_continuous(continuous), m_throwInInit(throwInInit) {
        m_probe->cls = cls;
        m_probe->engine = this;
    }
    ~TestEngine() override { ++m_probe->destroyed; }

    bool Init(const std::string& path, CDeviceNotificationMgr* mgr) override {
        CBackupEngine::Init(path, mgr);
        if (m_continuous) m_dwFlags |= eEngineFlagContinuous;
        m_probe->flags = m_dwFlags;
        m_probe->path = path;
        m_probe->userPid = m_dwUserPid;
        m_probe->userId = m_strUserId;
        m_probe->userName = m_strUserName;
        m_probe->exclusions = m_vecExclusions;
        m_probe->identityInInit = platform::CurrentImpersonation();
        if (m_throwInInit) throw std::runtime_error("json mValueType==ObjectVal required");
        m_pBackupProfile = std::make_unique<BACKUPPROFILE>();
        BACKUPPROFILE::Load(path, m_pBackupProfile.get(), true);
        return true;
    }
    bool Start() override {
        ++m_probe->starts;
        return true;
    }
    bool GetStatus(ENGINESTATUS& status) override {
        status.iProgress = m_probe->finish ? 100 : 50;
        return true;
    }

protected:
    bool StopRun() override {
        ++m_probe->stopRuns;
        if (const int ms = m_probe->stopMs) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return true;
    }

private:
    std::shared_ptr<Probe> m_probe;
    bool m_continuous;
    bool m_throwInInit;
};

class ProfileStart : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QUILLMERE_FOLDER_ROOT", root.path().c_str(), 1);
        std::filesystem::create_directories(root / "locks-global");
        std::filesystem::create_directories(root / "locks-local");
        platform::SetNamedMutexFoldersForTesting(root / "locks-global", root / "locks-local");
        // A session of this test's user is the desktop session.
        const passwd* me = ::getpwuid(::geteuid());
        ASSERT_NE(me, nullptr);
        ASSERT_GT(desktop.pid(), 0);
        testsupport::WriteFile(root / "utmp", desktop.LoginRecord(me->pw_name));
        setenv("QUILLMERE_UTMP", (root / "utmp").c_str(), 1);
        SetExportClockForTesting([] { return kNow; });
        SetEngineMakerForTesting([this](EngineClass cls) -> std::unique_ptr<CBackupEngine> {
            std::lock_guard<std::mutex> g(m_lock);
            auto probe = std::make_shared<Probe>();
            m_probes.push_back(probe);
            return std::make_unique<TestEngine>(probe, cls, continuous, throwInInit);
        });
        ASSERT_EQ(InitializeLibrary(u"{}", &CapturedCallbacks::OnLog, nullptr, nullptr, &cap), 0);
        server = GetBackupServer();
    }
    void TearDown() override {
        for (auto& p : Probes()) p->finish = true;
        UninitializeLibrary();
        SetEngineMakerForTesting({});
        SetExportClockForTesting({});
        platform::SetNamedMutexFoldersForTesting("", "");
        ResetConfigurationForTesting();
        unsetenv("QUILLMERE_UTMP");
        unsetenv("QUILLMERE_FOLDER_ROOT");
    }

    void SaveProfile(const std::string& id, int media, int lastMedia, int scheduleType, double nextBackup = 0) {
        BACKUPPROFILE p;
        p.uniqueId = id;
        p.name = id;
        p.userSid = UserSidText(::geteuid());
        p.media = media;
        p.lastMedia = lastMedia;
        p.scheduleType = scheduleType;
        p.nextBackup = nextBackup;
        ASSERT_EQ(BACKUPPROFILE::Save(id, &p, false), 0);
    }
    int Start(const std::string& id) {
        const std::u16string wide = platform::Utf8ToUtf16Lenient(id);
        return StartBackupProfileImpl(wide.c_str());
    }
    std::vector<std::shared_ptr<Probe>> Probes() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_probes;
    }
    size_t Running() {
        CCritSecLock lock(server->m_csEngines);
        return server->m_vecRunningEngines.size();
    }

    testsupport::TempDir root;
    testsupport::SessionProcess desktop;
    CapturedCallbacks cap;
    CBackupServer* server = nullptr;
    bool continuous = false;
    bool throwInInit = false;

private:
    std::mutex m_lock;
    std::vector<std::shared_ptr<Probe>> m_probes;
};

}  // namespace

TEST_F(ProfileStart, StartRunsTheEngineTheFlagsChoose) {
    struct Case {
        int media, lastMedia, schedule;
        EngineClass cls;
        uint32_t flags;
    } cases[] = {
        {3, 0, 0, EngineClass::BackupLocal, eEngineFlagLocal | eEngineFlagManual},
        {4, 3, 2, EngineClass::BackupLocal, eEngineFlagLocal | eEngineFlagScheduled},
        {4, 5, 0, EngineClass::BackupOnline, eEngineFlagOnline | eEngineFlagManual},
        {5, 3, -1, EngineClass::BackupOnline, eEngineFlagOnline},
        // Schedule type 1 is a continuous run; 3 means nothing to the start.
        {7, 0, 1, EngineClass::BackupOnline, eEngineFlagOnline | eEngineFlagContinuous},
        {3, 0, 1, EngineClass::BackupLocal, eEngineFlagLocal | eEngineFlagContinuous},
        {3, 0, 3, EngineClass::BackupLocal, eEngineFlagLocal},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "p" + std::to_string(n++);
        SCOPED_TRACE(id);
        SaveProfile(id, c.media, c.lastMedia, c.schedule);
        ASSERT_EQ(Start(id), 0);
        EXPECT_FALSE(platform::CurrentImpersonation());  // reverted before the export returned
        ASSERT_EQ(Probes().size(), static_cast<size_t>(n));
        const auto probe = Probes().back();
        EXPECT_EQ(probe->cls, c.cls);
        EXPECT_EQ(probe->flags, c.flags);
        EXPECT_EQ(probe->path, root / ("data/Profiles/" + id + ".json"));
        EXPECT_EQ(probe->userPid > 0, true);
        EXPECT_EQ(probe->userId, GetCurrentUserId());
        EXPECT_EQ(probe->userName, ::getpwuid(::geteuid())->pw_name);
        EXPECT_FALSE(probe->exclusions.empty());
        // The runner starts it, polls it and, once it reports 100, stops and
        // releases it.
        ASSERT_TRUE(WaitFor([&] { return probe->starts == 1 && Running() == 1; }));
        probe->finish = true;
        ASSERT_TRUE(WaitFor([&] { return probe->destroyed == 1; }));
        EXPECT_EQ(probe->stopRuns, 1);
        EXPECT_EQ(Running(), 0u);
    }
}

TEST_F(ProfileStart, ScheduledProfileStartsOnceItsTimeHasCome) {
    const struct {
        double next;
        int want;
    } cases[] = {
        {kNow + kMinute, 24},
        {kNow + 1.0 / 86400.0, 24},
        {kNow, 0},  // not in the future any more
        {kNow - kMinute, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "s" + std::to_string(n++);
        SaveProfile(id, 3, 0, 2, c.next);
        cap.TakeLogs();
        EXPECT_EQ(Start(id), c.want) << id;
        if (c.want == 24) {
            EXPECT_TRUE(cap.HasLog(u"Info [StartBackupProfile]: The scheduled backup " +
                                       platform::Utf8ToUtf16Lenient(id) + u" not needed to run",
                                   3));
        }
    }
    EXPECT_EQ(Probes().size(), 2u);
}

TEST_F(ProfileStart, ContinuousRunIsToldToStartOverAndTheStartAnswers25) {
    continuous = true;
    SaveProfile("c1", 3, 0, 0);
    ASSERT_EQ(Start("c1"), 0);
    const auto probe = Probes().back();
    ASSERT_TRUE(WaitFor([&] { return Running() == 1; }));
    cap.TakeLogs();
    EXPECT_EQ(Start("c1"), 25);
    EXPECT_TRUE(cap.HasLog(u"Error [StartBackupProfile]: Failed to init engine", 1));
    EXPECT_TRUE(probe->engine->m_bRestartRequested);
    EXPECT_EQ(Probes().size(), 1u);
}

TEST_F(ProfileStart, ASecondStartOfARunningProfileIsAnsweredWith41) {
    SaveProfile("r1", 3, 0, 0);
    ASSERT_EQ(Start("r1"), 0);
    const auto probe = Probes().back();
    ASSERT_TRUE(WaitFor([&] { return probe->starts == 1 && Running() == 1; }));
    cap.TakeLogs();
    EXPECT_EQ(Start("r1"), eSdkBackupRunning);
    EXPECT_TRUE(cap.HasLog(u"Warning [StartBackupProfile]: The backup r1 is running, StartBackupProfile not run", 2));
    EXPECT_EQ(Probes().size(), 1u) << "no engine is made for it";

    // Another process's run counts the same.
    probe->finish = true;
    ASSERT_TRUE(WaitFor([&] { return probe->destroyed == 1; }));
    testsupport::Signal held, release;
    const pid_t child = testsupport::RunInChild([&] {
        auto mutex = platform::CNamedMutex::Create(RunningBackupMutexName("r1"), false);
        if (!mutex) return 1;
        held.Send();
        release.Receive();
        return 0;
    });
    ASSERT_EQ(held.Receive(), '!');
    EXPECT_EQ(Start("r1"), eSdkBackupRunning);
    release.Send();
    ASSERT_EQ(testsupport::WaitForChild(child), 0);
    // Once it has ended the profile starts again.
    EXPECT_EQ(Start("r1"), 0);
    EXPECT_EQ(Probes().size(), 2u);
}

TEST_F(ProfileStart, PerformanceModelReachesRunningEngines) {
    SaveProfile("a", 3, 0, 0);
    SaveProfile("b", 5, 0, 2, kNow - 1);
    ASSERT_EQ(Start("a"), 0);
    ASSERT_EQ(Start("b"), 0);
    ASSERT_TRUE(WaitFor([&] { return Running() == 2; }));
    const auto probes = Probes();

    EXPECT_EQ(SetPerformanceModelImpl(1), 0);
    for (const auto& p : probes) EXPECT_TRUE(p->engine->m_perfModel.m_bLowPerformance);
    EXPECT_EQ(SetPerformanceModelImpl(0), 0);
    for (const auto& p : probes) EXPECT_FALSE(p->engine->m_perfModel.m_bLowPerformance);
    EXPECT_EQ(server->m_nPerformanceModel, 0);

    // Disabled: every running engine is stopped. Their status still says
    // "no error, below 100", yet their runners end and release them, and
    // give the profiles' running mutexes back.
    EXPECT_EQ(SetPerformanceModelImpl(2), 0);
    for (const auto& p : probes) EXPECT_EQ(p->stopRuns, 1);
    for (const auto& p : probes) EXPECT_TRUE(WaitFor([&] { return p->destroyed == 1; }));
    EXPECT_EQ(Running(), 0u);
    EXPECT_EQ(Start("a"), 23);

    // Back to normal, the profile runs again.
    EXPECT_EQ(SetPerformanceModelImpl(0), 0);
    ASSERT_EQ(Start("a"), 0);
    const auto again = Probes().back();
    EXPECT_TRUE(WaitFor([&] { return again->starts == 1 && Running() == 1; }));
    for (const auto& p : probes) EXPECT_EQ(p->stopRuns, 1);
}

TEST_F(ProfileStart, AnEngineTheModelStopsIsFreedWhenItsLastReferenceGoes) {
    // The model's stop and the runner's own stop meet; whichever drops the
    // last reference frees the engine, none is kept until Uninitialize.
    enum class First { kModel, kRunner };
    for (const First first : {First::kModel, First::kRunner}) {
        const std::string id = first == First::kModel ? "model-first" : "runner-first";
        SCOPED_TRACE(id);
        SaveProfile(id, 3, 0, 0);
        ASSERT_EQ(Start(id), 0);
        const auto p = Probes().back();
        ASSERT_TRUE(WaitFor([&] { return Running() == 1; }));
        p->stopMs = 600;
        if (first == First::kModel) {
            // The model stops it (slowly); meanwhile the runner sees the stop
            // and waits for it.
            std::thread host([] { SetPerformanceModelImpl(2); });
            EXPECT_TRUE(WaitFor([&] { return p->stopRuns == 1; }));
            host.join();
        } else {
            // The runner stops it (slowly); the model meets it still listed.
            p->finish = true;
            EXPECT_TRUE(WaitFor([&] { return p->stopRuns == 1; }));
            EXPECT_EQ(Running(), 1u);
            EXPECT_EQ(SetPerformanceModelImpl(2), 0);
        }
        EXPECT_TRUE(WaitFor([&] { return Running() == 0 && p->destroyed == 1; })) << "kept until Uninitialize";
        EXPECT_EQ(p->stopRuns, 1);
        EXPECT_EQ(SetPerformanceModelImpl(0), 0);
    }
}

TEST_F(ProfileStart, AThrowingEngineLeavesTheHostThreadUnderItsOwnIdentity) {
    if (::geteuid() != 0) GTEST_SKIP() << "borrowing another user's identity needs root";
    if (!::getpwuid(65534)) GTEST_SKIP() << "no user 65534";
    testsupport::SessionProcess nobodySession(65534, 65534);
    ASSERT_GT(nobodySession.pid(), 0);
    testsupport::WriteFile(root / "utmp", nobodySession.LoginRecord(::getpwuid(65534)->pw_name));
    BACKUPPROFILE p;
    p.uniqueId = "t";
    p.name = "t";
    p.userSid = UserSidText(65534);
    p.media = 3;
    ASSERT_EQ(BACKUPPROFILE::Save("t", &p, false), 0);

    // The engine's Init throws while the thread works as the user; the
    // export answers 27 and the host's thread is its own again.
    throwInInit = true;
    const int rc = StartBackupProfile(u"t");
    const auto identity = platform::CurrentImpersonation();
    platform::RevertToSelf();
    EXPECT_EQ(rc, eSdkOutOfMemory);
    ASSERT_EQ(Probes().size(), 1u);
    ASSERT_TRUE(Probes().back()->identityInInit.has_value());
    EXPECT_EQ(Probes().back()->identityInInit->uid, 65534u);
    EXPECT_EQ(Probes().back()->destroyed, 1);
    EXPECT_FALSE(identity.has_value()) << "the host's thread was left with fsuid " << identity->uid;
}

TEST_F(ProfileStart, ALongIdThatStartsReallyRuns) {
    // Accepted ids whose running-backup mutex name is long once encoded.
    const std::string ids[] = {
        std::string(140, 'a'),
        "Сохранение документов Анны",  // its mutex name, %-encoded, is over 200 characters
        "My photos (weekly) to the USB disk, kept for 30 days + more",
        std::string(kMaxProfileIdBytes, 'z'),
    };
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        SaveProfile(id, 3, 0, 0);
        cap.TakeLogs();
        ASSERT_EQ(Start(id), 0);
        const auto p = Probes().back();
        WaitFor([&] { return (p->starts == 1 && Running() == 1) || p->destroyed == 1; });
        EXPECT_EQ(p->starts, 1) << "the start answered 0 but nothing ran";
        p->finish = true;
        EXPECT_TRUE(WaitFor([&] { return p->destroyed == 1; }));
        for (const auto& l : cap.TakeLogs()) EXPECT_NE(l.level, 1) << UnicodeToUTF8(l.text);
    }
}

TEST_F(ProfileStart, ChangingAProfileKeepsItsRunHistory) {
    // An "ask every time" profile last run to a local folder, with the
    // history a run leaves.
    BACKUPPROFILE p;
    p.uniqueId = "h";
    p.name = "Photos";
    p.userSid = UserSidText(::geteuid());
    p.media = eMediaAskEveryTime;
    p.sourceItems = {"/data"};
    p.lastMedia = eMediaLocal;
    p.lastBackup = 45000.25;
    p.lastCompleted = 45000.5;
    p.lastSize = 4096;
    p.lastFilesCount = 3;
    p.completedItems = {"/data"};
    p.lastKnownIds = {{"/data", {1, 2}}};
    p.lastOnlinePath = "/Backups/Photos";
    p.dropboxCursor = "cursor";
    ASSERT_EQ(BACKUPPROFILE::Save("h", &p, false), 0);
    std::u16string before;
    SerializeStatus(p, before);

    // The host renames it: the configuration changes, the status stays.
    BACKUPPROFILE changed = p;
    changed.name = "Pictures";
    std::u16string json;
    SerializeConfiguration(changed, json);
    cap.TakeLogs();
    ASSERT_EQ(ChangeBackupProfile(u"h", json.c_str()), 0);
    // Info lines may come from the device monitor when another program
    // mounts a disk meanwhile; the change itself warns of nothing.
    for (const auto& l : cap.TakeLogs()) EXPECT_GT(l.level, 2) << UnicodeToUTF8(l.text);
    BACKUPPROFILE after;
    ASSERT_EQ(BACKUPPROFILE::Load("h", &after, false), 0);
    EXPECT_EQ(after.name, "Pictures");
    std::u16string kept;
    SerializeStatus(after, kept);
    before.replace(before.find(u"\"name\":\"Photos\""), 15, u"\"name\":\"Pictures\"");
    EXPECT_EQ(UnicodeToUTF8(kept), UnicodeToUTF8(before));
    // So its next start still goes to the local folder.
    ASSERT_EQ(Start("h"), 0);
    EXPECT_EQ(Probes().back()->cls, EngineClass::BackupLocal);

    // A stored profile that does not load (its status is gone) is replaced
    // by the new one as it is.
    std::filesystem::remove(root / "data/Profiles/h_status.json");
    ASSERT_EQ(ChangeBackupProfile(u"h", json.c_str()), 0);
    ASSERT_EQ(BACKUPPROFILE::Load("h", &after, false), 0);
    EXPECT_EQ(after.lastMedia, 0);
    EXPECT_EQ(after.lastBackup, 0);
    EXPECT_TRUE(after.completedItems.empty());
}

TEST_F(ProfileStart, ExportsBorrowTheProfileUsersIdentityAndKeepTheirFilesTheLibrarys) {
    if (::geteuid() != 0) GTEST_SKIP() << "borrowing another user's identity needs root";
    const passwd* nobody = ::getpwuid(65534);
    if (!nobody) GTEST_SKIP() << "no user 65534";
    const std::string nobodyName = nobody->pw_name;
    const std::string nobodyHome = platform::HomeFolderOfUser(65534);
    // That user's session is the desktop session.
    testsupport::SessionProcess nobodySession(65534, 65534);
    const pid_t user = nobodySession.pid();
    ASSERT_GT(user, 0);
    testsupport::WriteFile(root / "utmp", nobodySession.LoginRecord(nobodyName));

    // The data folder is the library's: the borrowed user could not write it.
    const std::u16string json = platform::Utf8ToUtf16Lenient(
        "{\"id\":\"n1\",\"name\":\"n\",\"usersid\":\"" + UserSidText(65534) + "\",\"destination\":{\"media\":3}}");
    EXPECT_EQ(CreateBackupProfileImpl(u"n1", json.c_str()), 0);
    EXPECT_FALSE(platform::CurrentImpersonation());
    struct stat st {};
    ASSERT_EQ(::stat((root / "data/Profiles/n1.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    ASSERT_EQ(Start("n1"), 0);
    EXPECT_FALSE(platform::CurrentImpersonation());
    const auto probe = Probes().back();
    EXPECT_EQ(probe->userPid, user);
    EXPECT_EQ(probe->userName, nobodyName);
    EXPECT_EQ(probe->userId, ComputeUserId(UserSidText(65534)));
    ASSERT_TRUE(probe->identityInInit.has_value());
    EXPECT_EQ(probe->identityInInit->uid, 65534u);
    ASSERT_FALSE(probe->exclusions.empty());
    if (!nobodyHome.empty()) {
        EXPECT_EQ(probe->exclusions.front(), nobodyHome + "/.cache");
    }
    probe->finish = true;
    ASSERT_TRUE(WaitFor([&] { return probe->destroyed == 1; }));
}

namespace {

void WriteAttrWord(const std::string& folder, std::string_view bytes) {
    std::filesystem::create_directories(folder);
    testsupport::WriteFile(folder + "/backup.attr", bytes);
}

std::string RestoreJson(const std::string& id, int media, const std::string& location, const std::string& items,
                        const std::string& destination) {
    std::string json = "{";
    if (!id.empty()) json += "\"id\":\"" + id + "\",";
    return json + "\"usersid\":\"" + UserSidText(::geteuid()) + "\",\"source\":{\"media\":" + std::to_string(media) +
           ",\"location\":\"" + location + "\",\"item\":[" + items + "]},\"destination\":{\"location\":\"" +
           destination + "\"}}";
}

int CreateRestore(const char16_t* id, const std::string& json) {
    const std::u16string wide = platform::Utf8ToUtf16Lenient(json);
    return CreateRestoreProfileImpl(id, wide.c_str());
}

}  // namespace

TEST_F(ProfileStart, ARestoreJobReachesItsEngineWithTheWordsOfItsSets) {
    const std::string backups = root / "backups";
    WriteAttrWord(backups + "/Set1", std::string("\x01\x00\x00\x00", 4));
    std::filesystem::create_directories(backups + "/Other");
    // A file of that name that is no word is a user's own: its folder is
    // restored as any other.
    WriteAttrWord(backups + "/Cut", std::string("\x01\x00\x00", 3));
    ASSERT_EQ(
        CreateRestore(u"6669", RestoreJson("", 3, backups, "\"/Set1\",\"Other\",\"/Cut\"", root / "restored")), 0);
    EXPECT_FALSE(platform::CurrentImpersonation());

    ASSERT_EQ(Probes().size(), 1u);
    const auto probe = Probes().back();
    EXPECT_EQ(probe->cls, EngineClass::RestoreLocal);
    EXPECT_EQ(probe->flags, eEngineFlagRestore | eEngineFlagLocal);
    EXPECT_EQ(probe->path, RESTOREPROFILE::RestoreProfilePath("6669"));
    EXPECT_EQ(probe->userPid, desktop.pid());

    RESTOREPROFILE job;
    ASSERT_TRUE(RESTOREPROFILE::Load(probe->path, &job));
    EXPECT_EQ(job.uniqueId, "6669");
    EXPECT_EQ(job.attributes, (std::map<std::string, int32_t>{{"/Set1", 1}, {"Other", 0x20}, {"/Cut", 0x20}}));
    probe->finish = true;
    ASSERT_TRUE(WaitFor([&] { return probe->destroyed == 1; }));
}

TEST_F(ProfileStart, RestoreJobsThatCannotStart) {
    const std::string backups = root / "backups";
    WriteAttrWord(backups + "/Set1", std::string("\x01\x00\x00\x00", 4));
    const std::string dest = root / "restored";
    struct Case {
        const char16_t* id;
        std::string json;
        int result;
    } cases[] = {
        {u"r1", RestoreJson("", 4, backups, "\"/Set1\"", dest), 27},
        // A Dropbox job without an account cannot sign in.
        {u"r2", RestoreJson("", 5, backups, "\"/Set1\"", dest), 30},
        {nullptr, RestoreJson("", 3, backups, "\"/Set1\"", dest), 7},
        {u"", RestoreJson("", 3, backups, "\"/Set1\"", dest), 7},
        {u"r3", RestoreJson("../x", 3, backups, "\"/Set1\"", dest), 7},
        {u"r4", "not json", 8},
        {u"r5", RestoreJson("", 3, backups + "/", "\"/Set1\"", dest), 7},
        {u"r6", RestoreJson("", 3, root / "missing", "\"/Set1\"", dest), 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(CreateRestore(c.id, c.json), c.result);
    }
    EXPECT_EQ(CreateRestoreProfileImpl(u"r8", nullptr), 7);
    EXPECT_TRUE(Probes().empty());
    EXPECT_FALSE(std::filesystem::exists(RESTOREPROFILE::GetRestoreFolder()));

    EXPECT_EQ(SetPerformanceModelImpl(2), 0);
    EXPECT_EQ(CreateRestore(u"r9", RestoreJson("", 3, backups, "\"/Set1\"", dest)), 23);
    EXPECT_EQ(SetPerformanceModelImpl(0), 0);
}
