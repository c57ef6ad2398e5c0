#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <filesystem>

#include "support/CapturedCallbacks.h"
#include "support/ChildProcess.h"
#include "support/LoadedLibrary.h"
#include "support/TempDir.h"

using testsupport::CapturedCallbacks;
using testsupport::LoadedLibrary;
using testsupport::TempDir;

namespace {

LoadedLibrary& Lib() {
    static LoadedLibrary lib(BACKUP_LIBRARY_PATH);
    return lib;
}

// Every test starts uninitialized, with its known folders in a temporary root.
class Boundary : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QUILLMERE_FOLDER_ROOT", root.path().c_str(), 1);
        unsetenv("QUILLMERE_MOUNTINFO");
        Lib().Uninitialize();
    }
    // Tests end uninitialized themselves: a callback context on their stack
    // must not outlive them.
    void TearDown() override {
        Lib().Uninitialize();
        unsetenv("QUILLMERE_MOUNTINFO");
        unsetenv("QUILLMERE_FOLDER_ROOT");
    }
    int Init(const char16_t* config, CapturedCallbacks* cap) {
        return Lib().Initialize(config, cap ? &CapturedCallbacks::OnLog : nullptr, &CapturedCallbacks::OnBackup,
                                &CapturedCallbacks::OnRestore, cap);
    }
    TempDir root;
};

std::set<std::string> ExportedNames(const char* path) {
    std::set<std::string> names;
    const std::string cmd = std::string("nm -D --defined-only '") + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char addr[64], kind[8], name[400];
        if (sscanf(line, "%63s %7s %399s", addr, kind, name) == 3) names.insert(name);
    }
    pclose(p);
    return names;
}

}  // namespace

TEST(BoundarySymbols, ExportsExactlyTheBuiltFunctions) {
    const std::set<std::string> expected = {"ChangeBackupProfile",
                                            "CreateBackupProfile",
                                            "CreateRestoreProfile",
                                            "EncryptString",
                                            "GenerateEncryptionPassPhrase",
                                            "GetAuthorizationResult",
                                            "GetAuthorizationURL",
                                            "ListAvailableBackups",
                                            "ListBackupContent",
                                            "DeleteBackupProfile",
                                            "FreeResultString",
                                            "GetBackupProfileInformation",
                                            "GetBackupQuota",
                                            "Initialize",
                                            "ListBackupProfiles",
                                            "RetrieveScheduledBackups",
                                            "SetPerformanceModel",
                                            "StartBackupProfile",
                                            "Uninitialize"};
    EXPECT_EQ(ExportedNames(BACKUP_LIBRARY_PATH), expected);
}

TEST_F(Boundary, InitializeAnswersByConfiguration) {
    struct Case {
        const char16_t* config;
        int want;
    } cases[] = {
        {nullptr, 7},
        {u"", 8},
        {u"not json", 8},
        {u"[1,2]", 8},
        {u"{\"UserName\":", 8},
        {u"\xD800{}", 8},  // a lone surrogate: nothing to read
        {u"{}", 0},
    };
    for (const auto& c : cases) {
        CapturedCallbacks cap;
        EXPECT_EQ(Init(c.config, &cap), c.want);
        if (c.want == 7) {
            EXPECT_TRUE(cap.TakeLogs().empty());
        }
        if (c.want == 0) {
            EXPECT_TRUE(cap.HasLog(u"HIDDEN WINDOW INITIALIZED", 1));
            EXPECT_TRUE(cap.HasLog(u"Ferrowick: initialized.", 3));
        }
        if (c.want == 8) {
            // Fully uninitialized again: a good configuration now succeeds.
            CapturedCallbacks again;
            EXPECT_EQ(Init(u"{}", &again), 0);
            Lib().Uninitialize();
        }
        Lib().Uninitialize();
    }
}

TEST_F(Boundary, SecondInitializeAnswers2AndReplacesLogCallback) {
    CapturedCallbacks first, second;
    ASSERT_EQ(Init(u"{}", &first), 0);
    EXPECT_EQ(Init(u"{}", &second), 2);
    first.TakeLogs();
    Lib().Uninitialize();
    EXPECT_TRUE(first.TakeLogs().empty());
    EXPECT_TRUE(second.HasLog(u"HIDDEN WINDOW DESTROYED", 1));
    EXPECT_TRUE(second.HasLog(u"Ferrowick: uninitialized.", 3));
}

TEST_F(Boundary, FailedMonitorAnswers40AndKeepsServer) {
    setenv("QUILLMERE_MOUNTINFO", (root / "no-such-table").c_str(), 1);
    CapturedCallbacks cap;
    EXPECT_EQ(Init(u"{}", &cap), 40);
    const auto logs = cap.TakeLogs();
    std::vector<std::u16string> errors;
    for (const auto& l : logs)
        if (l.level == 1) errors.push_back(l.text);
    const std::vector<std::u16string> want = {u"CreateWindowEx() failed", u"HIDDEN WINDOW CREATE FAIL",
                                              u"Error: Unable to init notification window."};
    EXPECT_EQ(errors, want);
    EXPECT_EQ(Init(u"{}", &cap), 2);  // the server stays until Uninitialize
    Lib().Uninitialize();
    unsetenv("QUILLMERE_MOUNTINFO");
    EXPECT_EQ(Init(u"{}", &cap), 0);
    Lib().Uninitialize();  // before cap goes away
}

TEST_F(Boundary, WithoutCallbackLogsToFileEvenWhenRefused) {
    EXPECT_EQ(Init(nullptr, nullptr), 7);
    Lib().Uninitialize();
    const std::string bytes = testsupport::ReadFile(root / "var/lib/Ferrowick/Ferrowick.log");
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    std::string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) text.push_back(bytes[i]);
    EXPECT_NE(text.find("------------------------------------------\r\n"), std::string::npos);
    EXPECT_NE(text.find(" | HIDDEN WINDOW DESTROYED\r\n"), std::string::npos);
    EXPECT_NE(text.find(" | Ferrowick: uninitialized.\r\n"), std::string::npos);
}

TEST_F(Boundary, NoCallbackAfterUninitialize) {
    CapturedCallbacks cap;
    ASSERT_EQ(Init(u"{}", &cap), 0);
    Lib().Uninitialize();
    cap.TakeLogs();
    Lib().Uninitialize();  // a second one logs, but not to the dropped callback
    EXPECT_TRUE(cap.TakeLogs().empty());
}

TEST_F(Boundary, FreeResultStringAcceptsNull) { Lib().FreeResultString(nullptr); }

TEST_F(Boundary, RepeatedInitializeUninitialize) {
    for (int i = 0; i < 200; ++i) {
        CapturedCallbacks cap;
        ASSERT_EQ(Init(u"{\"UserName\":\"u\"}", &cap), 0) << i;
        Lib().Uninitialize();
    }
}

// Initialize and Uninitialize from several threads at once: one Initialize
// builds the server, the others find it.
TEST_F(Boundary, InitializeFromManyThreadsAtOnce) {
    for (int round = 0; round < 5; ++round) {
        CapturedCallbacks cap;
        constexpr int kThreads = 8;
        std::atomic<int> ready{0};
        std::vector<int> answers(kThreads, -1);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                while (ready < kThreads) std::this_thread::yield();
                answers[i] = Init(u"{\"UserName\":\"u\"}", &cap);
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(std::count(answers.begin(), answers.end(), 0), 1) << round;
        EXPECT_EQ(std::count(answers.begin(), answers.end(), 2), kThreads - 1) << round;
        threads.clear();
        for (int i = 0; i < 3; ++i) threads.emplace_back([] { Lib().Uninitialize(); });
        for (auto& t : threads) t.join();
    }
}

// Two host threads: one inside its log callback (called by an export on that
// thread) calls Initialize or Uninitialize while the other is in Uninitialize,
// past the lines it logs, so holding the library's lifecycle. Neither may
// wait for the other for good. Run in a child, so that a deadlock fails the
// test instead of hanging it.
TEST_F(Boundary, LifecycleCallFromALogCallbackWhileAnotherThreadTakesDown) {
    struct Case {
        const char* name;
        bool initialize;  // else Uninitialize, from inside the callback
    } cases[] = {{"Initialize from the callback", true}, {"Uninitialize from the callback", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool initialize = c.initialize;
        const pid_t child = testsupport::RunInChild([initialize] {
            struct Host {
                std::mutex lock;
                std::condition_variable changed;
                std::thread::id caller;  // the thread of the export
                bool callerInCallback = false, takingDown = false, lifecycleDone = false;
                bool initialize = true;
                int answer = -1;

                static void OnLog(void* ctx, const char16_t* text, int) {
                    auto* self = static_cast<Host*>(ctx);
                    std::unique_lock<std::mutex> g(self->lock);
                    if (std::this_thread::get_id() != self->caller) {
                        // The other thread, inside Uninitialize.
                        if (std::u16string(text) == u"HIDDEN WINDOW DESTROYED") self->takingDown = true;
                        self->changed.notify_all();
                        return;
                    }
                    if (self->callerInCallback) return;  // lines of its own lifecycle call
                    self->callerInCallback = true;
                    self->changed.notify_all();
                    self->changed.wait(g, [self] { return self->takingDown; });
                    g.unlock();
                    if (self->initialize) {
                        const int answer = Lib().Initialize(nullptr, &Host::OnLog, nullptr, nullptr, self);
                        g.lock();
                        self->answer = answer;
                    } else {
                        Lib().Uninitialize();
                        g.lock();
                    }
                    self->lifecycleDone = true;
                }
            } host;
            host.initialize = initialize;
            const auto information = Lib().Get<decltype(::GetBackupProfileInformation)>("GetBackupProfileInformation");
            if (Lib().Initialize(u"{}", &Host::OnLog, nullptr, nullptr, &host) != 0) return 10;
            std::thread caller([&] {
                {
                    std::lock_guard<std::mutex> g(host.lock);
                    host.caller = std::this_thread::get_id();
                }
                char16_t* out = nullptr;
                information(u"", &out);  // logs "Empty backup profile guid."
            });
            {
                std::unique_lock<std::mutex> g(host.lock);
                host.changed.wait(g, [&] { return host.callerInCallback; });
            }
            Lib().Uninitialize();
            caller.join();
            const bool ok = host.lifecycleDone && (!initialize || host.answer == eSdkInvalidParameter);
            Lib().Uninitialize();
            return ok ? 0 : 1;
        });
        ASSERT_GT(child, 0);
        EXPECT_EQ(testsupport::WaitForChildOrKill(child, 60), 0);
    }
}

// Before Initialize (and after Uninitialize) the profile exports answer 1
// and touch no folder: the host has not said where its data lives.
TEST_F(Boundary, ProfileExportsAnswer1WithoutInitialize) {
    const auto list = Lib().Get<decltype(::ListBackupProfiles)>("ListBackupProfiles");
    const auto create = Lib().Get<decltype(::CreateBackupProfile)>("CreateBackupProfile");
    const auto change = Lib().Get<decltype(::ChangeBackupProfile)>("ChangeBackupProfile");
    const auto remove = Lib().Get<decltype(::DeleteBackupProfile)>("DeleteBackupProfile");
    const auto information = Lib().Get<decltype(::GetBackupProfileInformation)>("GetBackupProfileInformation");
    const auto start = Lib().Get<decltype(::StartBackupProfile)>("StartBackupProfile");
    const auto scheduled = Lib().Get<decltype(::RetrieveScheduledBackups)>("RetrieveScheduledBackups");
    const char16_t* json =
        u"{\"id\":\"P\",\"name\":\"n\",\"usersid\":\"S-1-22-1-0\",\"source\":{\"item\":[{\"path\":\"/tmp\"}]},"
        u"\"destination\":{\"media\":5,\"online\":\"/B\",\"local\":\"\"},\"schedule\":{\"type\":0}}";
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "before Initialize" : "after Uninitialize");
        if (pass == 1) {
            CapturedCallbacks cap;
            ASSERT_EQ(Init(u"{}", &cap), 0);
            Lib().Uninitialize();
        }
        char16_t* out = reinterpret_cast<char16_t*>(this);
        EXPECT_EQ(list(&out), 1);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(create(u"P", json), 1);
        EXPECT_EQ(change(u"P", json), 1);
        EXPECT_EQ(remove(u"P"), 1);
        out = nullptr;
        EXPECT_EQ(information(u"P", &out), 1);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(start(u"P"), 1);
        EXPECT_EQ(scheduled(&out), 1);
    }
    bool profiles = false;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.path())) {
        if (e.path().filename() == "Profiles") profiles = true;
    }
    EXPECT_FALSE(profiles);
}
