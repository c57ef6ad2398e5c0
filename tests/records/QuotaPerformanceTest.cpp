/*
 * Runs the quota refresh timer, the low-space check and the performance gate for scheduled backups
 * against a registry kept in a temporary folder. Time comes from a settable clock, so hours pass
 * by assignment and the tests compare stored dates exactly. The timeline tests are ordered
 * sequences: each step relies on the registry values and clock position left by the one before, so
 * moving or removing a step changes what later ones mean.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <thread>

#include "core/Log.h"
#include "core/RegistryStore.h"
#include "records/PerformanceModel.h"
#include "records/QuotaCache.h"
#include "support/CapturedCallbacks.h"
#include "support/TempDir.h"

using testsupport::CapturedCallbacks;
using testsupport::TempDir;

namespace {

// Dates are counted in days, so a minute is 1/1440 and an hour 1/24 of the unit.
constexpr double kMinute = 1.0 / 1440.0;
constexpr double kHour = 1.0 / 24.0;
// The half day is exact in binary, so a stored copy can be compared with EXPECT_EQ.
constexpr double kStart = 45000.5;

struct FakeClock {
    double now = kStart;
    OleClock fn() {
        // The function holds a pointer to this clock and reads it at each call. Changing now
        // therefore moves time for models already built, and the clock must outlive them.
        return [this] { return now; };
    }
};

class RegistryRecords : public ::testing::Test {
protected:
    // The variable is set before any registry access, and each test has its own folder, so values
    // do not carry over from one test to the next.
    void SetUp() override { setenv("QUILLMERE_FOLDER_ROOT", root.path().c_str(), 1); }
    void TearDown() override {
        ResetLogForTesting();
        unsetenv("QUILLMERE_FOLDER_ROOT");
    }

    // Answers false for a missing value, a type other than binary or a length other than 8, and
    // then leaves out unchanged. The bytes are copied rather than cast because the buffer need not
    // be aligned for a double.
    static bool ReadDate(eRegistryHive hive, const char* name, double& out) {
        RegValue v;
        if (OpenRegistryHive(hive).ReadValue(kInformationKey, name, v) != RegResult::kOk) return false;
        if (v.type != eRegBinary || v.data.size() != 8) return false;
        std::memcpy(&out, v.data.data(), 8);
        return true;
    }
    // Tests presence only; a value of any type or size counts.
    static bool Has(eRegistryHive hive, const char* name) {
        RegValue v;
        return OpenRegistryHive(hive).ReadValue(kInformationKey, name, v) == RegResult::kOk;
    }

    TempDir root;
};

}  // namespace

TEST_F(RegistryRecords, QuotaRefreshTimeline) {
    FakeClock clock;
    // The first question only starts the clock.
    EXPECT_FALSE(IsQuotaRefreshDue(clock.fn()));
    double stored = 0;
    ASSERT_TRUE(ReadDate(eRegistryHive::LocalMachine, "LastRetrievedQuota", stored));
    EXPECT_EQ(stored, kStart);
    // Looks in the hive's file itself, to show that the date reached the disk.
    EXPECT_EQ(testsupport::ReadFile(root / "data/registry-machine.json").find("LastRetrievedQuota") != std::string::npos,
              true);

    // Due means more than 60 whole minutes. All steps count from the same stored time: the third
    // is due, and the fourth is still due only because asking does not move that time.
    struct Step {
        double after;  // since the stored time
        bool due;
    } steps[] = {
        {60 * kMinute, false},
        {61 * kMinute - 1.0 / 86400.0, false},  // 60:59 is still 60 whole minutes
        {61 * kMinute - 0.4 / 86400.0, true},   // rounded by half a second to 61:00
        {61 * kMinute, true},
        {-5 * kHour, false},  // a clock set back
    };
    for (const auto& s : steps) {
        clock.now = kStart + s.after;
        EXPECT_EQ(IsQuotaRefreshDue(clock.fn()), s.due) << s.after / kMinute;
    }

    // A save restarts the hour.
    clock.now = kStart + 2 * kHour;
    // Saving at 2:00 after the start stores that time, so the next refresh falls due at 3:01.
    ASSERT_TRUE(SaveOnlineDriveQuota(20000, 100, clock.fn()));
    EXPECT_FALSE(IsQuotaRefreshDue(clock.fn()));
    clock.now += 61 * kMinute;
    EXPECT_TRUE(IsQuotaRefreshDue(clock.fn()));
}

TEST_F(RegistryRecords, BadRetrievalTimeIsNeverDue) {
    FakeClock clock;
    CRegistryStore machine = OpenRegistryHive(eRegistryHive::LocalMachine);
    const double zero = 0;
    // A wrong type, a zero date of the right type and size, and a binary value that is too short.
    const RegValue bad[] = {RegValue::Dword(1), RegValue::Binary(&zero, 8), RegValue::Binary("1234", 4)};
    for (const RegValue& v : bad) {
        ASSERT_TRUE(machine.WriteValue(kInformationKey, "LastRetrievedQuota", v));
        // Ten days pass for each value, far beyond the hour, so only the bad value can explain the
        // answer.
        clock.now += 10;
        EXPECT_FALSE(IsQuotaRefreshDue(clock.fn()));
        RegValue kept;
        ASSERT_EQ(machine.ReadValue(kInformationKey, "LastRetrievedQuota", kept), RegResult::kOk);
        EXPECT_EQ(kept, v);  // left as it was
    }
}

TEST_F(RegistryRecords, SpaceLowByCachedFigures) {
    uint32_t quota = 1, usage = 1;
    // With nothing stored the load fails, and unknown figures count as enough space.
    EXPECT_FALSE(LoadOnlineDriveQuota(quota, usage));
    EXPECT_FALSE(IsOnlineDriveSpaceLow());
    // Low needs a quota of at least 10240 and at most 1024 left: 10240 - 9216 = 1024 is low, 10240
    // - 9215 = 1025 is not. Usage above the quota is low too, though 10240 - 10241 would wrap to a
    // huge unsigned number. Read as signed, 0xFFFFFFFF would be -1 and fall under the minimum
    // quota.
    struct Case {
        uint32_t quota, usage;
        bool low;
    } cases[] = {
        {10239, 10239, false}, {10239, 99999, false},  // too small a quota to judge
        {10240, 9216, true},   {10240, 9215, false},  {10240, 10241, true},
        {0xFFFFFFFFu, 0xFFFFFBFFu, true},  // unsigned: 1024 free
        {0xFFFFFFFFu, 0, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(SaveOnlineDriveQuota(c.quota, c.usage));
        ASSERT_TRUE(LoadOnlineDriveQuota(quota, usage));
        EXPECT_EQ(quota, c.quota);
        EXPECT_EQ(usage, c.usage);
        EXPECT_EQ(IsOnlineDriveSpaceLow(), c.low) << c.quota << " " << c.usage;
    }
    // A usage of the wrong type counts as missing.
    ASSERT_TRUE(OpenRegistryHive(eRegistryHive::LocalMachine)
                    .WriteValue(kInformationKey, "OnlineDriveUsage", RegValue::Qword(5)));
    // The quota is still valid here; one unusable figure is enough to fail the whole load.
    EXPECT_FALSE(LoadOnlineDriveQuota(quota, usage));
    EXPECT_FALSE(IsOnlineDriveSpaceLow());
}

TEST_F(RegistryRecords, PerformanceGateTimeline) {
    CapturedCallbacks cap;
    SetLogCallback(&CapturedCallbacks::OnLog, &cap);
    FakeClock clock;
    CPerformanceModel model(clock.fn());
    model.m_eRunKind = eRunScheduled;
    model.SetLowPerformance(true);
    // Starts as true so that the refusal can be seen to clear it.
    bool temp = true;

    // No earlier refusal: refused, and the refusal time recorded.
    EXPECT_FALSE(model.IsScheduledBackupAllowed(temp));
    EXPECT_FALSE(temp);
    EXPECT_TRUE(cap.HasLog(
        u"Stopping scheduled backup due to low system performance. Reason: the host set the low-performance model", 3));
    double deny = 0;
    ASSERT_TRUE(ReadDate(eRegistryHive::CurrentUser, "LastPerformanceDenyTimeStamp", deny));
    EXPECT_EQ(deny, kStart);

    // 47 hours later: refused again, and the clock moves.
    clock.now = kStart + 47 * kHour;
    EXPECT_FALSE(model.IsScheduledBackupAllowed(temp));
    ASSERT_TRUE(ReadDate(eRegistryHive::CurrentUser, "LastPerformanceDenyTimeStamp", deny));
    EXPECT_EQ(deny, clock.now);
    EXPECT_FALSE(Has(eRegistryHive::CurrentUser, "TempAllowScheduledBackups"));

    // 48 hours after that refusal: allowed for good.
    clock.now += 48 * kHour;
    EXPECT_TRUE(model.IsScheduledBackupAllowed(temp));
    EXPECT_TRUE(temp);
    EXPECT_TRUE(Has(eRegistryHive::CurrentUser, "TempAllowScheduledBackups"));
    clock.now += kMinute;
    temp = false;
    // Empties the log first, so that the next check sees only what the second permission wrote.
    cap.TakeLogs();
    EXPECT_TRUE(model.IsScheduledBackupAllowed(temp));
    EXPECT_TRUE(temp);
    EXPECT_TRUE(cap.TakeLogs().empty());  // the standing permission logs nothing

    // Back to normal: both values go, and the next low period starts anew.
    model.SetLowPerformance(false);
    // Allowed because performance is normal, so temp becomes false: the permission is no longer
    // the temporary one.
    EXPECT_TRUE(model.IsScheduledBackupAllowed(temp));
    EXPECT_FALSE(temp);
    EXPECT_FALSE(Has(eRegistryHive::CurrentUser, "TempAllowScheduledBackups"));
    EXPECT_FALSE(Has(eRegistryHive::CurrentUser, "LastPerformanceDenyTimeStamp"));
    model.SetLowPerformance(true);
    // It is now 78 hours after the refusal at hour 47. Had that time survived, this run would be
    // allowed; the refusal shows that it was removed.
    clock.now += 30 * kHour;
    EXPECT_FALSE(model.IsScheduledBackupAllowed(temp));
    EXPECT_FALSE(model.IsScheduledBackupAllowed(temp));
    // The callback holds a pointer to the local cap, so it is removed before cap goes away.
    ClearLogCallback();
}

// Covers all four pairs of run kind and performance state. The gate neither changes temp nor
// records a refusal for these kinds.
TEST_F(RegistryRecords, ManualAndContinuousRunsAreNeverGated) {
    FakeClock clock;
    for (int kind : {eRunManual, eRunContinuous}) {
        for (bool low : {false, true}) {
            CPerformanceModel model(clock.fn());
            model.m_eRunKind = kind;
            model.SetLowPerformance(low);
            bool temp = true;
            EXPECT_TRUE(model.IsScheduledBackupAllowed(temp));
            EXPECT_TRUE(temp);  // untouched
            EXPECT_FALSE(model.ShouldStopBackup());
        }
    }
    EXPECT_FALSE(Has(eRegistryHive::CurrentUser, "LastPerformanceDenyTimeStamp"));
}

TEST_F(RegistryRecords, ShouldStopBackupWaitsOnceThenStaysDenied) {
    FakeClock clock;
    {
        // The second argument limits the wait for normal performance; a short one lets the test
        // reach the denial quickly.
        CPerformanceModel model(clock.fn(), 50);
        model.m_eRunKind = eRunScheduled;
        EXPECT_FALSE(model.ShouldStopBackup());  // normal model
        model.SetLowPerformance(true);
        EXPECT_TRUE(model.ShouldStopBackup());
        // The denial is kept in the model object, which is why the second half builds a new one.
        EXPECT_TRUE(model.m_bDenied);
        // Denied for the rest of the run, whatever the model.
        model.SetLowPerformance(false);
        EXPECT_TRUE(model.ShouldStopBackup());
    }
    {
        // The host returns to normal while the run waits without a time
        // limit: its wake-up ends the wait and the run goes on. Until the
        // waiting run has made its event a wake-up does nothing, so the host
        // keeps waking.
        CPerformanceModel model(clock.fn(), platform::kInfinite);
        model.m_eRunKind = eRunScheduled;
        model.SetLowPerformance(true);
        // Shared by both threads, hence atomic.
        std::atomic<bool> done{false};
        std::thread host([&] {
            // Gives the run time to start waiting. If the state changed before the question was
            // asked, the answer would be the same but no wait would be tested.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            model.SetLowPerformance(false);
            while (!done) {
                model.Wake();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        EXPECT_FALSE(model.ShouldStopBackup());
        // Must come before the join, since the host loops until it sees this flag. The join in
        // turn must come before the model leaves scope, because the host uses it by reference.
        done = true;
        host.join();
        EXPECT_FALSE(model.m_bDenied);
    }
}
