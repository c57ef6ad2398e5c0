/*
 * Checks how the global settings move between the g_n variables, JSON text and the state file
 * named after the configured user. ParseGlobalSettings fills the variables,
 * SerializeGlobalSettings turns them into UTF-16 text, and saving and loading carry such text to
 * and from the file. The variables and the configuration are shared by the whole process, so the
 * fixture resets them around each test. A named mutex, kept here in a folder of the fixture, makes
 * a save wait for another process that holds it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/Configuration.h"
#include "core/GlobalSettings.h"
#include "core/Security.h"
#include "core/Utils.h"
#include "platform/NamedMutex.h"
#include "platform/Text.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

using testsupport::ReadFile;
using testsupport::RunInChild;
using testsupport::Signal;
using testsupport::TempDir;
using testsupport::WaitForChild;
using testsupport::WriteFile;

namespace {

// Spelled out separately, so a change to the built-in default text fails a test. The group order
// counts too: State, Information, Settings is not the sorted order that JsonValue writes.
const char kDefaultLayout[] =
    "{\"State\":{\"ShellProfileId\":-1},\"Information\":{\"DefaultProfileStatus\":-1,\"OptimalUploadSpeed\":-1},"
    "\"Settings\":{\"UploadThrottleType\":1,\"UploadThrottleDesiredSpeed\":0,\"UploadThrottlingBandwidth\":0}}";

// UTF-16LE bytes of an ASCII text.
std::string Le(std::string_view ascii) {
    std::string out;
    // A character becomes its own byte and a zero, so "{" gives 7B 00. That holds just for ASCII;
    // other text needs a real conversion.
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// The data folder is named but not created here: tests that write the file by hand create it
// first, and the empty-text test relies on its absence.
class GlobalSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetConfigurationForTesting();
        ASSERT_EQ(::mkdir((m_dir / "locks").c_str(), 0700), 0);
        platform::SetNamedMutexFoldersForTesting(m_dir / "locks", m_dir / "locks");
        Configure("alice");
        ASSERT_TRUE(ParseGlobalSettings(kDefaultGlobalSettingsText));
    }
    // Runs before m_dir is destroyed, so the mutex code is pointed away from the locks folder
    // while that folder still exists.
    void TearDown() override {
        platform::SetNamedMutexFoldersForTesting("", "");
        ResetConfigurationForTesting();
        ParseGlobalSettings(kDefaultGlobalSettingsText);
    }
    void Configure(const std::string& user) {
        const std::string json = "{\"UserName\":\"" + user + "\",\"InternalStorageLocation\":\"" + Data() + "\"}";
        ASSERT_TRUE(LoadConfiguration(json));
    }
    std::string Data() const { return m_dir / "data"; }

    TempDir m_dir;
};

}  // namespace

TEST_F(GlobalSettingsTest, DefaultStateFileBytes) {
    EXPECT_EQ(std::string(kDefaultGlobalSettingsText), kDefaultLayout);
    EXPECT_EQ(SerializeGlobalSettings(), platform::Utf8ToUtf16Lenient(kDefaultLayout));
    ASSERT_TRUE(SaveGlobalSettings(SerializeGlobalSettings()));
    EXPECT_EQ(GlobalSettingsFilePath(), Data() + "/state-alice.json");
    EXPECT_EQ(ReadFile(Data() + "/state-alice.json"), Le(kDefaultLayout));  // no mark, no terminator
}

TEST_F(GlobalSettingsTest, StateChangeRewritesTheFile) {
    ASSERT_TRUE(SaveGlobalSettings(SerializeGlobalSettings()));
    g_nOptimalUploadSpeed = 1234;
    g_nShellProfileId = 7;
    ASSERT_TRUE(SaveGlobalSettings(SerializeGlobalSettings()));
    EXPECT_EQ(ReadFile(Data() + "/state-alice.json"),
              Le("{\"State\":{\"ShellProfileId\":7},\"Information\":{\"DefaultProfileStatus\":-1,"
                 "\"OptimalUploadSpeed\":1234},\"Settings\":{\"UploadThrottleType\":1,"
                 "\"UploadThrottleDesiredSpeed\":0,\"UploadThrottlingBandwidth\":0}}"));
    // No temporary file is left beside it.
    EXPECT_FALSE(PathExists(Data() + "/.state-alice.json.*"));

    // Reading it back restores the values.
    ParseGlobalSettings(kDefaultGlobalSettingsText);
    ASSERT_TRUE(LoadGlobalSettings());
    EXPECT_EQ(g_nOptimalUploadSpeed, 1234);
    EXPECT_EQ(g_nShellProfileId, 7);
}

// A save changes only its own values: what another process stored in the
// file (or what this one never loaded) stays.
TEST_F(GlobalSettingsTest, ValueSaveKeepsTheOtherValuesOfTheFile) {
    struct Case {
        const char* label;
        std::string before;  // the file's text; empty: no file
        const char* after;
    };
    const Case cases[] = {
        {"other values kept",
         "{\"State\":{\"ShellProfileId\":4},\"Information\":{\"DefaultProfileStatus\":2,\"OptimalUploadSpeed\":9},"
         "\"Settings\":{\"UploadThrottleType\":2,\"UploadThrottleDesiredSpeed\":5000,\"UploadThrottlingBandwidth\":6}}",
         "{\"State\":{\"ShellProfileId\":4},\"Information\":{\"DefaultProfileStatus\":2,\"OptimalUploadSpeed\":81920},"
         "\"Settings\":{\"UploadThrottleType\":2,\"UploadThrottleDesiredSpeed\":5000,\"UploadThrottlingBandwidth\":6}}"},
        {"missing and non-integer values come from memory",
         "{\"Settings\":{\"UploadThrottleType\":3,\"UploadThrottlingBandwidth\":\"7\"},\"Other\":1}",
         "{\"State\":{\"ShellProfileId\":-1},\"Information\":{\"DefaultProfileStatus\":-1,\"OptimalUploadSpeed\":81920},"
         "\"Settings\":{\"UploadThrottleType\":3,\"UploadThrottleDesiredSpeed\":0,\"UploadThrottlingBandwidth\":0}}"},
        {"no file", "",
         "{\"State\":{\"ShellProfileId\":-1},\"Information\":{\"DefaultProfileStatus\":-1,\"OptimalUploadSpeed\":81920},"
         "\"Settings\":{\"UploadThrottleType\":1,\"UploadThrottleDesiredSpeed\":0,\"UploadThrottlingBandwidth\":0}}"},
        {"a file that does not parse is replaced", "{\"Settings\":",
         "{\"State\":{\"ShellProfileId\":-1},\"Information\":{\"DefaultProfileStatus\":-1,\"OptimalUploadSpeed\":81920},"
         "\"Settings\":{\"UploadThrottleType\":1,\"UploadThrottleDesiredSpeed\":0,\"UploadThrottlingBandwidth\":0}}"},
    };
    const std::string file = Data() + "/state-alice.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ParseGlobalSettings(kDefaultGlobalSettingsText);
        DeleteFileOrFolder(file);
        if (!c.before.empty()) {
            ASSERT_TRUE(CreateDirectoryTree(Data(), false));
            WriteFile(file, Le(c.before));
        }
        g_nOptimalUploadSpeed = 81920;
        // The list names a variable by its address. That value comes from memory, the others from
        // the file where it holds an integer: in the first case speed 9 becomes 81920 while type 2
        // stays, though memory holds 1. In the second, the quoted "7" is no integer, so the
        // bandwidth takes 0 from memory, and "Other" is dropped.
        ASSERT_TRUE(SaveGlobalSettingsValues({&g_nOptimalUploadSpeed}));
        EXPECT_EQ(ReadFile(file), Le(c.after));
        EXPECT_EQ(g_nUploadThrottleType, 1);  // memory keeps its own values
    }
}

TEST_F(GlobalSettingsTest, ParseAppliesOnlyIntegersOfKnownGroups) {
    ASSERT_TRUE(ParseGlobalSettings("{\"Settings\":{\"UploadThrottleType\":2}}"));
    EXPECT_EQ(SerializeGlobalSettings(),
              platform::Utf8ToUtf16Lenient(
                  "{\"State\":{\"ShellProfileId\":-1},\"Information\":{\"DefaultProfileStatus\":-1,"
                  "\"OptimalUploadSpeed\":-1},\"Settings\":{\"UploadThrottleType\":2,"
                  "\"UploadThrottleDesiredSpeed\":0,\"UploadThrottlingBandwidth\":0}}"));
    // The values fail in different ways: an array in place of a group, a number in quotes, a
    // fraction, 2^32 (too large for 32 bits) and a name outside its group. They are skipped one by
    // one, so the 300 beside them still applies and the type set earlier stays 2.
    ASSERT_TRUE(ParseGlobalSettings(
        "{\"State\":[1],\"Information\":{\"DefaultProfileStatus\":\"5\",\"OptimalUploadSpeed\":2.5},"
        "\"Settings\":{\"UploadThrottleDesiredSpeed\":300,\"UploadThrottlingBandwidth\":4294967296},"
        "\"ShellProfileId\":9,\"Other\":{}}"));
    EXPECT_EQ(g_nShellProfileId, -1);
    EXPECT_EQ(g_nDefaultProfileStatus, -1);
    EXPECT_EQ(g_nOptimalUploadSpeed, -1);
    EXPECT_EQ(g_nUploadThrottleType, 2);
    EXPECT_EQ(g_nUploadThrottleDesiredSpeed, 300);
    EXPECT_EQ(g_nUploadThrottlingBandwidth, 0);
    for (const char* bad : {"[]", "", "{", "7"}) EXPECT_FALSE(ParseGlobalSettings(bad)) << bad;
    EXPECT_EQ(g_nUploadThrottleType, 2);
}

TEST_F(GlobalSettingsTest, EmptyTextWritesNothing) {
    EXPECT_FALSE(SaveGlobalSettings(u""));
    EXPECT_FALSE(PathExists(Data()));
}

TEST_F(GlobalSettingsTest, FileNameFollowsTheUserNameButStaysInside) {
    // A slash, a zero and a percent sign become % and two hex digits. With no slash left, ".." is
    // plain text inside one file name; escaping the percent sign keeps a user named "%2F" apart
    // from one named "/".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "state-.json"},
        {"Bob Smith", "state-Bob Smith.json"},
        {"caf\xC3\xA9", "state-caf\xC3\xA9.json"},
        {"../../etc/cron.d/x", "state-..%2F..%2Fetc%2Fcron.d%2Fx.json"},
        {"a\\u0000b", "state-a%00b.json"},  // a JSON escape: the name holds a zero
        {"50%", "state-50%25.json"},
    };
    for (const auto& [user, file] : cases) {
        SCOPED_TRACE(file);
        Configure(user);
        EXPECT_EQ(GlobalSettingsFilePath(), Data() + "/" + file);
        ASSERT_TRUE(SaveGlobalSettings(SerializeGlobalSettings()));
        EXPECT_EQ(GetFileSizeByPath(Data() + "/" + file), static_cast<int64_t>(2 * strlen(kDefaultLayout)));
    }
    EXPECT_FALSE(PathExists(m_dir / "etc"));
}

TEST_F(GlobalSettingsTest, LoadFailures) {
    EXPECT_FALSE(LoadGlobalSettings());  // missing
    ASSERT_TRUE(CreateDirectoryTree(Data() + "/state-alice.json", false));
    EXPECT_FALSE(LoadGlobalSettings());  // a folder
    EXPECT_FALSE(SaveGlobalSettings(SerializeGlobalSettings()));
    DeleteFileOrFolder(Data() + "/state-alice.json");

    // A text that does not parse is read but changes nothing.
    WriteFile(Data() + "/state-alice.json", Le("{\"Settings\":"));
    g_nUploadThrottleType = 5;
    // The result says that the file was read, not that its text was applied. 5 is not the default,
    // so it also shows that nothing was reset.
    EXPECT_TRUE(LoadGlobalSettings());
    EXPECT_EQ(g_nUploadThrottleType, 5);
    // The text ends at its first zero.
    WriteFile(Data() + "/state-alice.json",
              Le("{\"Settings\":{\"UploadThrottleType\":3}}") + std::string(2, '\0') + Le("garbage"));
    // Had the rest been read too, the text would not parse and the type would stay 5. Two zero
    // bytes make one UTF-16 zero.
    EXPECT_TRUE(LoadGlobalSettings());
    EXPECT_EQ(g_nUploadThrottleType, 3);
}

TEST_F(GlobalSettingsTest, SaveWaitsForTheMutexHeldByAnotherProcess) {
    Signal ready, go;
    // The child signals after it owns the mutex, so the saver started below is sure to find it
    // taken. Its return ends the scope of the lock.
    const pid_t holder = RunInChild([&] {
        CGlobalMutexLock lock(kGlobalSettingsMutexName);
        if (!lock.IsOwned()) return 1;
        ready.Send();
        go.Receive();
        return 0;
    });
    ASSERT_GT(holder, 0);
    ASSERT_EQ(ready.Receive(), '!');
    std::atomic<bool> saved{false};
    std::thread saver([&] { saved = SaveGlobalSettings(SerializeGlobalSettings()); });
    // Time enough for a save that ignored the mutex to finish. A slow machine cannot fail the
    // check, since a save that waits cannot end before go is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(saved);
    EXPECT_FALSE(PathExists(Data() + "/state-alice.json"));
    go.Send();
    saver.join();
    EXPECT_EQ(WaitForChild(holder), 0);
    EXPECT_TRUE(saved);
    EXPECT_TRUE(PathExists(Data() + "/state-alice.json"));
}
