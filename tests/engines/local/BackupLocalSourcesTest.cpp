// Missing sources and their passes, sources on absent volumes, and the three
// change-path slots of the local engine.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "engines/EngineTestSupport.h"
#include "engines/local/LocalEngineTestSupport.h"
#include "records/DeviceProvider.h"

using namespace localtest;

namespace {

// A machine whose device manager lists no disk, and whose profiles record
// device references from the same fixture.
class AbsentVolumeTest : public LocalEngineTest {
protected:
    void SetUp() override {
        LocalEngineTest::SetUp();
        roots = enginetest::NoDiskRoots(root / "machine");
        provider = std::make_unique<CSysfsDeviceProvider>(roots);
        SetDeviceProvider(provider.get());
        mgr = std::make_unique<CDeviceNotificationMgr>(roots);
        deviceWaitMs = 0;
    }
    void TearDown() override {
        SetDeviceProvider(nullptr);
        LocalEngineTest::TearDown();
    }

    DeviceRoots roots;
    std::unique_ptr<CSysfsDeviceProvider> provider;
    std::unique_ptr<CDeviceNotificationMgr> mgr;
};

}  // namespace

TEST_F(AbsentVolumeTest, ASourceOnAnAbsentVolumeIsDeviceMissingAndItsCopiesStay) {
    const std::string stick = root / "media/stick";
    profile.syncMode = true;
    profile.sourceItems = {Src(), stick};
    profile.itemIds = {{Src(), 1}, {stick, 2}};
    profile.deviceVolumes[stick] = DEVICEVOLUME{"USB\\ACME_STICK\\S1", "Acme Stick", 0x1234ABCDu, 0};
    Put("a.txt", "a");
    ASSERT_TRUE(CreateDirectoryTree(stick, false));
    WriteFile(stick + "/photo.jpg", "jpeg");
    // Backed up while the stick was there (no device manager to ask).
    ASSERT_EQ(Run().i64FilesBackedUp, 2);
    ASSERT_TRUE(PathExists(Backup() + "/stick/photo.jpg"));

    // Unplugged: the mount point's empty folder stays behind.
    ASSERT_EQ(::unlink((stick + "/photo.jpg").c_str()), 0);
    deviceMgr = mgr.get();
    server.answers[6] = 4;
    const ENGINESTATUS status = Run();
    EXPECT_EQ(status.iLastError, 0);
    EXPECT_EQ(status.iProgress, 100);
    std::vector<std::string> reports;
    for (const Notice& n : server.Notices())
        if (n.type == 6) reports.push_back(n.json);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "{\n    \"paths\": [\n        {\n            \"path\": \"" + stick +
                              "\",\n            \"status\": \"device_missing\",\n            \"deviceName\": \"Acme "
                              "Stick\"\n        }\n    ]\n}");
    EXPECT_TRUE(PathExists(Backup() + "/stick/photo.jpg")) << "an empty mount point removes nothing";
    EXPECT_TRUE(PathExists(Backup() + "/src/a.txt"));
}

TEST_F(AbsentVolumeTest, ADestinationOnAnAbsentVolumeIsMissingThoughItsFolderIsThere) {
    profile.deviceVolumes[Dest()] = DEVICEVOLUME{"USB\\ACME_STICK\\S1", "Acme Stick", 0x1234ABCDu, 0};
    Put("a.txt", "a");
    deviceMgr = mgr.get();
    expectError = true;
    const ENGINESTATUS status = Run();
    EXPECT_EQ(status.iLastError, eEngineErrorInit);
    EXPECT_FALSE(PathExists(Backup())) << "nothing is written under an empty mount point";
    const auto types = server.Types();
    EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end());
}

TEST_F(LocalEngineTest, ALaterPassWalksOnlyTheSourcesMissingBefore) {
    const std::string late = root / "late";
    profile.sourceItems = {Src(), late};
    profile.itemIds = {{Src(), 1}, {late, 2}};
    Put("a.txt", "alpha");
    Put("sub/b.txt", "beta");
    // The host plugs the missing source in before it answers.
    server.onNotice = [&](int type) {
        if (type != 6 || PathExists(late)) return;
        ASSERT_TRUE(CreateDirectoryTree(late, false));
        WriteFile(late + "/l.txt", "late");
    };
    std::string log;
    const ENGINESTATUS status = Run(&log);
    EXPECT_EQ(status.iLastError, 0);
    EXPECT_EQ(status.iProgress, 100);
    EXPECT_EQ(status.i64FilesInspected, 3);
    EXPECT_EQ(status.i64FilesBackedUp, 3);
    EXPECT_EQ(status.i64TotalSize, 5 + 4 + 4);
    EXPECT_EQ(status.i64FilesRemaining, 0);
    EXPECT_EQ(status.iFilesErrors, 0);
    size_t reports = 0;
    for (const Notice& n : server.Notices()) reports += n.type == 6;
    EXPECT_EQ(reports, 1u) << "the second pass finds nothing missing";
    EXPECT_EQ(ReadFile(Backup() + "/late/l.txt"), "late");
    BACKUPPROFILE stored;
    ASSERT_EQ(BACKUPPROFILE::Load(ProfilePath(), &stored, true), 0);
    EXPECT_EQ(stored.completedItems, (std::set<std::string>{Src(), late}));
}

namespace {

struct SlotCase {
    const char* name;
    bool compressed;
    std::string local;  // below the source folder
    int32_t type;
    bool directory, suffix;
    bool built;
    std::string remote;
};

}  // namespace

TEST_F(LocalEngineTest, BuildRemotePathMapsALocalPathBelowItsSource) {
    Put("a.txt", "a");
    Put("sub/b.txt", "b");
    const SlotCase cases[] = {
        {"plain file", false, "/a.txt", eFCTNew, false, true, true, "/src/a.txt"},
        {"compressed file", true, "/a.txt", eFCTNew, false, true, true, "/src/a.txt.gz"},
        {"compressed, no suffix asked", true, "/a.txt", eFCTChanged, false, false, true, "/src/a.txt"},
        {"compressed deletion", true, "/gone.txt", eFCTDeleted, false, false, true, "/src/gone.txt"},
        {"compressed rename target", true, "/sub/b.txt", eFCTRenamed, false, false, true, "/src/sub/b.txt.gz"},
        {"compressed folder", true, "/sub", eFCTNew, true, true, true, "/src/sub"},
        {"the source itself", false, "", eFCTChanged, true, true, true, "/src"},
    };
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.name);
        profile.compressed = c.compressed;
        auto engine = MakeEngine();
        auto drive = Reader();
        std::string remote = "untouched";
        EXPECT_EQ(engine->BuildRemotePath(drive.get(), Src() + c.local, remote, c.type, c.directory, c.suffix),
                  c.built);
        EXPECT_EQ(remote, c.remote);
    }
    auto engine = MakeEngine();
    auto drive = Reader();
    std::string remote;
    EXPECT_FALSE(engine->BuildRemotePath(drive.get(), root / "elsewhere/x.txt", remote, eFCTNew, false, true));
    EXPECT_FALSE(engine->BuildRemotePath(drive.get(), "", remote, eFCTNew, false, true));
    EXPECT_FALSE(engine->BuildRemotePath(drive.get(), Src() + "x/y", remote, eFCTNew, false, true))
        << "a name that only begins like the source";
}

TEST_F(LocalEngineTest, IsPathForProcessingDecidesWhatAChangeDoes) {
    struct Case {
        const char* name;
        bool compressed;
        std::string rel;     // below the source
        std::string stored;  // the stored copy below the backup ("" none)
        int storedShift;     // seconds between the stored copy's time and the file's
        int32_t type;
        bool directory;
        bool processed;
        std::string remote;  // the item's remote path afterwards
        bool replaces;
        int64_t removalSize;
    } cases[] = {
        {"new file", false, "n.txt", "", 0, eFCTNew, false, true, "/src/n.txt", false, 0},
        {"unchanged within 2 s", false, "u.txt", "/src/u.txt", 2, eFCTChanged, false, false, "/src/u.txt", true, 5},
        {"changed, 3 s apart", false, "c.txt", "/src/c.txt", 3, eFCTChanged, false, true, "/src/c.txt", true, 5},
        {"new folder", false, "dir", "", 0, eFCTNew, true, true, "/src/dir", false, 0},
        {"deleted compressed copy", true, "d.txt", "/src/d.txt.gz", 0, eFCTDeleted, false, true, "/src/d.txt.gz",
         true, 7},
        {"deleted, never stored", false, "never.txt", "", 0, eFCTDeleted, false, false, "", false, 0},
        {"renamed, never stored", false, "r.txt", "", 0, eFCTRenamed, false, true, "", false, 0},
        {"renamed, stored", false, "s.txt", "/src/s.txt", 0, eFCTRenamed, false, true, "/src/s.txt", true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::system(("rm -rf '" + Src() + "' '" + Backup() + "'").c_str());
        profile.compressed = c.compressed;
        if (c.directory) {
            ASSERT_TRUE(CreateDirectoryTree(Src() + "/" + c.rel, false));
        } else if (c.type != eFCTDeleted) {
            Put(c.rel, "12345", 1700000000);
        }
        if (!c.stored.empty()) {
            ASSERT_TRUE(CreateDirectoryTree(Backup() + c.stored, true));
            WriteFile(Backup() + c.stored, c.type == eFCTChanged ? "12345" : "stored!");
            SetTime(Backup() + c.stored, 1700000000 + c.storedShift);
        }
        auto engine = MakeEngine();
        auto drive = Reader();
        BACKUPITEM item;
        item.localPath = Src() + "/" + c.rel;
        item.fromChange = true;
        std::string remote = "/src/" + c.rel;
        EXPECT_EQ(engine->IsPathForProcessing(drive.get(), &item, remote, c.type, c.directory), c.processed);
        if (c.processed || c.type == eFCTChanged) {
            EXPECT_EQ(item.remotePath, c.remote);
            EXPECT_EQ(item.replacesCopy, c.replaces);
            EXPECT_EQ(item.removalSize, c.removalSize);
            EXPECT_EQ(item.directory, c.directory);
            if (!c.remote.empty()) {
                EXPECT_EQ(remote, c.remote) << "the form found is handed back";
            }
        }
        EXPECT_EQ(engine->VerifyRemotePath(drive.get(), "/src/" + c.rel), !c.stored.empty() && !c.compressed);
    }
    // An excluded path is never processed.
    profile.excludes = {Src() + "/x.txt"};
    Put("x.txt", "x");
    auto engine = MakeEngine();
    auto drive = Reader();
    BACKUPITEM item;
    item.localPath = Src() + "/x.txt";
    std::string remote = "/src/x.txt";
    EXPECT_FALSE(engine->IsPathForProcessing(drive.get(), &item, remote, eFCTNew, false));
}

TEST_F(LocalEngineTest, ASnapshotListingThatFailsTurnsSnapshotsOffAndTheWalkGoesOn) {
    Put("a.txt", "alpha");
    Put("sub/b.txt", "beta");
    auto engine = MakeEngine();
    static int failures = 0;
    failures = 0;
    engine->m_fQMVSS_EnumerateDirectory = [](CBackupVss*, const std::string&, std::vector<LOCALDIRITEM>*) {
        ++failures;
        return false;
    };
    ASSERT_TRUE(engine->Start());
    ENGINESTATUS status;
    EXPECT_TRUE(testsupport::WaitFor([&] {
        engine->GetStatus(status);
        return status.iLastError != 0 || status.iProgress == 100;
    }));
    engine->Stop();
    engine->GetStatus(status);
    EXPECT_EQ(status.iLastError, 0);
    EXPECT_EQ(status.i64FilesBackedUp, 2);
    EXPECT_EQ(ReadFile(Backup() + "/src/sub/b.txt"), "beta");
    EXPECT_EQ(failures, 1) << "tried once, then listed plainly for the rest of the run";
    EXPECT_FALSE(engine->m_bUseSnapshots.load());
}

// Only what the drives noted is taken for a crashed copy's leftover (see
// BackupLocalTempNamesTest); a file that merely has such a name stays.
TEST_F(LocalEngineTest, ARunRemovesOnlyWhatItsCopiesLeftBehind) {
    Put("a.txt", "alpha");
    ASSERT_EQ(Run().i64FilesBackedUp, 1);
    const std::string lookAlike = Backup() + "/src/.0123abcd.b.txt.incomplete";
    WriteFile(lookAlike, "half");
    struct stat st {};
    ASSERT_EQ(::stat(lookAlike.c_str(), &st), 0);
    // Changed before the next run starts, as a crashed run's file is.
    ASSERT_TRUE(testsupport::WaitFor([&] { return ::time(nullptr) > st.st_ctim.tv_sec; }));
    const ENGINESTATUS status = Run();
    EXPECT_EQ(status.iLastError, 0);
    EXPECT_EQ(ReadFile(lookAlike), "half");
    EXPECT_EQ(ReadFile(Backup() + "/src/a.txt"), "alpha");
}
