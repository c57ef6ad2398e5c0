/*
 * Checks how CBackupEngine sets up a run from a stored profile, keeps its books while items are
 * queued and finished, and writes the results back at the close. The fixture saves a profile under
 * a temporary root; a test then sets up an engine from that file, changes the engine's state
 * directly, closes it and reads the profile and run log from disk again. The folder root, mutex
 * folders, shell profile id and log callback are process-wide, so SetUp sets them, TearDown resets
 * them, and two fixture tests cannot overlap in one process.
 */
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/Configuration.h"
#include "core/GlobalSettings.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "engines/core/BackupEngine.h"
#include "platform/NamedMutex.h"
#include "platform/Time.h"
#include "support/CapturedCallbacks.h"
#include "support/TempDir.h"

using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

// Gives local time as an OLE date, a double that counts days: one day later is 1.0 more and one
// hour later is 1/24 more. The tolerances in these tests are therefore fractions of a day.
double Date(int y, int mo, int d, int h, int mi) {
    platform::LocalTime t;
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    return platform::LocalTimeToOleDate(t);
}

// The search resumes one character after the start of the last match, so overlapping matches count
// too: "aa" is found twice in "aaa".
size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A data folder at <root>/a/b/data with one profile "P1" holding two sources.
class EngineBase : public ::testing::Test {
protected:
    // The environment variable and the lock folder have to be in place before the calls that
    // follow, which may look up folders or take named mutexes.
    void SetUp() override {
        xmlInitParser();
        setenv("QUILLMERE_FOLDER_ROOT", root.path().c_str(), 1);
        ASSERT_EQ(::mkdir((root / "locks").c_str(), 0700), 0);
        // Both mutex folders point into the temporary root, so locks taken here do not meet those
        // of other processes.
        platform::SetNamedMutexFoldersForTesting(root / "locks", root / "locks");
        ResetConfigurationForTesting();
        g_strInternalStorageLocation = Data();
        ASSERT_TRUE(CreateDirectoryTree(Data() + "/Profiles", false));
        // This global outlives a test, so it is put back to -1 before each one; the set-up test
        // expects to find "-1" in the engine.
        g_nShellProfileId = -1;
        ResetLogForTesting();
        // The callback keeps the address of a fixture member, so it has to be cleared before the
        // fixture is destroyed.
        SetLogCallback(&testsupport::CapturedCallbacks::OnLog, &logs);

        profile.uniqueId = "P1";
        profile.name = "Photos";
        profile.media = eMediaLocal;
        profile.localPath = root / "dest";
        profile.sourceItems = {root / "src1", root / "src2"};
        profile.itemIds = {{root / "src1", 1}, {root / "src2", 2}};
        profile.scheduleType = 2;
        profile.interval = 1;
        // A fixed date in the past: the scheduled run test passes this same value to
        // NextBackupDate to work out what the engine should have stored.
        profile.nextBackup = Date(2024, 5, 1, 10, 0);
        // A whole number that a double holds exactly, so a test can compare with EXPECT_EQ to show
        // that the close left the date alone.
        profile.lastBackup = 45000;
        profile.lastCompleted = 45000;
        // Save reports success as 0, unlike the engine's methods, which return true.
        ASSERT_EQ(BACKUPPROFILE::Save(ProfilePath(), &profile, true), 0);
    }
    // The log callback goes first because it points at logs, which is destroyed with the fixture
    // right after this.
    void TearDown() override {
        ClearLogCallback();
        ResetLogForTesting();
        g_nShellProfileId = -1;
        platform::SetNamedMutexFoldersForTesting("", "");
        ResetConfigurationForTesting();
        unsetenv("QUILLMERE_FOLDER_ROOT");
    }

    // The depth matters: the engine's data root is expected two levels above this folder, at
    // <root>/a.
    std::string Data() const { return root / "a/b/data"; }
    std::string ProfilePath() const { return Data() + "/Profiles/P1.json"; }
    // Loads the file anew on each call, so a test sees what the engine really wrote and not what
    // it holds in memory. A failed load fails the test but still returns a profile, without ending
    // the caller.
    BACKUPPROFILE Stored() const {
        BACKUPPROFILE p;
        EXPECT_EQ(BACKUPPROFILE::Load(ProfilePath(), &p, true), 0);
        return p;
    }
    // Needs an engine whose InitBackupProfile succeeded, as that creates m_pBackupLog, and a log
    // that has already been saved to its file.
    std::string RunLog(CBackupEngine& engine) { return ReadFile(engine.m_pBackupLog->GetLogFilePath()); }

    TempDir root;
    // The object SetUp saved. Engines work from the file, so a test that changes this must save it
    // again before setting up an engine.
    BACKUPPROFILE profile;
    testsupport::CapturedCallbacks logs;
};

}  // namespace

// Interval 1 steps by a day, 2 by 7 days and 3 by 30 days, not by a calendar month: May 1 leads to
// May 31. The time of day stays that of the stored date, 10:00, whatever the hour of the run. A
// monthly run forty days late counts from its own day, so June 10 plus 30 days gives July 10. A
// daily run half an hour early uses up that day's date, while one two hours early leaves it
// standing.
TEST(NextBackupDate, FollowsTheIntervalAndHowLateTheRunIs) {
    struct Case {
        const char* name;
        int interval;
        // The planned date, the moment of the run and the expected result, all as OLE dates.
        double stored, now, next;
    } cases[] = {
        {"daily, an hour after", 1, Date(2024, 5, 1, 10, 0), Date(2024, 5, 1, 11, 0), Date(2024, 5, 2, 10, 0)},
        {"daily, two hours before", 1, Date(2024, 5, 1, 10, 0), Date(2024, 5, 1, 8, 0), Date(2024, 5, 1, 10, 0)},
        {"daily, a day and an hour late", 1, Date(2024, 5, 1, 10, 0), Date(2024, 5, 2, 11, 0),
         Date(2024, 5, 2, 10, 0)},
        {"daily, half an hour before", 1, Date(2024, 5, 1, 10, 0), Date(2024, 5, 1, 9, 30), Date(2024, 5, 2, 10, 0)},
        {"weekly, on time", 2, Date(2024, 5, 1, 10, 0), Date(2024, 5, 1, 10, 5), Date(2024, 5, 8, 10, 0)},
        {"weekly, three days late", 2, Date(2024, 5, 1, 10, 0), Date(2024, 5, 4, 10, 30), Date(2024, 5, 8, 10, 0)},
        {"weekly, three days late and earlier in the day", 2, Date(2024, 5, 1, 10, 0), Date(2024, 5, 4, 7, 0),
         Date(2024, 5, 7, 10, 0)},
        {"weekly, ten days late", 2, Date(2024, 5, 1, 10, 0), Date(2024, 5, 11, 10, 0), Date(2024, 5, 18, 10, 0)},
        {"monthly, on time", 3, Date(2024, 5, 1, 10, 0), Date(2024, 5, 1, 10, 0), Date(2024, 5, 31, 10, 0)},
        {"monthly, five days late", 3, Date(2024, 5, 1, 10, 0), Date(2024, 5, 6, 11, 0), Date(2024, 5, 31, 10, 0)},
        {"monthly, forty days late", 3, Date(2024, 5, 1, 10, 0), Date(2024, 6, 10, 10, 0), Date(2024, 7, 10, 10, 0)},
        {"other interval, on time", 0, Date(2024, 5, 1, 10, 0), Date(2024, 5, 1, 10, 0), Date(2024, 5, 8, 10, 0)},
        {"other interval, late", 5, Date(2024, 5, 1, 10, 0), Date(2024, 5, 3, 12, 0), Date(2024, 5, 10, 10, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A millionth of a day is about 0.09 seconds, enough to absorb rounding in sums of doubles
        // but not a shift of a minute.
        EXPECT_NEAR(NextBackupDate(c.stored, c.now, c.interval), c.next, 1e-6);
    }
}

// Only some errors end the run log with an entry of their own. Success (0) and codes such as 104
// and 211 give an empty optional, written in the table as a null text.
TEST(FinalRunLogEntry, NamesTheEndOfARunByItsError) {
    struct Case {
        int32_t error;
        const char* text;
        int32_t status;
    } cases[] = {
        {100, "IDS_GENERIC_ERR_INIT_BACKUP", 9},  {101, "IDS_GENERIC_ERR_INIT_PROTHREAD", 9},
        {102, "IDS_GENERIC_ERR_LIST_FILES", 9},   {103, "IDS_GENERIC_ERR_USERCANCELED", 10},
        {105, "IDS_GENERIC_ERR_FLUSH_DISK", 9},        {111, "IDS_GENERIC_ERR_THIRDPARTYOUTOFSPACE", 10}, {0, nullptr, 0}, {104, nullptr, 0}, {211, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const auto entry = FinalRunLogEntry(c.error);
        ASSERT_EQ(entry.has_value(), c.text != nullptr);
        // An empty optional has been matched with a null text by now, and must not be dereferenced
        // below.
        if (!entry) continue;
        EXPECT_STREQ(entry->first, c.text);
        EXPECT_EQ(entry->second, c.status);
    }
}

TEST_F(EngineBase, SettingUpARunLoadsTheProfileAndItsPlaces) {
    CBackupEngine engine;
    // Exclusions are given to the engine before set-up, because InitBackupProfile puts them into
    // the excludes of the profile it loads.
    engine.m_vecExclusions = {"/tmp", "/proc"};
    ASSERT_TRUE(engine.InitBackupProfile(ProfilePath()));
    ASSERT_NE(engine.m_pBackupProfile, nullptr);
    EXPECT_EQ(engine.m_pBackupProfile->uniqueId, "P1");
    EXPECT_EQ(engine.m_pBackupProfile->name, "Photos");
    EXPECT_EQ(engine.m_pBackupProfile->excludes, (std::vector<std::string>{"/tmp", "/proc"}));
    EXPECT_EQ(engine.m_strProfilePath, ProfilePath());
    // Two levels up from the data folder: <root>/a/b/data gives <root>/a.
    EXPECT_EQ(engine.m_strDataRoot, root.path() + "/a");
    EXPECT_EQ(engine.m_strShellProfileId, "-1");
    EXPECT_FALSE(engine.m_bShellProfile);
    ASSERT_NE(engine.m_pBackupLog, nullptr);
    // The log points at the engine's own profile object, not at a copy, so changes made to that
    // profile are seen through both.
    EXPECT_EQ(engine.m_pBackupLog->m_pProfile, engine.m_pBackupProfile.get());
    EXPECT_FALSE(PathExists(engine.m_pBackupLog->GetProfileLogFolder())) << "only a continuous run saves at once";
}

// The id is matched as text against the global number: "017" is not 17, although both have the
// same value. A profile called "-1" does match the global's resting value of -1.
TEST_F(EngineBase, TheShellProfileIsTheOneWhoseIdIsTheStateValue) {
    struct Case {
        const char* id;
        int32_t shell;
        bool marked;
    } cases[] = {{"17", 17, true}, {"17", -1, false}, {"17", 18, false}, {"017", 17, false}, {"-1", -1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " / " << c.shell);
        const std::string path = Data() + "/Profiles/" + c.id + ".json";
        ASSERT_EQ(BACKUPPROFILE::Save(path, &profile, true), 0);
        // Set ahead of the engine's construction and set-up, since the mark is decided there and
        // not looked up later by this test.
        g_nShellProfileId = c.shell;
        CBackupEngine engine;
        ASSERT_TRUE(engine.InitBackupProfile(path));
        EXPECT_EQ(engine.m_bShellProfile, c.marked);
        // The id expected is the file's name without its extension, even though the fixture gave
        // the profile the id "P1".
        EXPECT_EQ(engine.m_pBackupProfile->uniqueId, c.id);
    }
}

// A missing file fails the set-up for any engine here, while an empty online path fails it only
// for an engine with the online flag; the same stored profile still serves a local one.
TEST_F(EngineBase, SettingUpFailsWithoutAProfileOrAnOnlineRoot) {
    {
        CBackupEngine engine;
        EXPECT_FALSE(engine.InitBackupProfile(Data() + "/Profiles/missing.json"));
    }
    profile.media = eMediaDropbox;
    profile.onlinePath.clear();
    ASSERT_EQ(BACKUPPROFILE::Save(ProfilePath(), &profile, true), 0);
    {
        CBackupEngine engine;
        // The flags must be set before InitBackupProfile, which uses them to decide whether an
        // online root is required.
        engine.m_dwFlags = eEngineFlagOnline | eEngineFlagManual;
        EXPECT_FALSE(engine.InitBackupProfile(ProfilePath()));
    }
    {
        CBackupEngine engine;  // a local engine needs no online root
        engine.m_dwFlags = eEngineFlagLocal | eEngineFlagManual;
        EXPECT_TRUE(engine.InitBackupProfile(ProfilePath()));
    }
    // With an online path stored, the very flags that failed above now pass.
    profile.onlinePath = "/$DeviceName/$UserName/$ProfileName";
    ASSERT_EQ(BACKUPPROFILE::Save(ProfilePath(), &profile, true), 0);
    CBackupEngine engine;
    engine.m_dwFlags = eEngineFlagOnline | eEngineFlagManual;
    EXPECT_TRUE(engine.InitBackupProfile(ProfilePath()));
}

// The log file is read here without a call to Save, so finding the element proves that set-up
// itself wrote it.
TEST_F(EngineBase, AContinuousRunStartsItsRunLogAtOnce) {
    CBackupEngine engine;
    engine.m_dwFlags = eEngineFlagLocal | eEngineFlagContinuous;
    ASSERT_TRUE(engine.InitBackupProfile(ProfilePath()));
    EXPECT_EQ(engine.m_pBackupLog->m_nStatus, 2);
    EXPECT_TRUE(engine.m_pBackupLog->m_bContinuous);
    EXPECT_NE(RunLog(engine).find("<IsContinuousProfile>1</IsContinuousProfile>"), std::string::npos);
}

// The close merges results into the stored profile instead of writing the engine's copy over it.
// In these cases the last backup date moves only with action 7 and no error, while the last
// completed date also moves for a cancelled continuous run. Sizes, file counts and last known ids
// are stored in all four.
TEST_F(EngineBase, ClosingARunSavesItsResults) {
    struct Case {
        const char* name;
        uint32_t flags;
        int32_t action, error;
        bool lastBackupSet, lastCompletedSet;
        // Expected status in the run log: 1 for a run that finished without error, 3 for the
        // others here.
        int32_t logStatus;
        // Text of the one closing entry, or null where the log must hold no item at all.
        const char* finalEntry;
    } cases[] = {
        {"done", eEngineFlagLocal | eEngineFlagManual, 7, 0, true, true, 1, nullptr},
        {"done but the cloud is full", eEngineFlagLocal | eEngineFlagManual, 7, 111, false, false, 3,
         "sstatus=\"IDS_GENERIC_ERR_THIRDPARTYOUTOFSPACE\""},
        {"continuous, cancelled", eEngineFlagLocal | eEngineFlagContinuous, 0, 103, false, true, 3,
         "sstatus=\"IDS_GENERIC_ERR_USERCANCELED\""},
        {"set-up failed", eEngineFlagLocal | eEngineFlagManual, 0, 100, false, false, 3,
         "sstatus=\"IDS_GENERIC_ERR_INIT_BACKUP\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The close of the case before rewrote the file, so its dates and totals have to be set
        // back.
        ASSERT_EQ(BACKUPPROFILE::Save(ProfilePath(), &profile, true), 0);
        CBackupEngine engine;
        engine.m_dwFlags = c.flags;
        ASSERT_TRUE(engine.InitBackupProfile(ProfilePath()));
        engine.m_pBackupProfile->lastKnownIds[root / "src1"] = {1, 2, 3};
        // Changed only in the engine's copy: the stored name must still be "Photos" after the
        // close, while the ids set on the line above must reach the file.
        engine.m_pBackupProfile->name = "changed in memory only";
        {
            // The inner braces end this lock before UninitBackupProfile, which needs the same
            // status fields for its results.
            CCritSecLock lock(engine.m_status.Lock());
            ENGINESTATUS& s = engine.m_status.Fields();
            s.eSpecialAction = c.action;
            s.iLastError = c.error;
            s.i64TotalSize = 12345;
            s.i64FilesInspected = 12;
            s.i64FilesBackedUp = 3;
        }
        // Without this flag the close treats the totals as unfinished and does not store them; the
        // scheduled run test covers that side.
        engine.m_bScanDone = true;
        // The engine reads the clock itself, so its date is checked against readings taken on both
        // sides of the call.
        const double before = GetCurrentOleDate();
        ASSERT_TRUE(engine.UninitBackupProfile());
        const double after = GetCurrentOleDate();

        EXPECT_NE(engine.m_pBackupProfile, nullptr) << "the engine's own profile lives on";
        const BACKUPPROFILE stored = Stored();
        EXPECT_EQ(stored.name, "Photos");
        EXPECT_EQ(stored.lastKnownIds.at(root / "src1"), (LASTKNOWNID{1, 2, 3}));
        EXPECT_EQ(stored.lastSize, 12345);
        EXPECT_EQ(stored.lastFilesCount, 12);
        if (c.lastBackupSet) {
            // The slack of 1e-5 days is a little under a second, for rounding when the date is
            // made and stored.
            EXPECT_GE(stored.lastBackup, before - 1e-5);
            EXPECT_LE(stored.lastBackup, after + 1e-5);
        } else {
            EXPECT_EQ(stored.lastBackup, 45000);
        }
        if (c.lastCompletedSet) {
            EXPECT_GE(stored.lastCompleted, before - 1e-5);
        } else {
            EXPECT_EQ(stored.lastCompleted, 45000);
        }
        EXPECT_EQ(stored.nextBackup, profile.nextBackup) << "not a scheduled run";

        const std::string log = RunLog(engine);
        EXPECT_NE(log.find("<Status>" + std::to_string(c.logStatus) + "</Status>"), std::string::npos) << log;
        EXPECT_NE(log.find("<TotalFiles>12</TotalFiles><FilesTranfered>3</FilesTranfered><TotalData>12345</TotalData>"),
                  std::string::npos);
        if (c.finalEntry) {
            EXPECT_EQ(CountOf(log, c.finalEntry), 1u) << log;
            // The closing entry belongs to the run and not to a file, hence its empty path; there
            // must be just one.
            EXPECT_EQ(CountOf(log, "<item path=\"\""), 1u);
        } else {
            EXPECT_EQ(CountOf(log, "<item "), 0u);
        }
        // Removes this case's logs so that the next case starts with an empty folder.
        DeleteDirectoryTree(engine.m_pBackupLog->GetProfileLogFolder(), false);
    }
}

TEST_F(EngineBase, ClosingAScheduledRunMovesItsNextDateAndLeavesTotalsOfAnUnfinishedScan) {
    CBackupEngine engine;
    engine.m_dwFlags = eEngineFlagLocal | eEngineFlagScheduled;
    ASSERT_TRUE(engine.InitBackupProfile(ProfilePath()));
    // The engine takes its own reading slightly later. Both give the same next date, since the
    // result keeps the stored time of day and does not move with the seconds of the run.
    const double now = GetCurrentOleDate();
    ASSERT_TRUE(engine.UninitBackupProfile());
    const BACKUPPROFILE stored = Stored();
    EXPECT_NEAR(stored.nextBackup, NextBackupDate(profile.nextBackup, now, 1), 1e-6);
    // m_bScanDone was not set, so the totals keep the -1 of a profile that SetUp saved without
    // giving them.
    EXPECT_EQ(stored.lastSize, -1);
    EXPECT_EQ(stored.lastFilesCount, -1);
}

// The close needs the stored profile to merge into. When that file is gone it returns false, and
// must neither create the profile again nor leave a run log behind.
TEST_F(EngineBase, ClosingFailsUntouchedWhenTheProfileIsGone) {
    CBackupEngine engine;
    ASSERT_TRUE(engine.InitBackupProfile(ProfilePath()));
    ASSERT_TRUE(DeleteFileOrFolder(ProfilePath()));
    EXPECT_FALSE(engine.UninitBackupProfile());
    EXPECT_FALSE(PathExists(ProfilePath()));
    EXPECT_FALSE(PathExists(engine.m_pBackupLog->GetProfileLogFolder()));
}

// Each top-level item has a count of items still pending. Registering starts it at 0, adding 2
// makes it 2, and the first finish leaves 1; the finish that reaches 0 drops the entry and stores
// the path as completed.
TEST_F(EngineBase, TopLevelItemsCompleteWhenTheirLastItemFinishes) {
    CBackupEngine engine;
    ASSERT_TRUE(engine.InitBackupProfile(ProfilePath()));
    const std::string a = root / "src1", b = root / "src2";
    engine.RegisterTopLevelItem(a);
    engine.AddTopLevelItems(a, 2);
    engine.FinishTopLevelItem(a);
    bool found = false;
    EXPECT_EQ(engine.TopLevelState(a, &found).pending, 1);
    EXPECT_TRUE(found);
    EXPECT_TRUE(Stored().completedItems.empty());
    engine.FinishTopLevelItem(a);
    engine.TopLevelState(a, &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(Stored().completedItems, (std::set<std::string>{a}));

    // Its items finish before the scan adds their count: the end of the run completes it.
    engine.RegisterTopLevelItem(b);
    // The count goes to -1 here and the late add brings it back to 0. Only a finish checks for the
    // end, so the entry stays listed until Uninit sees the 0 and completes it.
    engine.FinishTopLevelItem(b);
    engine.AddTopLevelItems(b, 1);
    EXPECT_EQ(engine.TopLevelState(b, &found).pending, 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(Stored().completedItems.count(b), 0u);
    ASSERT_TRUE(engine.Uninit());
    EXPECT_EQ(Stored().completedItems, (std::set<std::string>{a, b}));
    // Uninit leaves the entries in the log object; they have to be saved before RunLog can find
    // them in the file.
    ASSERT_TRUE(engine.m_pBackupLog->Save(true));
    EXPECT_EQ(CountOf(RunLog(engine), "sstatus=\"IDS_BACKUPLOG_STATUS_OK\""), 2u);
}

TEST_F(EngineBase, TheEndOfARunMarksUnfinishedTopLevelItemsIncomplete) {
    CBackupEngine engine;
    ASSERT_TRUE(engine.InitBackupProfile(ProfilePath()));
    engine.RegisterTopLevelItem(root / "src1");
    engine.AddTopLevelItems(root / "src1", 3);
    // A path that was not registered is reported in the log but gets no entry, which is why only
    // one item is counted below.
    engine.FinishTopLevelItem(root / "nowhere");
    EXPECT_TRUE(logs.HasLog(u"Finished an item that is not in the incomplete top level map.", eLogInfo));
    ASSERT_TRUE(engine.Uninit());
    // The end of the run leaves this event set, so a thread waiting on it is released.
    EXPECT_TRUE(engine.m_pendingPaths.Event().IsSet());
    ASSERT_TRUE(engine.m_pBackupLog->Save(true));
    const std::string log = RunLog(engine);
    EXPECT_EQ(CountOf(log, "sstatus=\"IDS_BK_STATUS_INCOMPLETE\""), 1u);
    EXPECT_EQ(CountOf(log, "<item "), 1u);
    EXPECT_TRUE(Stored().completedItems.empty());
}

// SetRunError returns whether it recorded the code. Before the stop any code here is taken, and 0
// clears the earlier 101. Once m_bStop is set, 102 and 101 are refused while 103, the code of a
// cancelled run, still goes in and then stays.
TEST_F(EngineBase, AFailedStepOfAStoppingRunRecordsNothing) {
    CBackupEngine engine;
    EXPECT_TRUE(engine.SetRunError(101));
    EXPECT_TRUE(engine.SetRunError(0));
    engine.m_bStop = true;
    EXPECT_FALSE(engine.SetRunError(102));
    EXPECT_EQ(engine.m_status.LastError(), 0);
    EXPECT_TRUE(engine.SetRunError(103));
    EXPECT_FALSE(engine.SetRunError(101));
    EXPECT_EQ(engine.m_status.LastError(), 103);
}

TEST_F(EngineBase, RequestsToTheHostArePublishedAndReturn) {
    CBackupEngine engine;
    // Nothing answers the request in this single thread, so a call that waited for a reply would
    // hang here.
    EXPECT_TRUE(engine.RequestFromHost(11, "USB disk"));
    ENGINESTATUS s;
    ASSERT_TRUE(engine.GetStatus(s));
    EXPECT_EQ(s.eSpecialAction, 11);
    EXPECT_EQ(s.strSpecialActionData, "USB disk");
}

// Success removes the change; after a failure the error and the kind of engine decide. A local run
// gives up on -1 and retries -4, an online run does the reverse, and a failure with error 0 is
// dropped. Counted retries stop at ten: a change with 9 behind it is kept, one with 10 is removed.
TEST_F(EngineBase, SettlingAChangeRemovesOrRetriesIt) {
    struct Case {
        const char* name;
        uint32_t flags;
        int32_t error;
        int32_t retries;
        bool success;
        bool kept;
    } cases[] = {
        {"success", eEngineFlagLocal, 0, 0, true, false},
        {"local, first failure", eEngineFlagLocal, 5, 0, false, true},
        {"local, copy given up", eEngineFlagLocal, -1, 0, false, false},
        {"local, skipped by the user", eEngineFlagLocal, -4, 0, false, true},
        {"online, network", eEngineFlagOnline, -1, 0, false, true},
        {"online, skipped by the user", eEngineFlagOnline, -4, 0, false, false},
        {"tenth counted retry", eEngineFlagLocal, 5, 9, false, true},
        {"retries ran out", eEngineFlagLocal, 5, 10, false, false},
        {"failure without an error", eEngineFlagLocal, 0, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBackupEngine engine;
        engine.m_dwFlags = c.flags;
        CHANGEITEM seed;
        seed.path = "/src/f";
        seed.changeType = eFCTChanged;
        seed.retryCount = c.retries;
        ASSERT_TRUE(engine.m_changeQueue.AddChanges({seed}));
        CHANGEITEM* change = nullptr;
        ASSERT_TRUE(engine.m_changeQueue.GetNextChange(change));
        // The change is the queue's own record and the item only carries a pointer to it, so
        // CompleteChangeItem finds the error here.
        change->lastError = c.error;
        BACKUPITEM item;
        item.localPath = "/src/f";
        item.action = eActionUploadFile;
        item.fromChange = true;
        item.change = change;
        ASSERT_TRUE(engine.AddDataToProcess(&item, nullptr, eFCTChanged));
        BACKUPITEM* queued = nullptr;
        ASSERT_TRUE(engine.m_queue.GetNextItem(queued));
        // The result says that the change was settled, not that the backup worked, so it is true
        // for the failed cases as well.
        EXPECT_TRUE(engine.CompleteChangeItem(queued, c.success));
        EXPECT_EQ(engine.m_queue.Count(), 0);
        EXPECT_EQ(engine.m_changeQueue.Count(), c.kept ? 1 : 0);
        // The record may be read only while the queue still keeps it. A kept change is free to be
        // taken again, but notBefore holds it back for a delay.
        if (c.kept) {
            EXPECT_FALSE(change->taken);
            EXPECT_TRUE(change->notBefore);
        }
    }
}

TEST_F(EngineBase, TheEleventhCountedFailureRemovesAChange) {
    CBackupEngine engine;
    engine.m_dwFlags = eEngineFlagLocal;
    CChangeQueue& changes = engine.m_changeQueue;
    CHANGEITEM seed;
    seed.path = "/src/f";
    seed.changeType = eFCTChanged;
    ASSERT_TRUE(changes.AddChanges({seed}));
    int failures = 0;
    // The limit of 20 ends the loop if the change should never be removed; the count checked below
    // then fails.
    while (changes.Count() != 0 && failures < 20) {
        CHANGEITEM* change = nullptr;
        ASSERT_TRUE(changes.GetNextChange(change));
        change->lastError = 5;
        BACKUPITEM item;
        item.localPath = "/src/f";
        item.action = eActionUploadFile;
        item.fromChange = true;
        item.change = change;
        ASSERT_TRUE(engine.AddDataToProcess(&item, nullptr, eFCTChanged));
        BACKUPITEM* queued = nullptr;
        ASSERT_TRUE(engine.m_queue.GetNextItem(queued));
        ASSERT_TRUE(engine.CompleteChangeItem(queued, false));
        ++failures;
        // After the removal the pointer no longer refers to a listed change, so the loop leaves
        // before using it.
        if (changes.Count() == 0) break;
        EXPECT_EQ(change->retryCount, failures);
        change->notBefore = false;  // its delay is over
    }
    // Failures 1 to 10 each raise retryCount by one; the eleventh finds it at 10 and removes the
    // change.
    EXPECT_EQ(failures, 11);
    EXPECT_EQ(engine.m_queue.Count(), 0);
}

// An entry is stamped only for an item that comes from a change and has a key. The two refused
// calls show that an item needs both a local path and an action before it can be queued.
TEST_F(EngineBase, QueueingFromAChangeStampsItsCacheEntry) {
    CBackupEngine engine;
    engine.m_mapCacheInfo["/r"].children["g"] = CACHEINFO{};
    // Refers to the map's own entry, so stamps made by AddDataToProcess show up here.
    const CACHEINFO& entry = engine.m_mapCacheInfo["/r"].children["g"];
    const CACHEKEY key{"/r", "g"};
    const CACHEKEY gone{"/r", "h"};
    BACKUPITEM item;
    EXPECT_FALSE(engine.AddDataToProcess(nullptr, &key, eFCTNew));
    EXPECT_FALSE(engine.AddDataToProcess(&item, &key, eFCTNew)) << "no local path";
    item.localPath = "/src/f";
    EXPECT_FALSE(engine.AddDataToProcess(&item, &key, eFCTNew)) << "no action";
    item.action = eActionRemoveFile;
    ASSERT_TRUE(engine.AddDataToProcess(&item, &key, eFCTNew));
    EXPECT_EQ(entry.changeType, 0) << "not from a change";
    item.fromChange = true;
    item.localPath = "/src/g";
    ASSERT_TRUE(engine.AddDataToProcess(&item, &key, eFCTDeleted));
    EXPECT_EQ(entry.changeType, eFCTDeleted);
    EXPECT_GT(entry.queueTime, 0u);
    // A key whose record is gone stamps nothing and still queues.
    item.localPath = "/src/i";
    ASSERT_TRUE(engine.AddDataToProcess(&item, &gone, eFCTNew));
    // Looking up the missing key must not have created an entry for it.
    EXPECT_EQ(engine.m_mapCacheInfo["/r"].children.count("h"), 0u);
    BACKUPITEM scan;
    scan.localPath = "/src/h";
    scan.action = eActionRemoveFile;
    ASSERT_TRUE(engine.AddDataToProcess(&scan, nullptr, 0));
    std::vector<std::string> order;
    // Items are taken without being removed, as the queue passes over those in progress.
    BACKUPITEM* next = nullptr;
    while (engine.m_queue.GetNextItem(next)) order.push_back(next->localPath);
    // Removals from a scan go to the front, so "/src/h" overtakes "/src/f"; the two from changes
    // keep their places at the back.
    EXPECT_EQ(order, (std::vector<std::string>{"/src/h", "/src/f", "/src/g", "/src/i"}));
    engine.m_queue.Close();
    EXPECT_FALSE(engine.AddDataToProcess(&scan, nullptr, 0));
}

TEST_F(EngineBase, EngineLogLinesCarryTheProfileNameAndObeyTheLevel) {
    CBackupEngine engine;
    // There is no profile yet to take a name from; the call must still work, and its line is
    // discarded below.
    engine.WriteLog("before set-up", 1);
    ASSERT_TRUE(engine.InitBackupProfile(ProfilePath()));
    // Taking the lines empties the capture, so that only those written by the loop are counted.
    logs.TakeLogs();
    struct Case {
        const char* text;
        int32_t level;
        bool silent;
        bool written;
    } cases[] = {{"zero", 0, false, true}, {"one", 1, false, true}, {"two", 2, false, false},
                 {"silent", 0, true, false}};
    for (const Case& c : cases) engine.WriteLog(c.text, c.level, c.silent);
    const auto lines = logs.TakeLogs();
    // An assertion that stops the test, because the lines are indexed next.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, u"[Photos] : zero");
    EXPECT_EQ(lines[0].level, eLogInfo);
    EXPECT_EQ(lines[1].text, u"[Photos] : one");
    engine.m_nLogLevel = 2;
    engine.WriteLog("two", 2);
    EXPECT_TRUE(logs.HasLog(u"[Photos] : two", eLogInfo));
}

// Each completion updates the same stored profile. If two threads read it and wrote it back
// without excluding each other, one path would be lost and fewer than 30 would remain.
TEST_F(EngineBase, ItemsCompletedOnTwoThreadsAreAllKept) {
    profile.sourceItems.clear();
    profile.itemIds.clear();
    for (int i = 0; i < 30; ++i) {
        profile.sourceItems.push_back(root / ("item" + std::to_string(i)));
        profile.itemIds[profile.sourceItems.back()] = i + 1;
    }
    ASSERT_EQ(BACKUPPROFILE::Save(ProfilePath(), &profile, true), 0);
    CBackupEngine engine;
    ASSERT_TRUE(engine.InitBackupProfile(ProfilePath()));
    std::vector<std::string> paths[2];
    for (int i = 0; i < 30; ++i) {
        const std::string path = root / ("item" + std::to_string(i));
        engine.RegisterTopLevelItem(path);
        // With a count of 1, a single finish completes the item and so forces a write of the
        // profile for each path.
        engine.AddTopLevelItems(path, 1);
        // Even numbers go to one thread and odd ones to the other, 15 each, so no path is finished
        // twice.
        paths[i % 2].push_back(path);
    }
    std::thread workers[2];
    for (int t = 0; t < 2; ++t)
        workers[t] = std::thread([&, t] {
            for (const std::string& path : paths[t]) engine.FinishTopLevelItem(path);
        });
    // Both threads must have ended before the file is read, and a thread still joinable at its
    // destruction would end the program.
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(Stored().completedItems.size(), 30u);
}
