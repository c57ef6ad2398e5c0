#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Backup.h"
#include "engines/devices/DeviceNotification.h"
#include "library/BackupServer.h"
#include "library/EngineFactory.h"
#include "library/ProfileExports.h"
#include "platform/NamedMutex.h"
#include "support/CapturedCallbacks.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

using testsupport::CapturedCallbacks;

namespace {
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("QUILLMERE_FOLDER_ROOT", root.path().c_str(), 1); }
    void TearDown() override {
        UninitializeLibrary();
        unsetenv("QUILLMERE_FOLDER_ROOT");
    }
    testsupport::TempDir root;
};
}  // namespace

TEST_F(ServerTest, UninitializeWaitsForRunningWorker) {
    CapturedCallbacks cap;
    ASSERT_EQ(InitializeLibrary(u"{}", &CapturedCallbacks::OnLog, nullptr, nullptr, &cap), 0);
    CBackupServer* server = GetBackupServer();
    ASSERT_NE(server, nullptr);
    std::atomic<bool> started{false}, finished{false};
    ASSERT_TRUE(server->StartWorker([&] {
        started = true;
        // A runner's loop: poll until the stop event or no server.
        while (GetBackupServer() && !GetBackupServer()->StopEvent()->Wait(500)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a slow engine stop
        finished = true;
    }));
    while (!started) std::this_thread::yield();
    UninitializeLibrary();
    EXPECT_TRUE(finished);
    EXPECT_EQ(GetBackupServer(), nullptr);
}

TEST_F(ServerTest, StatusGoesToHostCallbacksOrAnswersZero) {
    CapturedCallbacks cap;
    cap.answer = 3;
    ASSERT_EQ(InitializeLibrary(u"{}", nullptr, &CapturedCallbacks::OnBackup, nullptr, &cap), 0);
    CBackupServer* server = GetBackupServer();
    EXPECT_EQ(server->SendBackupStatus(7, "p1", u"{}"), 3);
    EXPECT_EQ(server->SendRestoreStatus(1, "r1", u"{}"), 0);  // no restore callback: a refusal
    ASSERT_EQ(cap.backups.size(), 1u);
    EXPECT_EQ(cap.backups[0].type, 7);
    EXPECT_EQ(cap.backups[0].id, u"p1");
}

TEST(ResultString, ZeroTerminatedCopy) {
    char16_t* s = AllocResultString(u"ab\u00E9");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::u16string(s), u"ab\u00E9");
    std::free(s);
    char16_t* empty = AllocResultString(u"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], 0);
    std::free(empty);
}

namespace {

long VmSizeKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
    }
    return -1;
}

}  // namespace

TEST_F(ServerTest, FinishedWorkersDoNotKeepTheirStacks) {
    ASSERT_EQ(InitializeLibrary(u"{}", nullptr, nullptr, nullptr, nullptr), 0);
    CBackupServer* server = GetBackupServer();
    // A host that runs many backups in one session: every finished runner's
    // stack (8 MiB of address space each) would stay mapped until
    // Uninitialize, and after some thousands of runs no thread could start.
    std::atomic<int> ran{0};
    const auto run = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const int n = ran;
            ASSERT_TRUE(server->StartWorker([&] { ++ran; }));
            ASSERT_TRUE(testsupport::WaitFor([&] { return ran == n + 1; }));
        }
    };
    // The first threads also make the allocator's per-thread arenas.
    run(4);
    const long before = VmSizeKb();
    run(64);
    const long grown = VmSizeKb() - before;
    EXPECT_LT(grown, 64 * 1024) << "address space grew by " << grown << " KiB over 64 finished workers";
}

TEST_F(ServerTest, AFailedMonitorIsReportedOnceItsLockIsLeft) {
    // The host hears of the failure only after the hidden-window lock is
    // left: a host thread that takes it meanwhile is not blocked by it.
    struct Host {
        int lines = 0;
        int lockedElsewhere = 0;
    } host;
    const auto onLog = [](void* ctx, const char16_t* text, int) {
        auto* h = static_cast<Host*>(ctx);
        const std::u16string t(text);
        if (t != u"HIDDEN WINDOW CREATE FAIL" && t != u"Error: Unable to init notification window.") return;
        ++h->lines;
        bool free = false;
        std::thread([&] {
            HIDDENWINDOWCONTEXT& c = GetHiddenWindowContext();
            free = c.m_cs.TryEnter();
            if (free) c.m_cs.Leave();
        }).join();
        if (!free) ++h->lockedElsewhere;
    };
    setenv("QUILLMERE_MOUNTINFO", (root / "no-such-table").c_str(), 1);
    EXPECT_EQ(InitializeLibrary(u"{}", onLog, nullptr, nullptr, &host), eSdkHiddenWindowFailed);
    unsetenv("QUILLMERE_MOUNTINFO");
    EXPECT_EQ(host.lines, 2);
    EXPECT_EQ(host.lockedElsewhere, 0);
}

// A host may shut the library down from any callback. On a thread of the
// library the call is refused with a line (the take-down would wait for
// that very thread); on a host thread it runs, also from inside the log
// callback. Each case runs in a child process that must end normally.
namespace {

std::atomic<int> g_shutdowns{0};
std::atomic<bool> g_refusedLine{false};
std::atomic<bool> g_libraryStayed{false};
std::atomic<int> g_shutdownsHandled{0};  // the callback's shut-down call has returned

// Shuts down when a line of the kind it waits for comes; notes the refusal.
template <const char16_t* kTrigger>
void ShutDownOn(void*, const char16_t* text, int level) {
    const std::u16string t(text);
    if (level == 1 && t == u"Error: Uninitialize called on a thread of the library; the library stays initialized.") {
        g_refusedLine = true;
    }
    if (t.find(kTrigger) != std::u16string::npos && g_shutdowns++ == 0) {
        Uninitialize();
        g_libraryStayed = GetBackupServer() != nullptr;
        ++g_shutdownsHandled;
    }
}

constexpr char16_t kFailureLine[] = u"failed at line";
constexpr char16_t kMonitorFailed[] = u"CreateWindowEx() failed";
constexpr char16_t kEmptyGuid[] = u"Empty backup profile guid.";

// The child's start: known folders in a fresh root; a hung child is killed.
std::unique_ptr<testsupport::TempDir> ChildRoot() {
    ::alarm(20);
    auto root = std::make_unique<testsupport::TempDir>();
    setenv("QUILLMERE_FOLDER_ROOT", root->path().c_str(), 1);
    std::filesystem::create_directories(*root / "lg");
    std::filesystem::create_directories(*root / "ll");
    platform::SetNamedMutexFoldersForTesting(*root / "lg", *root / "ll");
    return root;
}

int ShutDownFromARunnersCallback() {
    const auto root = ChildRoot();
    // The base engine's Start fails: its runner logs a failure line.
    SetEngineMakerForTesting([](EngineClass) { return std::make_unique<CBackupEngine>(); });
    if (InitializeLibrary(u"{}", &ShutDownOn<kFailureLine>, nullptr, nullptr, nullptr) != 0) return 3;
    std::unique_ptr<CBackupEngine> engine;
    if (!CreateBackupEngine(engine, *root / "x.json", eEngineFlagLocal, ::getpid(), "u", "n", {})) return 4;
    if (!GetBackupServer()->StartRunningBackupThread(std::move(engine))) return 5;
    if (!testsupport::WaitFor([] { return g_shutdownsHandled > 0; })) return 6;
    if (!g_refusedLine || !g_libraryStayed) return 7;
    Uninitialize();  // from the host's own thread it runs
    return GetBackupServer() == nullptr ? 0 : 8;
}

int ShutDownFromTheMonitorsCallback() {
    const auto root = ChildRoot();
    setenv("QUILLMERE_MOUNTINFO", (*root / "no-such-table").c_str(), 1);
    const int rc = InitializeLibrary(u"{}", &ShutDownOn<kMonitorFailed>, nullptr, nullptr, nullptr);
    if (rc != eSdkHiddenWindowFailed) return 3;
    if (g_shutdowns != 1 || !g_refusedLine || !g_libraryStayed) return 4;
    Uninitialize();
    return GetBackupServer() == nullptr ? 0 : 5;
}

int ShutDownFromTheLogCallbackOfAHostThread() {
    const auto root = ChildRoot();
    if (InitializeLibrary(u"{}", &ShutDownOn<kEmptyGuid>, nullptr, nullptr, nullptr) != 0) return 3;
    if (StartBackupProfileImpl(u"") != eSdkInvalidParameter) return 4;
    if (g_shutdowns != 1 || g_refusedLine || g_libraryStayed) return 5;
    return GetBackupServer() == nullptr ? 0 : 6;
}

}  // namespace

TEST(ServerShutdown, UninitializeFromACallback) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(ShutDownFromARunnersCallback()), ::testing::ExitedWithCode(0), "") << "runner";
    EXPECT_EXIT(std::exit(ShutDownFromTheMonitorsCallback()), ::testing::ExitedWithCode(0), "") << "monitor";
    EXPECT_EXIT(std::exit(ShutDownFromTheLogCallbackOfAHostThread()), ::testing::ExitedWithCode(0), "")
        << "host thread";
}

TEST(ServerShutdown, AHostThatExitsWithoutUninitialize) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The device monitor still runs when the process's statics go.
    EXPECT_EXIT(
        {
            const auto root = ChildRoot();
            if (InitializeLibrary(u"{}", nullptr, nullptr, nullptr, nullptr) != 0) std::exit(3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A test program's temporary folders, its children's included (a forked
// child that ends with _exit, a death test's child that exits with its root
// in place), are gone once the program has ended. The program is run again
// with a fresh temporary folder to look at.
TEST(TestFolders, NothingIsLeftBehindByChildren) {
    if (std::getenv("BACKUP_TEST_INNER_RUN")) {
        const pid_t child = testsupport::RunInChild([] {
            testsupport::TempDir dir;
            testsupport::WriteFile(dir / "x", "x");
            ::_exit(0);
            return 0;
        });
        EXPECT_EQ(testsupport::WaitForChild(child), 0);
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                const auto root = ChildRoot();
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
        return;
    }
    testsupport::TempDir probe;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!entry.starts_with("BACKUP_TEST_RUN_FOLDER=") && !entry.starts_with("TMPDIR=")) env.push_back(entry);
    }
    env.push_back("TMPDIR=" + probe.path());
    env.push_back("BACKUP_TEST_INNER_RUN=1");
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=TestFolders.NothingIsLeftBehindByChildren";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    EXPECT_EQ(testsupport::WaitForChildOrKill(pid, 60), 0);
    EXPECT_TRUE(std::filesystem::is_empty(probe.path()));
}
