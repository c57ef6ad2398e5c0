#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/Configuration.h"
#include "core/GlobalSettings.h"
#include "core/Utils.h"
#include "library/BackupServer.h"
#include "library/EngineFactory.h"
#include "platform/Text.h"
#include "platform/Token.h"
#include "support/CapturedCallbacks.h"
#include "support/TempDir.h"

using testsupport::CapturedCallbacks;

namespace {

constexpr char16_t kThrottleConfig[] =
    u"{\"RemoteBackupThrottleMinBandwidth\":30,\"RemoteBackupThrottleComputeLatencyFreq\":40,"
    u"\"RemoteBackupThrottleAdjustLatencyFreq\":600,\"RemoteBackupThrottleBwExtremityDif\":5000,"
    u"\"RemoteBackupThrottleLatencyPercentAnomaly\":33,\"RemoteBackupThrottleMinLatencyDif\":90,"
    u"\"RemoteBackupThrottleTarget\":6}";

class ServerServices : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QUILLMERE_FOLDER_ROOT", root.path().c_str(), 1);
        ASSERT_EQ(InitializeLibrary(kThrottleConfig, &CapturedCallbacks::OnLog, nullptr, nullptr, &cap), 0);
        server = GetBackupServer();
        server->SetTickClockForTesting([this] { return now; });
        cap.TakeLogs();
    }
    void TearDown() override {
        UninitializeLibrary();
        ResetConfigurationForTesting();
        unsetenv("QUILLMERE_FOLDER_ROOT");
    }

    // The lines logged since the last call, less the device monitor's,
    // which come whenever another program mounts or removes a disk.
    std::vector<CapturedCallbacks::Log> ServerLines() {
        std::vector<CapturedCallbacks::Log> out;
        for (auto& l : cap.TakeLogs()) {
            const std::string text = UnicodeToUTF8(l.text);
            if (text.rfind("Device count:", 0) == 0 || text.find("CDeviceNotificationMgr") != std::string::npos)
                continue;
            out.push_back(std::move(l));
        }
        return out;
    }
    // The texts of the info lines among them.
    std::vector<std::string> InfoLines() {
        std::vector<std::string> out;
        for (const auto& l : ServerLines())
            if (l.level == 3) out.push_back(UnicodeToUTF8(l.text));
        return out;
    }
    std::string LastParamsBlock(const std::vector<std::string>& lines) {
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->rfind("Successfully set upload throttle params:\n", 0) == 0) return *it;
        return {};
    }

    testsupport::TempDir root;
    CapturedCallbacks cap;
    CBackupServer* server = nullptr;
    int64_t now = 0;
};

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l == text) return true;
    return false;
}

}  // namespace

TEST_F(ServerServices, RefreshRunsAtOnceThenOncePerHour) {
    const std::string logPath = root / "var/lib/Quillmere/BackupThrottling.log";
    server->RefreshUploadThrottleParams();
    auto lines = InfoLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "Setting upload throttle parameters..");
    EXPECT_TRUE(Contains(lines, "Setting Upload Throttle log to " + logPath));
    EXPECT_EQ(LastParamsBlock(lines),
              "Successfully set upload throttle params:\n"
              "strLogFilePath: " + logPath + "\n"
              "strBackendSubCategory: BackupThrottle\n"
              "nMinUploadSpeed: 30720\n"
              "dwComputeLatencyFreq: 40000\n"
              "dwAdjustLatencyFreq: 600000\n"
              "nEnablePercent: 0\n"
              "nEnableStatisticsPerthousand: 0\n"
              "nPrevOptimalSpeed: -1\n"
              "nLatencyPercentAnomaly: 33\n"
              "nMinLatencyDif: 90\n"
              "nBWExtremityDif: 5000\n"
              "nIncreasePercent: 10\n"
              "nDesiredSpeed: 0\n"
              "nSpecifiedSpeed: 0\n"
              "nThrottlingType: 1");
    EXPECT_EQ(server->ThrottleTarget(), 6);

    now = 3599999;  // within the hour: nothing, not even a line
    server->RefreshUploadThrottleParams();
    EXPECT_TRUE(cap.TakeLogs().empty());
    now = 3600000;
    server->RefreshUploadThrottleParams();
    EXPECT_FALSE(LastParamsBlock(InfoLines()).empty());
}

TEST_F(ServerServices, RefreshThrottleTypeFallsBackWithoutItsSpeed) {
    struct Case {
        int type, desired, specified, want;
    } cases[] = {
        {0, 0, 0, 0},     {1, 0, 0, 1},     {2, 0, 0, 1},       {2, 0, 500, 2},     {2, 700, 0, 1},
        {3, 0, 0, 1},     {3, 0, 500, 1},   {3, 700, 0, 3},     {3, 700, 500, 3},
    };
    for (const auto& c : cases) {
        g_nUploadThrottleType = c.type;
        g_nUploadThrottleDesiredSpeed = c.desired;
        g_nUploadThrottlingBandwidth = c.specified;
        now += 3600000;
        server->RefreshUploadThrottleParams();
        const std::string block = LastParamsBlock(InfoLines());
        const std::string tail = "nDesiredSpeed: " + std::to_string(c.desired) +
                                 "\nnSpecifiedSpeed: " + std::to_string(c.specified) +
                                 "\nnThrottlingType: " + std::to_string(c.want);
        ASSERT_GE(block.size(), tail.size());
        EXPECT_EQ(block.substr(block.size() - tail.size()), tail)
            << c.type << " " << c.desired << " " << c.specified;
    }
}

TEST_F(ServerServices, StoreOptimalUploadSpeed) {
    const std::string state = GlobalSettingsFilePath();
    server->StoreOptimalUploadSpeed(-1);
    EXPECT_TRUE(ServerLines().empty());
    EXPECT_EQ(g_nOptimalUploadSpeed, -1);
    EXPECT_FALSE(PathExists(state));

    server->StoreOptimalUploadSpeed(4096);
    EXPECT_EQ(InfoLines(), std::vector<std::string>{"Successfully store optimal speed in registry. Value: 4096."});
    EXPECT_EQ(g_nOptimalUploadSpeed, 4096);
    const std::string text = UnicodeToUTF8(platform::LeBytesToUtf16(testsupport::ReadFile(state)));
    EXPECT_NE(text.find("\"OptimalUploadSpeed\":4096"), std::string::npos) << text;
}

// UTF-16LE bytes of an ASCII text.
std::string Le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// What earlier runs stored is read back at start, and a save of the optimal
// speed keeps what another process stored meanwhile.
TEST_F(ServerServices, StateFileIsReadAtStartAndSavesKeepTheOtherValues) {
    UninitializeLibrary();
    const std::string state = GlobalSettingsFilePath();
    ASSERT_TRUE(CreateDirectoryTree(state, true));
    testsupport::WriteFile(state, Le("{\"Information\":{\"OptimalUploadSpeed\":4096},"
                                     "\"Settings\":{\"UploadThrottleType\":2}}"));
    ASSERT_EQ(InitializeLibrary(kThrottleConfig, &CapturedCallbacks::OnLog, nullptr, nullptr, &cap), 0);
    server = GetBackupServer();
    EXPECT_EQ(g_nOptimalUploadSpeed, 4096);
    EXPECT_EQ(g_nUploadThrottleType, 2);
    EXPECT_EQ(g_nShellProfileId, -1);  // the default where the file says nothing

    testsupport::WriteFile(state, Le("{\"State\":{\"ShellProfileId\":3},\"Information\":{\"DefaultProfileStatus\":5,"
                                     "\"OptimalUploadSpeed\":4096},\"Settings\":{\"UploadThrottleType\":3,"
                                     "\"UploadThrottleDesiredSpeed\":7000,\"UploadThrottlingBandwidth\":0}}"));
    server->StoreOptimalUploadSpeed(8192);
    EXPECT_EQ(testsupport::ReadFile(state),
              Le("{\"State\":{\"ShellProfileId\":3},\"Information\":{\"DefaultProfileStatus\":5,"
                 "\"OptimalUploadSpeed\":8192},\"Settings\":{\"UploadThrottleType\":3,"
                 "\"UploadThrottleDesiredSpeed\":7000,\"UploadThrottlingBandwidth\":0}}"));
    ParseGlobalSettings(kDefaultGlobalSettingsText);
}

TEST_F(ServerServices, ExclusionListOfUserFoldersSystemFoldersAndSwapFiles) {
    const std::string swaps = root / "swaps";
    testsupport::WriteFile(swaps,
                           "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
                           "/swapfile                               file\t\t2097148\t\t0\t\t-2\n"
                           "/dev/sda3                               partition\t8388604\t\t0\t\t-3\n"
                           "/var/my\\040swap                         file\t\t1024\t\t0\t\t-4\n");
    const std::vector<std::string> want = {root / "home/.cache", "/tmp", "/proc", "/sys", "/dev", "/run",
                                           "/swapfile", "/var/my swap"};
    EXPECT_EQ(BuildExclusionList(swaps), want);
    // No swap table: the folders alone.
    EXPECT_EQ(BuildExclusionList(root / "none"), std::vector<std::string>(want.begin(), want.begin() + 6));
}

TEST_F(ServerServices, UserNameAndCacheFolderOfTheThreadsUser) {
    const passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(GetCurrentUserName(), pw->pw_name);
    if (::geteuid() != 0) GTEST_SKIP() << "borrowing another user's identity needs root";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    platform::CScopedImpersonation as(platform::CUserToken{nobody->pw_uid, nobody->pw_gid, {}});
    ASSERT_EQ(as.Result(), 0);
    EXPECT_EQ(GetCurrentUserName(), "nobody");
    EXPECT_EQ(BuildExclusionList(root / "none").front(), platform::HomeFolderOfUser(nobody->pw_uid) + "/.cache");
}
