#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "library/BackupServer.h"
#include "support/CapturedCallbacks.h"
#include "support/TempDir.h"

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
