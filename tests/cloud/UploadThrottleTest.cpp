/*
 * Drives the upload throttle with a scripted prober and a hand-moved clock, so that minutes of
 * pacing and probing pass in next to no real time. The free tests check the byte texts, the
 * tunables and the probe host; the fixture's tests call SetParameters first and then either
 * RegisterTransfer and GetAllowedBytes for pacing, or ComputeDefaultLatency followed by repeated
 * ComputeLatency calls for the speed search. What happened is read back from GetState, the
 * statistics log and the captured engine log. Configuration, engine log callback and folder
 * overrides outlive a single test, so they are reset around the tests.
 */
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <future>
#include <regex>

#include "cloud/UploadThrottle.h"
#include "core/Configuration.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "platform/KnownFolders.h"
#include "platform/Text.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "ThrottleFakes.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using throttletest::Echo;
using throttletest::FakeClock;
using throttletest::FakeNetwork;
using throttletest::FakeProber;

namespace {

// Collects the engine log for one test. The mutex guards lines because the callback runs on
// whichever thread logs.
struct EngineLog {
    std::mutex m;
    std::vector<std::pair<int, std::string>> lines;
    // ctx is the EngineLog handed to SetLogCallback, so that object must live until the callback
    // is removed.
    static void Callback(void* ctx, const char16_t* text, int level) {
        auto* self = static_cast<EngineLog*>(ctx);
        std::lock_guard<std::mutex> lock(self->m);
        self->lines.emplace_back(level, UnicodeToUTF8(text));
    }
    bool Has(int level, const std::string& text) {
        std::lock_guard<std::mutex> lock(m);
        for (const auto& [l, t] : lines) {
            if (l == level && t == text) return true;
        }
        return false;
    }
};

// FakeClock::kLocal as the statistics log prints it, 26 characters. An array, not a pointer, so
// that sizeof gives the length plus the closing null.
const char kStamp[] = "2026/03/07 09:05:01.042 | ";

// The manager owns its prober, but the prober shares clock and net with the test, which can
// therefore change the script and move time between calls.
class ThrottleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLogForTesting();
        ResetConfigurationForTesting();
        ASSERT_TRUE(LoadConfiguration(R"({"RemoteBackupThrottleProbeHost":"127.0.0.1"})"));
        SetLogCallback(&EngineLog::Callback, &engineLog);
        clock = std::make_shared<FakeClock>();
        net = std::make_shared<FakeNetwork>();
        mgr = std::make_unique<UploadThrottleMgr>(std::make_unique<FakeProber>(clock, net), clock);
    }
    void TearDown() override {
        mgr.reset();
        // Removes the callback before engineLog, which it points to, is destroyed with the
        // fixture.
        ResetLogForTesting();
        ResetConfigurationForTesting();
        platform::ClearKnownFolderOverrides();
    }

    UploadThrottleParams Params(int type) const {
        UploadThrottleParams p;
        p.strLogFilePath = dir / "stats.log";
        p.nThrottlingType = type;
        // 100 percent makes automatic mode certain to switch on; statistics stay off unless the
        // test asks for them or the mode is forced.
        p.nEnablePercent = 100;
        return p;
    }

    // The statistics log's lines without their time stamp.
    std::vector<std::string> StatsLines() const {
        const std::string text = UnicodeToUTF8(platform::LeBytesToUtf16(ReadFile(dir / "stats.log")));
        std::vector<std::string> lines;
        size_t pos = 0;
        while (pos < text.size()) {
            const size_t end = text.find("\r\n", pos);
            // Text after the last CRLF still counts as a line; a message's own lone line feed
            // doesn't split it.
            std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            EXPECT_EQ(line.rfind(kStamp, 0), 0u) << line;
            // The minimum keeps substr from throwing when a line is shorter than the stamp.
            lines.push_back(line.substr(std::min(line.size(), sizeof kStamp - 1)));
            if (end == std::string::npos) break;
            pos = end + 2;
        }
        return lines;
    }
    bool StatsHas(const std::string& line) const {
        const auto lines = StatsLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // An automatic throttle that is on, with the idle latency measured.
    void StartAuto(UploadThrottleParams p, uint32_t idleRtt = 20) {
        // The mode must be on before the idle latency can be measured. With the usual 20 ms,
        // latency counts as affected from 95 ms, the larger of 20 x 1.25 = 25 and 20 + 75 = 95. A
        // failed ASSERT here leaves only the helper, not the calling test.
        mgr->SetParameters(p);
        net->usual.rttMs = idleRtt;
        ASSERT_TRUE(mgr->ComputeDefaultLatency(nullptr));
    }

    // One whole throttled measurement with every probe answering in rtt ms.
    void Measure(uint32_t rtt) {
        net->usual = Echo{kProbeStatusSuccess, rtt};
        clock->Advance(300000);  // past either stage's waiting time
        // The first call after the wait leaves the sampling under way; the later ones, a second of
        // fake time apart, let it go on until a result is reached.
        ASSERT_TRUE(mgr->ComputeLatency(false, nullptr));
        ASSERT_TRUE(mgr->GetState().sampling);
        // The limit of 100 rounds turns a measurement that never ends into a failure instead of a
        // hang.
        for (int i = 0; i < 100 && mgr->GetState().sampling; ++i) {
            clock->Advance(1000);
            mgr->ComputeLatency(false, nullptr);
        }
        ASSERT_FALSE(mgr->GetState().sampling);
    }

    TempDir dir;
    EngineLog engineLog;
    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<FakeNetwork> net;
    std::unique_ptr<UploadThrottleMgr> mgr;
};

}  // namespace

// --- texts and settings ---------------------------------------------------------

TEST(FormatBytesTest, UnitsAndBoundaries) {
    // A unit is left only above 1024, not at it: 1024 prints as bytes, 1025 as 1.00 KB. Megabytes
    // are the last unit, so 5000000000 / 1048576 gives 4768.37 MB.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0.00 B"},           {1024, "1024.00 B"},       {1025, "1.00 KB"},
        {20480, "20.00 KB"},     {1048576, "1024.00 KB"},   {1048577, "1.00 MB"},
        {104857600, "100.00 MB"}, {5000000000LL, "4768.37 MB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatBytes(bytes), text) << bytes;
}

TEST(ThrottleTunablesTest, NamesAndConversions) {
    ResetConfigurationForTesting();
    UploadThrottleParams p;
    int32_t target = -1;
    // The tunables as at load give the record's own defaults.
    ASSERT_TRUE(ReadUploadThrottleTunables(p, target));
    const UploadThrottleParams defaults;
    EXPECT_EQ(p.nMinUploadSpeed, defaults.nMinUploadSpeed);
    EXPECT_EQ(p.dwComputeLatencyFreq, defaults.dwComputeLatencyFreq);
    EXPECT_EQ(p.dwAdjustLatencyFreq, defaults.dwAdjustLatencyFreq);
    EXPECT_EQ(p.nBWExtremityDif, defaults.nBWExtremityDif);
    EXPECT_EQ(target, 3);

    // Minimum bandwidth is given in KiB/s and becomes bytes per second, 30 to 30720; the two
    // frequencies are given in seconds and become milliseconds, 45 to 45000. The other values are
    // taken as they are.
    ASSERT_TRUE(LoadConfiguration(R"({"RemoteBackupThrottleMinBandwidth":30,
        "RemoteBackupThrottleComputeLatencyFreq":45, "RemoteBackupThrottleAdjustLatencyFreq":600,
        "RemoteBackupThrottleBwExtremityDif":5000, "RemoteBackupThrottleLatencyPercentAnomaly":40,
        "RemoteBackupThrottleMinLatencyDif":90, "RemoteBackupThrottleTarget":2,
        "RemoteBackupThrottleEnablePercent":100, "RemoteBackupThrottleSendStatsPerThousand":7})"));
    p = UploadThrottleParams{};
    p.strLogFilePath = "/x/stats.log";
    ASSERT_TRUE(ReadUploadThrottleTunables(p, target));
    EXPECT_EQ(p.nMinUploadSpeed, 30 * 1024);
    EXPECT_EQ(p.dwComputeLatencyFreq, 45000);
    EXPECT_EQ(p.dwAdjustLatencyFreq, 600000);
    EXPECT_EQ(p.nEnablePercent, 100);
    EXPECT_EQ(p.nEnableStatisticsPerthousand, 7);
    EXPECT_EQ(p.nBWExtremityDif, 5000);
    EXPECT_EQ(p.nLatencyPercentAnomaly, 40);
    EXPECT_EQ(p.nMinLatencyDif, 90);
    EXPECT_EQ(target, 2);
    EXPECT_EQ(p.strLogFilePath, "/x/stats.log");  // not a tunable: kept
    EXPECT_EQ(p.nIncreasePercent, 10);
    // The configured target of 2 goes to target alone; the record's throttling type stays at its
    // default.
    EXPECT_EQ(p.nThrottlingType, 1);

    // Conversions that would overflow stop at the largest int.
    ASSERT_TRUE(LoadConfiguration(R"({"RemoteBackupThrottleMinBandwidth":2147483647,
        "RemoteBackupThrottleAdjustLatencyFreq":-2147483648})"));
    // 2147483647 x 1024 and -2147483648 x 1000 both leave the int32 range, so the first stops at
    // the largest value and the second at the smallest.
    ASSERT_TRUE(ReadUploadThrottleTunables(p, target));
    EXPECT_EQ(p.nMinUploadSpeed, INT32_MAX);
    EXPECT_EQ(p.dwAdjustLatencyFreq, INT32_MIN);
    // p still held 100 from the read before: an absent enable percentage is written as 0, where
    // other absent tunables keep the record's default.
    EXPECT_EQ(p.nEnablePercent, 0);
    ResetConfigurationForTesting();
}

// A configuration that turns the throttle on but leaves tunables out keeps
// the record's defaults for those: zeros would throttle uploads to nothing.
TEST(ThrottleTunablesTest, AbsentTunablesKeepTheRecordsDefaults) {
    const UploadThrottleParams d;
    struct Case {
        const char* config;
        int32_t minSpeed, computeFreq, adjustFreq, extremity, anomaly, latencyDif;
    };
    // A value of the wrong kind counts as absent: the string "90" and the fraction 2.5 leave the
    // defaults in place. An explicit 0 is a value and is taken. 40 KiB gives 40960.
    const Case cases[] = {
        {R"({"RemoteBackupThrottleEnablePercent":100})", d.nMinUploadSpeed, d.dwComputeLatencyFreq,
         d.dwAdjustLatencyFreq, d.nBWExtremityDif, d.nLatencyPercentAnomaly, d.nMinLatencyDif},
        {R"({"RemoteBackupThrottleMinBandwidth":40,"RemoteBackupThrottleMinLatencyDif":"90"})", 40960,
         d.dwComputeLatencyFreq, d.dwAdjustLatencyFreq, d.nBWExtremityDif, d.nLatencyPercentAnomaly, d.nMinLatencyDif},
        {R"({"RemoteBackupThrottleComputeLatencyFreq":0,"RemoteBackupThrottleBwExtremityDif":2.5})", d.nMinUploadSpeed,
         0, d.dwAdjustLatencyFreq, d.nBWExtremityDif, d.nLatencyPercentAnomaly, d.nMinLatencyDif},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        ResetConfigurationForTesting();
        ASSERT_TRUE(LoadConfiguration(c.config));
        UploadThrottleParams p;
        int32_t target = -1;
        ASSERT_TRUE(ReadUploadThrottleTunables(p, target));
        EXPECT_EQ(p.nMinUploadSpeed, c.minSpeed);
        EXPECT_EQ(p.dwComputeLatencyFreq, c.computeFreq);
        EXPECT_EQ(p.dwAdjustLatencyFreq, c.adjustFreq);
        EXPECT_EQ(p.nBWExtremityDif, c.extremity);
        EXPECT_EQ(p.nLatencyPercentAnomaly, c.anomaly);
        EXPECT_EQ(p.nMinLatencyDif, c.latencyDif);
    }
    ResetConfigurationForTesting();
}

TEST(ThrottleProbeHostTest, SettingAndDefault) {
    ResetConfigurationForTesting();
    EXPECT_EQ(GetThrottleProbeHost(), kDefaultThrottleProbeHost);
    ASSERT_TRUE(LoadConfiguration(R"({"RemoteBackupThrottleProbeHost":"127.0.0.1"})"));
    EXPECT_EQ(GetThrottleProbeHost(), "127.0.0.1");
    ASSERT_TRUE(LoadConfiguration(R"({"RemoteBackupThrottleProbeHost":""})"));
    EXPECT_EQ(GetThrottleProbeHost(), kDefaultThrottleProbeHost);
    ResetConfigurationForTesting();
}

TEST_F(ThrottleTest, StatisticsLogLivesUnderCommonAppData) {
    // The override ends in a slash, and the expected path has no doubled one.
    platform::SetKnownFolderOverride(platform::kFolderCommonAppData, dir.path() + "/var/lib/");
    const std::string path = GetThrottlingLogPath();
    EXPECT_EQ(path, dir.path() + "/var/lib/Quillmere/BackupThrottling.log");

    UploadThrottleParams p = Params(eUploadThrottleForced);
    p.strLogFilePath = path;
    p.nDesiredSpeed = 40000;
    mgr->SetParameters(p);  // forced mode always keeps statistics
    // The log exists, still empty, as soon as the parameters are set; the test itself makes none
    // of the folders on the way.
    EXPECT_EQ(GetFileSizeByPath(path), 0);
}

// --- modes ----------------------------------------------------------------------------

TEST_F(ThrottleTest, ModesSetByParameters) {
    // enabled means that transfers register, limiting that currentMax is enforced; the two differ
    // while automatic or forced mode has no speed to hold yet. An optimal of -1 means that none is
    // known.
    struct Case {
        const char* name;
        int type, enablePercent, prevOptimal, specified, desired;
        bool enabled, limiting;
        int32_t currentMax, optimal;
        bool statsLog;
    };
    // An earlier optimum is taken over only when it lies above the minimum speed: 50000 does,
    // 20480 does not. Fixed and forced mode ignore the enable percentage, which is 0 in their
    // rows.
    const Case cases[] = {
        {"off", 0, 100, -1, 0, 0, false, false, 0, -1, false},
        {"auto, never on", 1, 0, -1, 0, 0, false, false, 0, -1, false},
        {"auto, always on", 1, 100, -1, 0, 0, true, false, 0, -1, false},
        {"auto, earlier optimum", 1, 100, 50000, 0, 0, true, true, 50000, 50000, false},
        {"auto, earlier optimum at the minimum", 1, 100, 20480, 0, 0, true, false, 0, -1, false},
        {"fixed", 2, 0, -1, 30000, 0, true, true, 30000, -1, false},
        {"forced", 3, 0, -1, 0, 40000, true, false, 0, -1, true},
        {"forced, earlier optimum", 3, 0, 60000, 0, 40000, true, true, 60000, 60000, true},
        {"unknown", 7, 100, 50000, 0, 0, false, false, 0, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An automatic throttle that was switched off once stays off, so reusing one manager would
        // spoil the rows after "never on".
        auto fresh = std::make_unique<UploadThrottleMgr>(std::make_unique<FakeProber>(clock, net), clock);
        const std::string log = dir / (std::string(c.name) + ".log");
        UploadThrottleParams p = Params(c.type);
        p.strLogFilePath = log;
        p.nEnablePercent = c.enablePercent;
        p.nPrevOptimalSpeed = c.prevOptimal;
        p.nSpecifiedSpeed = c.specified;
        p.nDesiredSpeed = c.desired;
        fresh->SetParameters(p);
        const auto s = fresh->GetState();
        EXPECT_EQ(s.enabled, c.enabled);
        EXPECT_EQ(s.limiting, c.limiting);
        EXPECT_EQ(s.currentMaximum, c.currentMax);
        EXPECT_EQ(s.optimalSpeed, c.optimal);
        // Off is a known mode and counts as initialised; type 7 does not.
        EXPECT_EQ(s.initialised, c.type >= 0 && c.type <= 3);
        EXPECT_EQ(PathExists(log), c.statsLog);
    }
    EXPECT_TRUE(engineLog.Has(eLogInfo, "Setting parameters.."));
    EXPECT_TRUE(engineLog.Has(eLogInfo, "UploadThrottleMgr: Upload throttle disabled."));
    EXPECT_TRUE(engineLog.Has(eLogInfo, "UploadThrottleMgr: Setting max upload speed to 29.30 KB"));
    EXPECT_TRUE(engineLog.Has(eLogInfo, "UploadThrottleMgr: Forcing the upload to throttle at 39.06 KB."));
    // The drawn numbers differ from run to run, hence patterns in place of fixed text; the line
    // sought comes from the row with 0 percent.
    const std::regex autoLine(R"(UploadThrottleMgr: Running in auto mode\. Enabled: false \(\d+\)\. )"
                              R"(Send Statistics:false\(\d+\))");
    bool found = false;
    for (const auto& [level, text] : engineLog.lines) found = found || std::regex_match(text, autoLine);
    EXPECT_TRUE(found);
}

TEST_F(ThrottleTest, AutomaticModeDrawsOnce) {
    UploadThrottleParams p = Params(eUploadThrottleAuto);
    p.nEnableStatisticsPerthousand = 1000;
    mgr->SetParameters(p);
    EXPECT_TRUE(mgr->IsEnabled());
    EXPECT_TRUE(PathExists(dir / "stats.log"));
    p.nEnablePercent = 0;
    mgr->SetParameters(p);
    EXPECT_FALSE(mgr->IsEnabled());
    p.nEnablePercent = 100;
    mgr->SetParameters(p);
    EXPECT_FALSE(mgr->IsEnabled());  // no second draw
}

TEST_F(ThrottleTest, TransfersRegisterOnlyWhenEnabled) {
    EXPECT_EQ(mgr->RegisterTransfer(1000), -1);
    EXPECT_EQ(mgr->GetState().transfers, 0u);

    UploadThrottleParams p = Params(eUploadThrottleFixed);
    p.nSpecifiedSpeed = 100000;
    mgr->SetParameters(p);
    EXPECT_EQ(mgr->RegisterTransfer(1048576), 1);
    EXPECT_EQ(mgr->RegisterTransfer(5242880), 2);
    mgr->SetParameters(Params(eUploadThrottleOff));
    // A transfer that began while the throttle was on is forgotten all the same.
    mgr->UnregisterTransfer(1);
    mgr->UnregisterTransfer(2);
    mgr->UnregisterTransfer(7);
    EXPECT_EQ(mgr->GetState().transfers, 0u);
}

// --- the statistics log -------------------------------------------------------------

TEST_F(ThrottleTest, StatisticsLogLineFormat) {
    UploadThrottleParams p = Params(eUploadThrottleForced);
    p.nDesiredSpeed = 40000;
    mgr->SetParameters(p);
    EXPECT_EQ(mgr->RegisterTransfer(1048576), 1);
    mgr->UnregisterTransfer(1);
    const std::string expected = platform::Utf16ToLeBytes(
        u"2026/03/07 09:05:01.042 | Transfer 1 registered. Starting to upload 1024.00 KB.\r\n"
        u"2026/03/07 09:05:01.042 | Transfer 1 finished. Upload finished.\r\n");
    const std::string bytes = ReadFile(dir / "stats.log");
    EXPECT_EQ(bytes, expected);
    // UTF-16LE without a byte-order mark.
    EXPECT_EQ(bytes.substr(0, 6), std::string("2\0000\0002\000", 6));
}

TEST_F(ThrottleTest, NoStatisticsLogWithoutTheDraw) {
    mgr->SetParameters(Params(eUploadThrottleAuto));  // per thousand 0
    EXPECT_EQ(mgr->RegisterTransfer(100), 1);
    // WriteLog may be called without a statistics log; the line is dropped and no file appears.
    mgr->WriteLog("%s", "lost");
    EXPECT_FALSE(PathExists(dir / "stats.log"));
}

TEST_F(ThrottleTest, StatisticsLogThatCannotBeCreated) {
    UploadThrottleParams p = Params(eUploadThrottleForced);
    testsupport::WriteFile(dir / "file", "x");
    // "file" is a regular file, so opening something below it fails with ENOTDIR, the 20 in the
    // logged line.
    p.strLogFilePath = dir / "file/stats.log";
    mgr->SetParameters(p);
    EXPECT_TRUE(engineLog.Has(eLogInfo, "Could not create file " + p.strLogFilePath + ". Error: 20"));
    EXPECT_EQ(mgr->RegisterTransfer(10), 1);  // the throttle works on
}

TEST_F(ThrottleTest, SendStatisticsStartsANewPeriod) {
    UploadThrottleParams p = Params(eUploadThrottleForced);
    p.nDesiredSpeed = 40000;
    mgr->SetParameters(p);
    // A log that is still empty is not sent; only an engine log line tells of it.
    mgr->SendStatistics("period");
    EXPECT_TRUE(engineLog.Has(eLogInfo, "No throttle data has been logged. No data will be sent to backend."));

    mgr->RegisterTransfer(10);
    ASSERT_GT(GetFileSizeByPath(dir / "stats.log"), 0);
    // The percent signs check that the text can be passed on without being taken as a format
    // string.
    mgr->SendStatistics("100%s %d done");
    EXPECT_EQ(GetFileSizeByPath(dir / "stats.log"), 0);
    // Ids run on across the new period, hence transfer 2 as the only line of the emptied log.
    mgr->RegisterTransfer(10);
    EXPECT_EQ(StatsLines(), std::vector<std::string>{"Transfer 2 registered. Starting to upload 10.00 B."});
}

// --- pacing -------------------------------------------------------------------------

TEST_F(ThrottleTest, UnpacedWithoutLimiting) {
    EXPECT_EQ(mgr->GetAllowedBytes(1, 5000), 5000);  // not enabled
    mgr->SetParameters(Params(eUploadThrottleAuto));
    const int t = mgr->RegisterTransfer(100);
    EXPECT_EQ(mgr->GetAllowedBytes(t, 5000), 5000);  // enabled, not limiting
    EXPECT_EQ(mgr->GetAllowedBytes(t, 0), 0);
    EXPECT_EQ(clock->TickMs(), FakeClock::kStart);
    EXPECT_TRUE(clock->sleeps.empty());
}

TEST_F(ThrottleTest, UnknownTransferIsNotPaced) {
    UploadThrottleParams p = Params(eUploadThrottleForced);
    p.nPrevOptimalSpeed = 100000;
    mgr->SetParameters(p);
    // At 100000 bytes per second a paced call would grant 10000; the full 65536 shows that an id
    // nobody registered goes through unpaced.
    EXPECT_EQ(mgr->GetAllowedBytes(99, 65536), 65536);
    EXPECT_TRUE(StatsHas("Transfer 99 not found! Uploading max bytes."));
}

TEST_F(ThrottleTest, TenthsOfTheShareEvery100Ms) {
    UploadThrottleParams p = Params(eUploadThrottleForced);  // keeps the statistics log
    // An earlier optimum makes forced mode limit at once: 100000 bytes per second, so 10000 for
    // each tenth of the 1000 ms interval.
    p.nPrevOptimalSpeed = 100000;
    mgr->SetParameters(p);
    const int t = mgr->RegisterTransfer(1048576);
    const int64_t t0 = clock->TickMs();

    // The first grant waits for the first tenth of the interval.
    EXPECT_EQ(mgr->GetAllowedBytes(t, 65536), 10000);
    EXPECT_EQ(clock->TickMs() - t0, 100);
    // Asking again at once waits until 100 ms have passed.
    EXPECT_EQ(mgr->GetAllowedBytes(t, 65536), 10000);
    EXPECT_EQ(clock->TickMs() - t0, 200);
    // After a pause three tenths at most come at once, without a wait.
    clock->Advance(450);
    // 450 ms hold four whole tenths, of which three are granted; the clock stays at 650 ms, so no
    // wait was needed.
    EXPECT_EQ(mgr->GetAllowedBytes(t, 65536), 30000);
    EXPECT_EQ(clock->TickMs() - t0, 650);
    EXPECT_EQ(mgr->GetAllowedBytes(t, 65536), 10000);
    EXPECT_EQ(clock->TickMs() - t0, 750);
    // Less than a tenth is granted as asked.
    EXPECT_EQ(mgr->GetAllowedBytes(t, 1234), 1234);
    EXPECT_EQ(clock->TickMs() - t0, 850);
    // The five grants together: 10000 + 10000 + 30000 + 10000 + 1234.
    EXPECT_EQ(mgr->GetState().bytesPassed, 61234);
    EXPECT_TRUE(StatsHas("Passing 30000 bytes to libcurl after 0ms."));
    EXPECT_TRUE(StatsHas("Passing 10000 bytes to libcurl after 100ms."));
}

// A transfer that joins during an interval halves the shares when it first
// asks; the older one has then taken more than its new share allows and
// waits, tenth by tenth, until it is due again.
TEST_F(ThrottleTest, JoiningTransferHalvesTheShares) {
    UploadThrottleParams p = Params(eUploadThrottleFixed);
    p.nSpecifiedSpeed = 100000;
    mgr->SetParameters(p);
    const int a = mgr->RegisterTransfer(1048576);
    const int64_t t0 = clock->TickMs();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(mgr->GetAllowedBytes(a, 65536), 10000);
    EXPECT_EQ(clock->TickMs() - t0, 300);

    const int b = mgr->RegisterTransfer(1048576);
    // Two transfers now share the speed: 100000 / 2 / 10 = 5000.
    EXPECT_EQ(mgr->GetAllowedBytes(b, 65536), 5000);
    EXPECT_EQ(clock->TickMs() - t0, 400);
    // 30000 taken; 25000 due at 400 ms, 30000 at 500 ms, 35000 at 600 ms.
    clock->sleeps.clear();
    // At 500 ms the 30000 due are just what the older transfer already has, so it waits on; at 600
    // ms the 5000 above them are free.
    EXPECT_EQ(mgr->GetAllowedBytes(a, 65536), 5000);
    EXPECT_EQ(clock->TickMs() - t0, 600);
    EXPECT_EQ(clock->sleeps, (std::vector<int64_t>{100, 100}));
}

// Bytes each transfer gets per 1000 ms interval when all upload without pause.
TEST_F(ThrottleTest, PacingTable) {
    struct Case {
        int32_t speed;
        int transfers;
        int wanted;
        int64_t perTransferPerInterval;
        int64_t largestGrant;
    };
    // Both divisions round down: 20480 / 3 = 6826, a tenth of that is 682, and ten grants make
    // 6820. For 1048576 the tenth is 104857, so an interval yields 1048570. At speed 5 the tenth
    // would be 0 and is raised to 1, which passes 10 bytes a second.
    const Case cases[] = {
        {100000, 1, 65536, 100000, 10000},
        {100000, 2, 65536, 50000, 5000},
        {1048576, 1, 65536, 655360, 65536},     // one grant per tenth: 64 KiB asks cap the speed
        {1048576, 1, 1048576, 1048570, 104857},
        {20480, 3, 65536, 6820, 682},
        {30000, 4, 1000, 7500, 750},
        {5, 1, 65536, 10, 1},                   // a slice is at least 1 byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.speed << " B/s, " << c.transfers << " transfers, " << c.wanted);
        auto paced = std::make_unique<UploadThrottleMgr>(std::make_unique<FakeProber>(clock, net), clock);
        UploadThrottleParams p = Params(eUploadThrottleFixed);
        p.nSpecifiedSpeed = c.speed;
        paced->SetParameters(p);
        std::vector<int> ids;
        for (int i = 0; i < c.transfers; ++i) ids.push_back(paced->RegisterTransfer(1048576));
        std::vector<int64_t> total(ids.size(), 0);
        int64_t largest = 0;
        // Ten whole intervals, the first beginning with the first call.
        const int64_t start = clock->TickMs();
        while (clock->TickMs() < start + 10 * 1000) {
            for (size_t i = 0; i < ids.size(); ++i) {
                const int g = paced->GetAllowedBytes(ids[i], c.wanted);
                // A call takes fake time, so the last round can end beyond the ten intervals; such
                // a grant isn't counted. One at exactly the end is, since a grant comes at the end
                // of its tenth: 100 ms, 200 ms and so on to 10000 ms.
                if (clock->TickMs() <= start + 10 * 1000) total[i] += g;
                largest = std::max<int64_t>(largest, g);
            }
        }
        int64_t sum = 0;
        for (size_t i = 0; i < ids.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "transfer " << i);
            sum += total[i];
            if (ids.size() == 1) {
                EXPECT_EQ(total[i], 10 * c.perTransferPerInterval);
            } else {
                // Whoever comes after the interval's end loses its last
                // tenth to the new interval.
                EXPECT_LE(total[i], 10 * c.perTransferPerInterval);
                EXPECT_GE(total[i], 9 * c.perTransferPerInterval);
            }
        }
        // The larger of the speed and 10, because the one-byte slice lets a speed of 5 pass ten
        // bytes a second.
        EXPECT_LE(sum, 10 * static_cast<int64_t>(std::max(c.speed, 10)));
        EXPECT_EQ(largest, c.largestGrant);
        clock->Advance(5000);
    }
}

// --- latency --------------------------------------------------------------------------

TEST_F(ThrottleTest, IdleLatencyIsTheTrimmedMean) {
    struct Case {
        const char* name;
        std::vector<Echo> echoes;
        float latency;
    };
    // repeat and join build scripts of exactly 30 echoes, one for each probe of a round; a shorter
    // script would be filled up from the network's usual echo.
    auto repeat = [](int n, Echo e) { return std::vector<Echo>(static_cast<size_t>(n), e); };
    auto join = [](std::vector<Echo> a, const std::vector<Echo>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Echo timeout{kProbeStatusTimedOut, 0};
    // A status that is neither success nor time-out; such replies don't enter the mean at all.
    const Echo unreachable{11003, 0};
    std::vector<Echo> ramp;
    for (uint32_t i = 1; i <= 30; ++i) ramp.push_back(Echo{kProbeStatusSuccess, i});
    // Of the usable replies the two lowest and the two highest go. 1 to 30 leaves 3 to 28, mean
    // 15.5. With 26 replies of 10 and four time-outs, 24 x 10 + 2 x 3000 = 6240 over 26 gives 240.
    // Of 5, 6, 40, 70 and 80 only 40 remains; of four replies nothing does.
    const Case cases[] = {
        {"all alike", repeat(30, Echo{0, 20}), 20.0f},
        {"two time-outs are the highest and left out", join(repeat(28, Echo{0, 20}), repeat(2, timeout)), 20.0f},
        {"two lowest and two highest left out", ramp, 15.5f},
        {"time-outs count as 3000", join(repeat(26, Echo{0, 10}), repeat(4, timeout)), 240.0f},
        {"other failures are left out", join(repeat(25, unreachable), {Echo{0, 5}, Echo{0, 6}, Echo{0, 40}, Echo{0, 70},
                                                                        Echo{0, 80}}), 40.0f},
        {"four usable replies give 0", join(repeat(26, unreachable), repeat(4, Echo{0, 50})), 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = std::make_unique<UploadThrottleMgr>(std::make_unique<FakeProber>(clock, net), clock);
        fresh->SetParameters(Params(eUploadThrottleAuto));
        net->script.assign(c.echoes.begin(), c.echoes.end());
        // The network is shared by the rows, so sends are counted as a difference.
        const int sendsBefore = net->Sends();
        ASSERT_TRUE(fresh->ComputeDefaultLatency(nullptr));
        EXPECT_FLOAT_EQ(fresh->GetState().idleLatency, c.latency);
        EXPECT_EQ(net->Sends() - sendsBefore, 30);
        EXPECT_FALSE(fresh->GetState().sampling);
        EXPECT_EQ(fresh->GetState().probes, 0u);
    }
}

TEST_F(ThrottleTest, DefaultLatencyProbesOncePerSecond) {
    UploadThrottleParams p = Params(eUploadThrottleAuto);
    p.nEnableStatisticsPerthousand = 1000;
    mgr->SetParameters(p);
    const int64_t t0 = clock->TickMs();
    ASSERT_TRUE(mgr->ComputeDefaultLatency(nullptr));
    // 30 probes a second apart, a second for the replies and the last wait.
    EXPECT_EQ(clock->TickMs() - t0, 31000);
    {
        std::lock_guard<std::mutex> lock(net->m);
        EXPECT_EQ(net->resolvedHosts, std::vector<std::string>{"127.0.0.1"});  // resolved once
        for (const ProbePayload& payload : net->payloads) EXPECT_EQ(payload, LatencyProbePayload());
    }
    const auto lines = StatsLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Setting default latency to 20.000000");
    EXPECT_EQ(lines.back(), "Latency for default mode is: 20.000000");
}

TEST_F(ThrottleTest, DefaultLatencyRefusedWhileUploading) {
    mgr->SetParameters(Params(eUploadThrottleForced));
    // One registered transfer is enough to refuse, even though it has not asked for a byte yet:
    // the idle latency must be measured without uploads.
    mgr->RegisterTransfer(100);
    EXPECT_FALSE(mgr->ComputeDefaultLatency(nullptr));
    EXPECT_EQ(net->Sends(), 0);
    EXPECT_TRUE(StatsHas("Could not compute default normal latency. There are some transfers running."));
}

TEST_F(ThrottleTest, DefaultLatencyOnlyForMeasuringModes) {
    EXPECT_FALSE(mgr->ComputeDefaultLatency(nullptr));  // not enabled
    UploadThrottleParams p = Params(eUploadThrottleFixed);
    p.nSpecifiedSpeed = 50000;
    mgr->SetParameters(p);
    EXPECT_FALSE(mgr->ComputeDefaultLatency(nullptr));
    EXPECT_FALSE(mgr->ComputeLatency(false, nullptr));
    EXPECT_EQ(net->Sends(), 0);
}

TEST_F(ThrottleTest, ProbesThatCannotBeSentEndTheSampling) {
    struct Case {
        const char* name;
        int resolveError;
        int sendsBeforeFailure;
        ProbeFailure failure;
        int code;
        std::vector<std::string> statsLines;
        std::string engineLine;
    };
    // The statistics log first gets the low-level error, if there is one, and then the reason in
    // words; the engine log gets that reason as a warning with the manager's name before it. The
    // getaddrinfo message brings its own line feed, which stands in the file before the CRLF.
    const Case cases[] = {
        {"no socket", 0, 0, ProbeFailure::eNoHandle, EPERM,
         {"Failed to create icmp handle",
          "Latency sampling stopped: no ICMP socket could be opened (Operation not permitted)."},
         "UploadThrottleMgr: Latency sampling stopped: no ICMP socket could be opened (Operation not permitted)."},
        {"unresolvable host", EAI_NONAME, -1, ProbeFailure::eNone, 0,
         {"getaddrinfo failed with error: -2\n", "Latency sampling stopped: the probe host 127.0.0.1 could not be resolved."},
         "UploadThrottleMgr: Latency sampling stopped: the probe host 127.0.0.1 could not be resolved."},
        {"send fails part-way", 0, 10, ProbeFailure::eSendFailed, ENETUNREACH,
         {"Failed to send icmp request. Error: 101",
          "Latency sampling stopped: no probe could be sent to 127.0.0.1 (Network is unreachable)."},
         "UploadThrottleMgr: Latency sampling stopped: no probe could be sent to 127.0.0.1 (Network is unreachable)."},
        {"broadcast", 0, 0, ProbeFailure::eBroadcastRefused, 0,
         {"Latency sampling stopped: 127.0.0.1 is a broadcast address and is never probed."},
         "UploadThrottleMgr: Latency sampling stopped: 127.0.0.1 is a broadcast address and is never probed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir caseDir;
        auto caseNet = std::make_shared<FakeNetwork>();
        caseNet->resolveError = c.resolveError;
        // 0 fails the first send, 10 the eleventh, and -1 none, as the unresolved host already
        // ends the sampling.
        caseNet->sendsBeforeFailure = c.sendsBeforeFailure;
        caseNet->failure = c.failure;
        caseNet->failureCode = c.code;
        auto fresh = std::make_unique<UploadThrottleMgr>(std::make_unique<FakeProber>(clock, caseNet), clock);
        UploadThrottleParams p = Params(eUploadThrottleForced);
        p.strLogFilePath = caseDir / "stats.log";
        fresh->SetParameters(p);
        const int64_t t0 = clock->TickMs();
        EXPECT_FALSE(fresh->ComputeDefaultLatency(nullptr));
        // Ends at the failed probe, not after a round of 30.
        EXPECT_LE(clock->TickMs() - t0, 1000 * std::max(c.sendsBeforeFailure, 0));
        EXPECT_FALSE(fresh->GetState().sampling);
        EXPECT_EQ(fresh->GetState().probes, 0u);
        EXPECT_FLOAT_EQ(fresh->GetState().idleLatency, -1.0f);
        const std::string text = UnicodeToUTF8(platform::LeBytesToUtf16(ReadFile(caseDir / "stats.log")));
        std::string expected;
        // Rebuilt with stamp and line ending and compared as a whole, so an extra or missing line
        // fails.
        for (const std::string& line : c.statsLines) expected += kStamp + line + "\r\n";
        EXPECT_EQ(text, expected);
        EXPECT_TRUE(engineLog.Has(eLogWarning, c.engineLine));
    }
}

TEST_F(ThrottleTest, UnresolvedHostIsTriedAgainNextTime) {
    mgr->SetParameters(Params(eUploadThrottleAuto));
    net->resolveError = EAI_AGAIN;
    EXPECT_FALSE(mgr->ComputeDefaultLatency(nullptr));
    net->resolveError = 0;
    clock->Advance(1000);
    // A failed lookup is not remembered, so the second measurement resolves the host again and
    // goes through.
    EXPECT_TRUE(mgr->ComputeDefaultLatency(nullptr));
    std::lock_guard<std::mutex> lock(net->m);
    EXPECT_EQ(net->resolvedHosts.size(), 2u);
}

TEST_F(ThrottleTest, ProbeNeverReportedCountsAsTimedOut) {
    mgr->SetParameters(Params(eUploadThrottleAuto));
    net->usual = Echo{kProbeStatusSuccess, 20, true};
    const int64_t t0 = clock->TickMs();
    ASSERT_TRUE(mgr->ComputeDefaultLatency(nullptr));
    EXPECT_FLOAT_EQ(mgr->GetState().idleLatency, 3000.0f);
    // The last probe went out at 29 s and is given up 5 s later.
    EXPECT_EQ(clock->TickMs() - t0,
              29000 + UploadThrottleMgr::kProbeTimeoutMs + UploadThrottleMgr::kProbeGraceMs + 1000);
}

TEST_F(ThrottleTest, StopEventEndsTheMeasurement) {
    mgr->SetParameters(Params(eUploadThrottleAuto));
    // The event has to stay set once seen, for the second call below relies on finding it set.
    platform::CEvent stop(true);
    net->onSend = [&] {
        // The hook runs before its own send is counted, so 4 means that the fifth is going out;
        // hence five sends in all. It runs outside the network's lock, which Sends takes.
        if (net->Sends() == 4) stop.Set();
    };
    EXPECT_FALSE(mgr->ComputeDefaultLatency(&stop));
    EXPECT_EQ(net->Sends(), 5);
    EXPECT_EQ(mgr->GetState().probes, 0u);
    EXPECT_FALSE(mgr->ComputeDefaultLatency(&stop));  // already set: no probe at all
    EXPECT_EQ(net->Sends(), 5);
}

TEST_F(ThrottleTest, NoLockHeldWhileAProbeGoesOut) {
    mgr->SetParameters(Params(eUploadThrottleAuto));
    int unblocked = 0;
    auto otherThreadGetsTheLock = [&] {
        // GetState has to come from another thread: on this one, the hook runs inside the
        // manager's own call.
        auto f = std::async(std::launch::async, [&] { return mgr->GetState().enabled; });
        if (f.wait_for(std::chrono::seconds(5)) == std::future_status::ready && f.get()) ++unblocked;
    };
    net->onResolve = otherThreadGetsTheLock;
    net->onSend = otherThreadGetsTheLock;
    ASSERT_TRUE(mgr->ComputeDefaultLatency(nullptr));
    EXPECT_EQ(unblocked, 31);  // one resolution and 30 sends
}

// --- speed search ---------------------------------------------------------------------

TEST_F(ThrottleTest, UnaffectedLatencyLeavesUploadsUnpaced) {
    UploadThrottleParams p = Params(eUploadThrottleAuto);
    p.nEnableStatisticsPerthousand = 1000;
    StartAuto(p);
    Measure(94);  // below max(20 x 1.25, 20 + 75)
    auto s = mgr->GetState();
    EXPECT_FALSE(s.limiting);
    EXPECT_EQ(s.stage, 1);
    EXPECT_FLOAT_EQ(s.throttledLatency, 94.0f);
    EXPECT_TRUE(StatsHas("Throttling disabled. Network latency is not affected"));
    // Settled: the next measurement comes after the longer wait.
    clock->Advance(30000);
    EXPECT_FALSE(mgr->ComputeLatency(false, nullptr));
    clock->Advance(270000);
    EXPECT_TRUE(mgr->ComputeLatency(false, nullptr));
    EXPECT_TRUE(StatsHas("Recomputing latency. Timeout: 300000"));
}

TEST_F(ThrottleTest, ThrottledMeasurementNeedsTheIdleLatency) {
    mgr->SetParameters(Params(eUploadThrottleAuto));
    // Far enough ahead that no waiting time stands in the way: the refusal comes from the idle
    // latency that is missing.
    clock->Advance(300000);
    EXPECT_FALSE(mgr->ComputeLatency(false, nullptr));
    EXPECT_EQ(net->Sends(), 0);
}

TEST_F(ThrottleTest, SearchNarrowsInQuarterSteps) {
    UploadThrottleParams p = Params(eUploadThrottleAuto);
    p.nEnableStatisticsPerthousand = 1000;
    StartAuto(p);
    // The state expected after one whole measurement; the rows build on each other and can't be
    // reordered.
    struct Step {
        uint32_t rtt;
        int32_t current, low, high;
    };
    // Affected from 95 ms on.
    const Step steps[] = {
        {95, 104857600, 20480, 104857600},       // affected: the search begins at 100 MiB/s
        {200, 26229760, 20480, 104857600},       // too fast: a quarter of the way up from the low bound
        {50, 45886720, 26229760, 104857600},     // fine: raise the low bound
        {200, 31144000, 26229760, 45886720},
        {200, 27458320, 26229760, 31144000},
        {50, 28379740, 27458320, 31144000},
    };
    // The next speed is low + (high - low) / 4. In the second row that is 20480 + 104837120 / 4 =
    // 26229760. The third raises the low bound to that speed: 26229760 + 78627840 / 4 = 45886720.
    // The fourth lowers the high bound to 45886720 instead, which gives 31144000.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.rtt);
        Measure(s.rtt);
        const auto st = mgr->GetState();
        EXPECT_TRUE(st.limiting);
        EXPECT_EQ(st.currentMaximum, s.current);
        EXPECT_EQ(st.lowBound, s.low);
        EXPECT_EQ(st.highBound, s.high);
        EXPECT_EQ(st.stage, 0);
        EXPECT_FALSE(st.settledSearch);
    }
    EXPECT_TRUE(StatsHas("Setting max upload speed to 100.00 MB first time."));
    EXPECT_TRUE(StatsHas("Setting max upload speed to 25.01 MB. Interval: [20.00 KB, 100.00 MB]."));
    // Fine from here on: the low bound climbs until the interval is narrow.
    for (int i = 0; i < 40 && !mgr->GetState().settledSearch; ++i) Measure(50);
    const auto st = mgr->GetState();
    ASSERT_TRUE(st.settledSearch);
    EXPECT_EQ(st.stage, 1);
    EXPECT_EQ(st.optimalSpeed, st.currentMaximum);
    // Each fine answer takes a quarter off the interval, 3685680 to 2764260 and so on, until it is
    // no wider than nBWExtremityDif.
    EXPECT_LE(st.highBound - st.lowBound, p.nBWExtremityDif);
    // Only the low bound moved in that loop, so the speed found lies between the last one in the
    // table and the high bound left there.
    EXPECT_GE(st.currentMaximum, 28379740);
    EXPECT_LT(st.currentMaximum, 31144000);
    EXPECT_TRUE(StatsHas("Detected Optimal speed: " + FormatBytes(st.optimalSpeed) +
                         ". Running at this speed for a longer while."));
}

TEST_F(ThrottleTest, NarrowIntervalStillAffectedStartsAgainFromTheMinimum) {
    UploadThrottleParams p = Params(eUploadThrottleAuto);
    p.nEnableStatisticsPerthousand = 1000;
    p.nBWExtremityDif = 200000000;  // every interval counts as narrow
    StartAuto(p);
    Measure(300);
    Measure(300);
    const auto st = mgr->GetState();
    // An ordinary search would now go down to 26229760. As the interval counts as narrow and
    // latency is still affected, the bounds span the full range again and the speed stays at the
    // top.
    EXPECT_EQ(st.currentMaximum, 104857600);
    EXPECT_EQ(st.lowBound, 20480);
    EXPECT_EQ(st.highBound, 104857600);
    EXPECT_FALSE(st.settledSearch);
    EXPECT_TRUE(StatsHas("Detected latency computation anomaly! Trying to decrease the speed. "
                         "Interval: [20.00 KB, 100.00 MB]"));
}

TEST_F(ThrottleTest, SettledSearchTakesFineSteps) {
    UploadThrottleParams p = Params(eUploadThrottleAuto);
    p.nEnableStatisticsPerthousand = 1000;
    p.nPrevOptimalSpeed = 100000;  // settled from the start
    StartAuto(p);
    struct Step {
        uint32_t rtt;
        int32_t current, optimal, rounds;
        bool increasing;
    };
    // The rise is the larger of 10% of the optimum and 10240: for 100000 that is 10240, for 110240
    // it is 11024, so the last row gives 20480 + 11024 = 31504. Halving runs 110240, 55120, 27560;
    // the next half, 13780, lies under the minimum of 20480 and is raised to it.
    const Step steps[] = {
        {50, 110240, 100000, 0, true},    // fine: up by max(10% of the optimum, 10240)
        {50, 120480, 100000, 0, true},
        {200, 110240, 110240, 0, false},  // affected after a rise: one step back, the new optimum
        {200, 55120, 110240, 0, false},   // affected again: halve
        {200, 27560, 110240, 0, false},
        {200, 20480, 110240, 1, false},   // not below the minimum
        {200, 20480, 110240, 1, false},   // the count restarts with every measurement
        {50, 31504, 110240, 0, true},     // up by 10% of the optimum
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.rtt << " -> " << s.current);
        Measure(s.rtt);
        const auto st = mgr->GetState();
        EXPECT_EQ(st.currentMaximum, s.current);
        EXPECT_EQ(st.optimalSpeed, s.optimal);
        EXPECT_EQ(st.roundsAtMinimum, s.rounds);
        EXPECT_EQ(st.increasing, s.increasing);
    }
    EXPECT_TRUE(engineLog.Has(eLogInfo, "Max bytes to upload: 110240."));
    EXPECT_TRUE(StatsHas("Optimal speed already found. Starting the upload at 97.66 KB"));
    EXPECT_TRUE(StatsHas("Detected optimal speed for subsequent adjustments: 107.66 KB."));
    EXPECT_TRUE(StatsHas("Running at min upload speed. Count: 1"));
    EXPECT_TRUE(StatsHas("Setting max upload speed to 30.77 KB."));
}

// However low the configured minimum, the search never goes below 1 KiB/s,
// and an earlier optimum below that is not taken over.
TEST_F(ThrottleTest, MinimumSpeedIsNeverBelowOneKiB) {
    UploadThrottleParams p = Params(eUploadThrottleAuto);
    p.nMinUploadSpeed = 0;
    p.nPrevOptimalSpeed = 1000;
    StartAuto(p);
    // 1000 lies below the floor of 1024 and is ignored, so no optimum is known.
    EXPECT_EQ(mgr->GetState().optimalSpeed, -1);
    Measure(300);  // affected: the search starts at the top
    // Each answer is a bad one, so the search keeps being pushed down; 40 rounds give it ample
    // chance to pass the floor.
    for (int i = 0; i < 40; ++i) Measure(300);
    const auto st = mgr->GetState();
    EXPECT_GE(st.currentMaximum, 1024);
    EXPECT_GE(st.lowBound, 1024);
}

// A clock whose sleeps wait at a gate the test opens; a sleep wakes at the
// time it was due (threads sleeping at once share the time that passes).
class GateClock : public IThrottleClock {
public:
    int64_t TickMs() override { return m_now; }
    platform::LocalTime NowLocal() override { return FakeClock::kLocal; }
    void SleepMs(int64_t ms) override {
        std::unique_lock<std::mutex> lock(m_m);
        // Fixed before the wait: two threads that begin to sleep at the same time are due at the
        // same time.
        const int64_t due = m_now + ms;
        ++m_sleepers;
        // The wait lets go of the mutex, so a second sleeper and Sleepers can get in. Once the
        // gate is open, later sleeps pass straight through.
        m_cv.wait(lock, [this] { return m_open; });
        --m_sleepers;
        // Time only moves forward and isn't added up: two sleeps of 100 ms from the same moment
        // end at 100, not 200.
        if (m_now < due) m_now = due;
    }
    bool WaitForEvent(platform::CEvent& event, uint32_t) override { return event.IsSet(); }
    int Sleepers() {
        std::lock_guard<std::mutex> lock(m_m);
        return m_sleepers;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_m);
        m_open = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_m;
    std::condition_variable m_cv;
    bool m_open = false;
    int m_sleepers = 0;
    std::atomic<int64_t> m_now{FakeClock::kStart};
};

// A paced upload sleeps without the throttle's lock: another transfer
// registers and asks meanwhile, and the sleeper, once awake, takes the share
// that the newcomer made (half), not the one it had before.
TEST_F(ThrottleTest, ASleepingTransferLetsOthersGoOn) {
    auto gate = std::make_shared<GateClock>();
    // Replaces the fixture's manager. The prober keeps the fixture's clock, which doesn't matter
    // since fixed mode sends no probes.
    mgr = std::make_unique<UploadThrottleMgr>(std::make_unique<FakeProber>(clock, net), gate);
    UploadThrottleParams p = Params(eUploadThrottleFixed);
    p.nSpecifiedSpeed = 100000;
    mgr->SetParameters(p);
    const int a = mgr->RegisterTransfer(1048576);
    std::atomic<int> grantA{-1}, grantB{-1};
    std::thread first([&] { grantA = mgr->GetAllowedBytes(a, 65536); });
    ASSERT_TRUE(testsupport::WaitFor([&] { return gate->Sleepers() == 1; }));
    std::thread second([&] {
        const int b = mgr->RegisterTransfer(1048576);
        grantB = mgr->GetAllowedBytes(b, 65536);
    });
    // Both must be asleep before the gate opens, or the first could wake alone and take its old
    // share of 10000.
    EXPECT_TRUE(testsupport::WaitFor([&] { return gate->Sleepers() == 2; }));
    gate->Open();
    first.join();
    second.join();
    EXPECT_EQ(grantA, 5000);
    EXPECT_EQ(grantB, 5000);
    EXPECT_EQ(gate->TickMs() - FakeClock::kStart, 100);
}

TEST_F(ThrottleTest, ForcedModeSearchesTowardTheDesiredSpeed) {
    UploadThrottleParams p = Params(eUploadThrottleForced);
    p.nDesiredSpeed = 3000000;
    StartAuto(p);
    Measure(20);  // forced mode limits whatever the latency
    EXPECT_EQ(mgr->GetState().currentMaximum, UploadThrottleMgr::kFirstSearchSpeed);
    // Latency stays at 20 ms throughout, so it is the desired speed that steers the search; 60
    // rounds bound the loop.
    for (int i = 0; i < 60 && !mgr->GetState().settledSearch; ++i) Measure(20);
    const auto st = mgr->GetState();
    ASSERT_TRUE(st.settledSearch);
    // The speed found must lie just under the desired one, no further off than the width at which
    // an interval counts as narrow.
    EXPECT_LT(st.optimalSpeed, p.nDesiredSpeed);
    EXPECT_GE(st.optimalSpeed, p.nDesiredSpeed - p.nBWExtremityDif);
    // The pacing now enforces the speed found.
    const int t = mgr->RegisterTransfer(1048576);
    // Asking for 1048576 bytes keeps the request from being the limit: a tenth of a speed below
    // 3000000 is under 300000.
    EXPECT_EQ(mgr->GetAllowedBytes(t, 1 << 20), st.optimalSpeed / 10);
}
