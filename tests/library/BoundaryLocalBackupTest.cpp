// A local backup started through the loaded library, as a host runs one.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/Text.h"
#include "support/CapturedCallbacks.h"
#include "support/ChildProcess.h"
#include "support/LoadedLibrary.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

using testsupport::CapturedCallbacks;
using testsupport::LoadedLibrary;
using testsupport::TempDir;

namespace {

LoadedLibrary& Lib() {
    static LoadedLibrary lib(BACKUP_LIBRARY_PATH);
    return lib;
}

std::u16string W(const std::string& s) { return platform::Utf8ToUtf16Lenient(s); }

}  // namespace

TEST(LocalBackupThroughTheLibrary, RunsToEndedAndStoresTheTree) {
    TempDir root;
    setenv("QUILLMERE_FOLDER_ROOT", root.path().c_str(), 1);
    // A session of this test's user is the desktop session.
    testsupport::SessionProcess desktop;
    ASSERT_GT(desktop.pid(), 0);
    testsupport::WriteFile(root / "utmp", desktop.LoginRecord(::getpwuid(::geteuid())->pw_name));
    setenv("QUILLMERE_UTMP", (root / "utmp").c_str(), 1);
    ASSERT_EQ(::mkdir((root / "src").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root / "src/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root / "dest").c_str(), 0755), 0);
    testsupport::WriteFile(root / "src/a.txt", "alpha");
    testsupport::WriteFile(root / "src/sub/b.txt", "beta");

    CapturedCallbacks cap;
    Lib().Uninitialize();
    ASSERT_EQ(Lib().Initialize(u"{}", &CapturedCallbacks::OnLog, &CapturedCallbacks::OnBackup,
                               &CapturedCallbacks::OnRestore, &cap),
              0);
    const auto create = Lib().Get<decltype(::CreateBackupProfile)>("CreateBackupProfile");
    const auto start = Lib().Get<decltype(::StartBackupProfile)>("StartBackupProfile");
    const std::string json = "{\"id\":\"loc1\",\"name\":\"Local\",\"usersid\":\"S-1-22-1-" +
                             std::to_string(::getuid()) + "\",\"source\":{\"item\":[{\"path\":\"" + root / "src" +
                             "\"}]},\"destination\":{\"media\":3,\"local\":\"" + root / "dest" +
                             "\"},\"settings\":{\"compressed\":true,\"versioned\":true,\"syncmode\":true}}";
    ASSERT_EQ(create(u"loc1", W(json).c_str()), 0);
    const int started = start(u"loc1");
    if (started != 0) {
        for (const auto& l : cap.TakeLogs()) {
            std::string text;
            platform::Utf16ToUtf8(l.text, text);
            ADD_FAILURE() << text;
        }
    }
    ASSERT_EQ(started, 0);
    auto ended = [&] {
        std::lock_guard<std::mutex> g(cap.lock);
        for (const auto& s : cap.backups)
            if (s.type == eBackupStatusNotificationEnded) return true;
        return false;
    };
    EXPECT_TRUE(testsupport::WaitFor(ended));
    Lib().Uninitialize();
    std::vector<int> types;
    for (const auto& s : cap.backups) types.push_back(s.type);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), eBackupStatusNotificationStarted);
    EXPECT_EQ(types.back(), eBackupStatusNotificationEnded);
    const std::u16string& last = cap.backups[cap.backups.size() - 2].json;
    EXPECT_NE(last.find(u"\"iProgress\":100"), std::u16string::npos);
    EXPECT_NE(last.find(u"\"iLastError\":0"), std::u16string::npos);
    struct stat st {};
    EXPECT_EQ(::stat((root / "dest/loc1/current/src/a.txt.gz").c_str(), &st), 0);
    EXPECT_EQ(::stat((root / "dest/loc1/current/src/sub/b.txt.gz").c_str(), &st), 0);
    unsetenv("QUILLMERE_UTMP");
    unsetenv("QUILLMERE_FOLDER_ROOT");
}

TEST(LocalBackupThroughTheLibrary, AHostThatDeclinesTheStartHearsTheRunEnd) {
    TempDir root;
    setenv("QUILLMERE_FOLDER_ROOT", root.path().c_str(), 1);
    testsupport::SessionProcess desktop;
    ASSERT_GT(desktop.pid(), 0);
    testsupport::WriteFile(root / "utmp", desktop.LoginRecord(::getpwuid(::geteuid())->pw_name));
    setenv("QUILLMERE_UTMP", (root / "utmp").c_str(), 1);
    ASSERT_EQ(::mkdir((root / "src").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root / "dest").c_str(), 0755), 0);
    testsupport::WriteFile(root / "src/a.txt", "alpha");

    CapturedCallbacks cap;
    // Anything but "continue" declines.
    cap.answer = 1;
    Lib().Uninitialize();
    ASSERT_EQ(Lib().Initialize(u"{}", &CapturedCallbacks::OnLog, &CapturedCallbacks::OnBackup,
                               &CapturedCallbacks::OnRestore, &cap),
              0);
    const auto create = Lib().Get<decltype(::CreateBackupProfile)>("CreateBackupProfile");
    const auto start = Lib().Get<decltype(::StartBackupProfile)>("StartBackupProfile");
    const std::string json = "{\"id\":\"loc2\",\"name\":\"Local\",\"usersid\":\"S-1-22-1-" +
                             std::to_string(::getuid()) + "\",\"source\":{\"item\":[{\"path\":\"" + root / "src" +
                             "\"}]},\"destination\":{\"media\":3,\"local\":\"" + root / "dest" + "\"}}";
    ASSERT_EQ(create(u"loc2", W(json).c_str()), 0);
    ASSERT_EQ(start(u"loc2"), 0);
    auto ended = [&] {
        std::lock_guard<std::mutex> g(cap.lock);
        for (const auto& s : cap.backups)
            if (s.type == eBackupStatusNotificationEnded) return true;
        return false;
    };
    EXPECT_TRUE(testsupport::WaitFor(ended)) << "no Ended after a declined start";
    Lib().Uninitialize();
    ASSERT_EQ(cap.backups.size(), 2u);
    EXPECT_EQ(cap.backups.front().type, eBackupStatusNotificationStarted);
    EXPECT_EQ(cap.backups.back().type, eBackupStatusNotificationEnded);
    EXPECT_EQ(cap.backups.back().id, u"loc2");
    EXPECT_NE(cap.backups.back().json.find(u"\"iLastError\":103"), std::u16string::npos);
    struct stat st {};
    EXPECT_NE(::stat((root / "dest/loc2/a.txt").c_str(), &st), 0);
    unsetenv("QUILLMERE_UTMP");
    unsetenv("QUILLMERE_FOLDER_ROOT");
}

TEST(LocalBackupThroughTheLibrary, AContinuousProfileBacksUpChangesUntilTheLibraryStopsIt) {
    TempDir root;
    setenv("QUILLMERE_FOLDER_ROOT", root.path().c_str(), 1);
    testsupport::SessionProcess desktop;
    ASSERT_GT(desktop.pid(), 0);
    testsupport::WriteFile(root / "utmp", desktop.LoginRecord(::getpwuid(::geteuid())->pw_name));
    setenv("QUILLMERE_UTMP", (root / "utmp").c_str(), 1);
    ASSERT_EQ(::mkdir((root / "src").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root / "dest").c_str(), 0755), 0);
    testsupport::WriteFile(root / "src/changed.txt", "before");
    testsupport::WriteFile(root / "src/renamed.txt", "moving");
    testsupport::WriteFile(root / "src/deleted.txt", "doomed");

    CapturedCallbacks cap;
    Lib().Uninitialize();
    ASSERT_EQ(Lib().Initialize(u"{}", &CapturedCallbacks::OnLog, &CapturedCallbacks::OnBackup,
                               &CapturedCallbacks::OnRestore, &cap),
              0);
    const auto create = Lib().Get<decltype(::CreateBackupProfile)>("CreateBackupProfile");
    const auto start = Lib().Get<decltype(::StartBackupProfile)>("StartBackupProfile");
    const std::string json = "{\"id\":\"cont1\",\"name\":\"Watched\",\"usersid\":\"S-1-22-1-" +
                             std::to_string(::getuid()) + "\",\"source\":{\"item\":[{\"path\":\"" + root / "src" +
                             "\"}]},\"destination\":{\"media\":3,\"local\":\"" + root / "dest" +
                             "\"},\"schedule\":{\"type\":1},\"settings\":{\"versioned\":true,\"syncmode\":true}}";
    ASSERT_EQ(create(u"cont1", W(json).c_str()), 0);
    ASSERT_EQ(start(u"cont1"), 0);
    const std::string current = root / "dest/cont1/current/src";
    // The first pass has stored all three: a file deleted before it was
    // stored leaves nothing to keep.
    ASSERT_TRUE(testsupport::WaitFor([&] {
        return testsupport::ReadFile(current + "/changed.txt") == "before" &&
               testsupport::ReadFile(current + "/renamed.txt") == "moving" &&
               testsupport::ReadFile(current + "/deleted.txt") == "doomed";
    }));
    // Watched from before the first scan on: nothing changed from now is missed.
    testsupport::WriteFile(root / "src/created.txt", "fresh");
    testsupport::WriteFile(root / "src/changed.txt", "after");
    ASSERT_EQ(::rename((root / "src/renamed.txt").c_str(), (root / "src/moved.txt").c_str()), 0);
    ASSERT_EQ(::unlink((root / "src/deleted.txt").c_str()), 0);
    struct stat st {};
    EXPECT_TRUE(testsupport::WaitFor([&] {
        return testsupport::ReadFile(current + "/created.txt") == "fresh" &&
               testsupport::ReadFile(current + "/changed.txt") == "after" &&
               testsupport::ReadFile(current + "/moved.txt") == "moving" &&
               ::stat((current + "/renamed.txt").c_str(), &st) != 0 &&
               ::stat((current + "/deleted.txt").c_str(), &st) != 0;
    }));
    Lib().Uninitialize();

    std::vector<int> types;
    for (const auto& s : cap.backups) types.push_back(s.type);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), eBackupStatusNotificationStarted);
    EXPECT_EQ(types.back(), eBackupStatusNotificationEnded);
    EXPECT_NE(cap.backups.back().json.find(u"\"iLastError\":0"), std::u16string::npos);
    // What the changes replaced and deleted is in a dated folder (the two
    // changes may be taken in two passes, each with a folder of its own).
    bool changedKept = false, deletedKept = false;
    for (const auto& e : std::filesystem::directory_iterator(root / "dest/cont1")) {
        if (!e.is_directory() || e.path().filename() == "current") continue;
        changedKept = changedKept || testsupport::ReadFile(e.path().string() + "/src/changed.txt") == "before";
        deletedKept = deletedKept || testsupport::ReadFile(e.path().string() + "/src/deleted.txt") == "doomed";
    }
    EXPECT_TRUE(changedKept);
    EXPECT_TRUE(deletedKept);
    unsetenv("QUILLMERE_UTMP");
    unsetenv("QUILLMERE_FOLDER_ROOT");
}
