// A minimal engine built on the engine base, made by the real factory and
// run by the real runner thread: its run set-up, its end and its release.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Configuration.h"
#include "core/Utils.h"
#include "library/BackupServer.h"
#include "library/EngineFactory.h"
#include "platform/Event.h"
#include "platform/NamedMutex.h"
#include "records/ProfileStore.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace {

using testsupport::WaitFor;

struct Host {
    std::mutex lock;
    std::vector<std::pair<int, std::u16string>> statuses;  // type, JSON
    std::atomic<int> destroyed{0};
    std::atomic<int> stopRuns{0};
    std::thread secondStop;
    std::atomic<bool> secondStopAnswer{false};

    static int OnBackup(void* ctx, int type, const char16_t*, const char16_t* json) {
        auto* self = static_cast<Host*>(ctx);
        {
            std::lock_guard<std::mutex> g(self->lock);
            self->statuses.emplace_back(type, json ? json : u"");
        }
        // While the runner's stop is still under way, another thread stops
        // the engine too, holding a reference as every stopper does.
        if (type == 4) {
            CBackupServer* server = GetBackupServer();
            CBackupEngine* engine = nullptr;
            {
                CCritSecLock g(server->m_csEngines);
                if (!server->m_vecRunningEngines.empty()) {
                    engine = server->m_vecRunningEngines.front();
                    engine->AddRef();
                }
            }
            if (engine) {
                self->secondStop = std::thread([self, server, engine] {
                    self->secondStopAnswer = engine->Stop();
                    server->ReleaseReference(engine);
                });
            }
        }
        return 3;
    }
};

// Runs one pass: the feeding thread marks the run done; the stop ends the
// run through the base's Uninit and UninitBackupProfile.
class MinimalEngine final : public CBackupEngine {
public:
    explicit MinimalEngine(Host& host) : m_host(host) {}
    ~MinimalEngine() override { ++m_host.destroyed; }

    bool Init(const std::string& path, CDeviceNotificationMgr* mgr) override {
        CBackupEngine::Init(path, mgr);
        return InitBackupProfile(path);
    }
    bool Start() override {
        Notify(1);
        m_hFeedingThread = std::thread([this] {
            RaiseProgress(50);
            MarkRunDone();
        });
        return true;
    }

protected:
    bool StopRun() override {
        ++m_host.stopRuns;
        m_queue.Close();
        m_changeQueue.Close();
        if (m_hFeedingThread.joinable()) m_hFeedingThread.join();
        Notify(4);
        Uninit();
        return UninitBackupProfile();
    }

private:
    void Notify(int type) {
        std::u16string json;
        m_status.Serialize(json);  // built under the lock, sent after
        m_pServer->SendBackupStatus(type, m_pBackupProfile->uniqueId, json);
    }
    Host& m_host;
};

class EngineBaseRun : public ::testing::Test {
protected:
    void SetUp() override {
        xmlInitParser();
        setenv("QUILLMERE_FOLDER_ROOT", root.path().c_str(), 1);
        std::filesystem::create_directories(root / "locks-global");
        std::filesystem::create_directories(root / "locks-local");
        platform::SetNamedMutexFoldersForTesting(root / "locks-global", root / "locks-local");
        SetEngineMakerForTesting([this](EngineClass cls) -> std::unique_ptr<CBackupEngine> {
            if (cls != EngineClass::BackupLocal) return nullptr;
            return std::make_unique<MinimalEngine>(host);
        });
        ASSERT_EQ(InitializeLibrary(u"{}", nullptr, &Host::OnBackup, nullptr, &host), 0);
        server = GetBackupServer();
        ASSERT_NE(server, nullptr);
    }
    void TearDown() override {
        if (host.secondStop.joinable()) host.secondStop.join();
        UninitializeLibrary();
        SetEngineMakerForTesting({});
        platform::SetNamedMutexFoldersForTesting("", "");
        ResetConfigurationForTesting();
        unsetenv("QUILLMERE_FOLDER_ROOT");
    }

    testsupport::TempDir root;
    Host host;
    CBackupServer* server = nullptr;
};

}  // namespace

TEST_F(EngineBaseRun, AMinimalEngineRunsToItsEndAndIsReleasedOnce) {
    BACKUPPROFILE profile;
    profile.uniqueId = "42";
    profile.name = "Documents";
    profile.media = eMediaLocal;
    profile.localPath = root / "dest";
    profile.sourceItems = {root / "src"};
    profile.itemIds = {{root / "src", 1}};
    ASSERT_EQ(BACKUPPROFILE::Save(profile.uniqueId, &profile, false), 0);

    std::unique_ptr<CBackupEngine> engine;
    const double before = GetCurrentOleDate();
    ASSERT_TRUE(CreateBackupEngine(engine, ProfileConfigurationPath(profile.uniqueId),
                                   eEngineFlagLocal | eEngineFlagManual, ::getpid(), "4F64A3A7", "alice", {"/tmp"}));
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->RefCount(), 0);
    ASSERT_TRUE(server->StartRunningBackupThread(std::move(engine)));

    ASSERT_TRUE(WaitFor([&] { return host.destroyed == 1; }));
    if (host.secondStop.joinable()) host.secondStop.join();
    EXPECT_EQ(host.destroyed, 1);
    EXPECT_EQ(host.stopRuns, 1);
    EXPECT_TRUE(host.secondStopAnswer) << "the second stop gives the first one's answer";
    {
        CCritSecLock g(server->m_csEngines);
        EXPECT_TRUE(server->m_vecRunningEngines.empty());
    }

    std::lock_guard<std::mutex> g(host.lock);
    ASSERT_EQ(host.statuses.size(), 2u);
    EXPECT_EQ(host.statuses[0].first, 1);
    EXPECT_NE(host.statuses[0].second.find(u"\"iProgress\":0}"), std::u16string::npos);
    EXPECT_EQ(host.statuses[1].first, 4);
    EXPECT_NE(host.statuses[1].second.find(u"\"eSpecialAction\":7,"), std::u16string::npos);
    EXPECT_NE(host.statuses[1].second.find(u"\"iLastError\":0,\"iProgress\":100}"), std::u16string::npos);

    BACKUPPROFILE stored;
    ASSERT_EQ(BACKUPPROFILE::Load(profile.uniqueId, &stored, false), 0);
    EXPECT_GE(stored.lastBackup, before - 1e-5);
    EXPECT_GE(stored.lastCompleted, before - 1e-5);
    EXPECT_EQ(stored.excludes, profile.excludes) << "the run's exclusions are not saved";
}
