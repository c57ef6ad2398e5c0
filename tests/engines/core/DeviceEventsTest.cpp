// Device events reaching a backup engine through the real device manager,
// read from fixture sysfs trees and mount tables.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/Configuration.h"
#include "core/GlobalSettings.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "engines/core/BackupEngine.h"
#include "engines/devices/DeviceNotificationMgr.h"
#include "platform/NamedMutex.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// Spells the vendor, model and serial files that PlugStick writes (Acme, Stick, S1) in capitals.
// The two must stay in step, or the profile's volume no longer names the plugged disk.
constexpr char kStickId[] = "DISK\\ACME_STICK\\S1";
// The partition's UUID link is named 1234-ABCD; without the dash, read as hexadecimal, that is
// 0x1234ABCD.
constexpr uint32_t kStickSerial = 0x1234ABCDu;

// What the library's server does: every event goes to the engine.
class EngineSink final : public IDeviceEventSink {
public:
    explicit EngineSink(CBackupEngine& engine) : m_engine(engine) {}
    // Arrival and removal also return whether the engine took the event, but that result is
    // dropped here. The query below hands its answer back, since it decides whether the device may
    // go.
    void DeviceArrived(const DEVICEINFO& d) override { m_engine.OnDeviceArrival(&d); }
    void DeviceRemoved(const DEVICEINFO& d) override { m_engine.OnDeviceRemoval(&d); }
    bool DeviceQueryRemove(const DEVICEINFO& d) override { return m_engine.OnDeviceQueryRemove(&d); }

private:
    // Held by reference, so the engine must outlive the sink.
    CBackupEngine& m_engine;
};

// Gives a test one engine, one profile with a source on the stick, and a device manager that looks
// at a made-up sysfs tree. A test sets the scene with PlugStick and Mounts, calls Update to make
// that the known state, starts the engine, changes the scene and then sends the difference through
// OnDeviceChange.
class DeviceEvents : public ::testing::Test {
protected:
    void SetUp() override {
        xmlInitParser();
        // The environment variable, mutex folders, configuration and device provider are
        // process-wide, so TearDown has to undo them or the next test would inherit them.
        setenv("QUILLMERE_FOLDER_ROOT", root.path().c_str(), 1);
        ASSERT_EQ(::mkdir((root / "locks").c_str(), 0700), 0);
        platform::SetNamedMutexFoldersForTesting(root / "locks", root / "locks");
        ResetConfigurationForTesting();
        g_strInternalStorageLocation = Data();
        ASSERT_TRUE(CreateDirectoryTree(Data() + "/Profiles", false));
        g_nShellProfileId = -1;

        // The roots must be filled in before the manager and the provider receive them below.
        roots.mountInfo = root / "mountinfo";
        roots.sysfs = root / "sys";
        roots.dev = root / "dev";
        fs::create_directories(roots.sysfs + "/dev/block");
        fs::create_directories(roots.sysfs + "/class/block");
        fs::create_directories(roots.dev + "/disk/by-uuid");
        mgr.SetRoots(roots);
        provider = std::make_unique<CSysfsDeviceProvider>(roots);
        // Profiles read and written here take their device references
        // from the fixture, not from this machine's disks.
        SetDeviceProvider(provider.get());
        // Writes a table holding just the root file system, so the manager has a file to read
        // before a test mounts the stick.
        Mounts({});

        profile.uniqueId = "P1";
        profile.name = "Stick";
        profile.media = eMediaLocal;
        profile.localPath = root / "dest";
        profile.sourceItems = {"/media/stick/docs", "/home/u/notes"};
        profile.itemIds = {{"/media/stick/docs", 1}, {"/home/u/notes", 2}};
        // Ties the docs source to the stick. The notes source gets no entry here, and so stands
        // for a folder that device events must leave alone.
        profile.deviceVolumes["/media/stick/docs"] = DEVICEVOLUME{kStickId, "Acme Stick", kStickSerial, 0};
        // A scheduled run gives way when its device is to be removed; the test of the manual run
        // replaces these flags before starting the engine.
        engine.m_dwFlags = eEngineFlagLocal | eEngineFlagScheduled;
        engine.m_dwUserPid = ::getpid();
    }
    void TearDown() override {
        // Joined first, because the engine's device threads may still use the provider and the
        // settings that the next lines take away.
        engine.JoinDeviceThreads();
        // The global holds a plain pointer to the fixture's provider, so it is cleared before the
        // fixture destroys that object.
        SetDeviceProvider(nullptr);
        platform::SetNamedMutexFoldersForTesting("", "");
        ResetConfigurationForTesting();
        unsetenv("QUILLMERE_FOLDER_ROOT");
    }

    std::string Data() const { return root / "a/b/data"; }
    std::string ProfilePath() const { return Data() + "/Profiles/P1.json"; }
    // Saves the profile and has the engine load it from the file, so a test must change profile or
    // the engine flags before this call. The manager must be up to date as well: the volumes it
    // doesn't know at this moment are the ones recorded as missing.
    void StartEngine() {
        ASSERT_EQ(BACKUPPROFILE::Save(ProfilePath(), &profile, true), 0);
        ASSERT_TRUE(engine.InitBackupProfile(ProfilePath()));
        ASSERT_TRUE(engine.CBackupEngine::Init(ProfilePath(), &mgr));
        engine.CollectMissingVolumes();
    }
    // Reads the file again, so a test sees what was really saved and not the engine's copy in
    // memory. The last argument is true because a full path is passed instead of a profile id.
    BACKUPPROFILE Stored() const {
        BACKUPPROFILE p;
        EXPECT_EQ(BACKUPPROFILE::Load(ProfilePath(), &p, true), 0);
        return p;
    }
    // Saves the log before reading it, so that lines still held in memory are in the file.
    std::string RunLog() {
        engine.m_pBackupLog->Save(true);
        return testsupport::ReadFile(engine.m_pBackupLog->GetLogFilePath());
    }

    void File(const std::string& path, const std::string& content) {
        fs::create_directories(fs::path(path).parent_path());
        testsupport::WriteFile(path, content);
    }
    // Creating a link fails when the name is already taken, so a link can be made once per test.
    void Link(const std::string& path, const std::string& target) {
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    }
    // A stick sdb with one partition whose UUID ends in the stick's serial.
    void PlugStick() {
        // The real folders lie under devices, and the entries in dev/block and class/block are
        // relative links to them, as in sysfs. From sys/dev/block, "../../" leads back to sys.
        const std::string disk = roots.sysfs + "/devices/usb1/block/sdb";
        File(disk + "/dev", "8:16\n");
        File(disk + "/device/vendor", "Acme\n");
        File(disk + "/device/model", "Stick\n");
        File(disk + "/device/serial", "S1\n");
        Link(roots.sysfs + "/dev/block/8:16", "../../devices/usb1/block/sdb");
        Link(roots.sysfs + "/class/block/sdb", "../../devices/usb1/block/sdb");
        const std::string part = disk + "/sdb1";
        File(part + "/partition", "1\n");
        File(part + "/dev", "8:17\n");
        Link(roots.sysfs + "/dev/block/8:17", "../../devices/usb1/block/sdb/sdb1");
        Link(roots.sysfs + "/class/block/sdb1", "../../devices/usb1/block/sdb/sdb1");
        // The link's name carries the serial and its target names the partition. No sdb1 file
        // exists under dev, so the link dangles and must be read as a link, not followed.
        Link(roots.dev + "/disk/by-uuid/1234-ABCD", "../../sdb1");
    }
    // Takes away just the class links; the folders and the dev/block links stay. PlugStick
    // therefore can't run a second time in the same test, as its dev/block links would already
    // exist.
    void UnplugStick() {
        fs::remove(roots.sysfs + "/class/block/sdb1");
        fs::remove(roots.sysfs + "/class/block/sdb");
    }
    // Replaces the whole table, so an empty list unmounts the stick. For "/media/stick" the added
    // line is "21 1 8:17 / /media/stick rw shared:1 - vfat /dev/sdb1 rw", where 8:17 is the number
    // in the partition's dev file and leads from the mount to the disk.
    void Mounts(const std::vector<std::string>& stickMounts) {
        std::string table = "20 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n";
        for (const std::string& m : stickMounts) table += "21 1 8:17 / " + m + " rw shared:1 - vfat /dev/sdb1 rw\n";
        testsupport::WriteFile(roots.mountInfo, table);
    }
    // Brings the manager up to date without a sink, so the engine hears nothing. It sets the state
    // against which the next OnDeviceChange finds its differences.
    void Update() {
        std::vector<DEVICEINFO> changes;
        mgr.UpdateDeviceNotificationsMap(changes);
    }
    void Queue(const std::string& path) {
        BACKUPITEM item;
        item.localPath = path;
        item.action = eActionUploadFile;
        ASSERT_TRUE(engine.m_queue.AddItem(item));
    }
    // Draws items until the queue has no more to hand out. An item already in hand isn't handed
    // out again, so it is absent from this list although Count still includes it; check Count
    // first.
    std::vector<std::string> QueuedPaths() {
        std::vector<std::string> out;
        BACKUPITEM* item = nullptr;
        while (engine.m_queue.GetNextItem(item)) out.push_back(item->localPath);
        return out;
    }
    // The engine's device threads change this set, so it is read under their lock.
    bool Missing(uint32_t serial) {
        CCritSecLock lock(engine.m_csDevices);
        return engine.m_setMissingVolumes.count(serial) != 0;
    }

    // Members are destroyed in reverse order: the sink goes before the engine it refers to, the
    // engine before the manager it was given, and the folder goes last, when nothing is left that
    // might use its files.
    TempDir root;
    DeviceRoots roots;
    CDeviceNotificationMgr mgr;
    std::unique_ptr<CSysfsDeviceProvider> provider;
    BACKUPPROFILE profile;
    CBackupEngine engine;
    EngineSink sink{engine};
};

}  // namespace

TEST_F(DeviceEvents, ARemovalDropsTheQueuedItemsOfItsMountAndMarksItMissing) {
    PlugStick();
    Mounts({"/media/stick"});
    Update();
    StartEngine();
    EXPECT_FALSE(Missing(kStickSerial));

    // Items of the stick and of the home folder alternate, so the removal has to pick from the
    // middle of the queue and keep the order of the rest.
    Queue("/media/stick/docs/a");
    Queue("/home/u/notes/x");
    Queue("/media/stick/docs/b");
    Queue("/home/u/notes/y");
    Queue("/media/stick/docs/c");
    Queue("/media/sticky/z");  // another mount whose name only begins alike
    BACKUPITEM* inHand = nullptr;
    ASSERT_TRUE(engine.m_queue.GetNextItem(inHand));  // a copy in progress stays
    engine.m_pendingPaths.Append("/media/stick/docs");
    engine.m_pendingPaths.Append("/home/u/notes");

    // Both the mount and the disk are gone before the manager looks, so the mount point it reports
    // must be the one it remembered from Update.
    Mounts({});
    UnplugStick();
    mgr.OnDeviceChange(&sink);
    // The engine may finish the event on threads of its own; the results are settled once these
    // are joined.
    engine.JoinDeviceThreads();

    // Six items were queued. Items b and c are dropped, which leaves a in hand and x, y and z
    // waiting.
    EXPECT_EQ(engine.m_queue.Count(), 4);
    EXPECT_EQ(QueuedPaths(), (std::vector<std::string>{"/home/u/notes/x", "/home/u/notes/y", "/media/sticky/z"}));
    EXPECT_EQ(inHand->localPath, "/media/stick/docs/a");
    EXPECT_EQ(engine.m_pendingPaths.Paths(), (std::vector<std::string>{"/home/u/notes"}));
    EXPECT_TRUE(Missing(kStickSerial));
    const std::string log = RunLog();
    EXPECT_NE(log.find("IDS_GENERIC_DEVICE_REMOVED"), std::string::npos);
    EXPECT_NE(log.find("/media/stick ( Acme Stick )"), std::string::npos);
}

TEST_F(DeviceEvents, AnArrivalQueuesARescanAndWakesTheWaitForMissingDevices) {
    Update();
    StartEngine();
    // The stick was absent when the engine started, so its serial counts as missing and the wait
    // below has something to wait for.
    ASSERT_TRUE(Missing(kStickSerial));

    bool woken = false;
    std::thread waiter([&] { woken = engine.WaitForMissingDevices(); });
    // Holds the arrival back until the waiter is really blocked; otherwise the device could be
    // there before the wait begins and nothing would be woken. The event is looked up under the
    // lock because the waiting thread creates it.
    ASSERT_TRUE(testsupport::WaitFor([&] {
        CCritSecLock lock(engine.m_csDevices);
        return engine.m_hEvDeviceArrived && engine.m_hEvDeviceArrived->BlockedWaiters() > 0;
    }));
    PlugStick();
    Mounts({"/media/stick"});
    mgr.OnDeviceChange(&sink);
    waiter.join();
    engine.JoinDeviceThreads();

    EXPECT_TRUE(woken);
    EXPECT_FALSE(Missing(kStickSerial));
    // Just the source on the stick is scanned again; the notes folder was there the whole time.
    EXPECT_EQ(engine.m_pendingPaths.Paths(), (std::vector<std::string>{"/media/stick/docs"}));
    EXPECT_TRUE(engine.m_pendingPaths.Event().IsSet());
    // A run waits once only.
    {
        // With the serial put back a volume is missing again, so the false below comes from the
        // earlier wait and not from an empty set. The braces release the lock before the engine is
        // called.
        CCritSecLock lock(engine.m_csDevices);
        engine.m_setMissingVolumes.insert(kStickSerial);
    }
    EXPECT_FALSE(engine.WaitForMissingDevices());
    EXPECT_NE(RunLog().find("/media/stick ( Acme Stick )"), std::string::npos);
}

TEST_F(DeviceEvents, NoMissingSourceMeansNoWait) {
    PlugStick();
    Mounts({"/media/stick"});
    Update();
    StartEngine();
    EXPECT_FALSE(engine.WaitForMissingDevices());
    CCritSecLock lock(engine.m_csDevices);
    // The call returned before creating an event, so there was nothing to block on.
    EXPECT_FALSE(engine.m_hEvDeviceArrived);
}

TEST_F(DeviceEvents, ADiskCarryingNoSourceLeavesTheEngineAlone) {
    // Cleared before the engine starts, so the saved profile has no link to the stick. The stick
    // is plugged in afterwards, because profiles take device references from the fixture and could
    // pick it up again.
    profile.deviceVolumes.clear();
    Update();
    StartEngine();
    PlugStick();
    Mounts({"/media/stick"});
    // The path lies on the stick's mount, so it would be dropped if the engine judged by the path
    // alone.
    Queue("/media/stick/docs/a");
    const std::vector<DEVICEINFO> before = mgr.Devices();
    mgr.OnDeviceChange(&sink);
    // One more device than before, found at the end of the list: that is the stick. It is copied,
    // so later changes to the manager's list don't affect it.
    ASSERT_EQ(mgr.Devices().size(), before.size() + 1);
    const DEVICEINFO stick = mgr.Devices().back();
    // False means the engine had no interest in the event, while true for the query means that it
    // doesn't object to the removal.
    EXPECT_FALSE(engine.OnDeviceArrival(&stick));
    EXPECT_FALSE(engine.OnDeviceRemoval(&stick));
    EXPECT_TRUE(engine.OnDeviceQueryRemove(&stick));
    engine.JoinDeviceThreads();
    EXPECT_EQ(engine.m_queue.Count(), 1);
    EXPECT_TRUE(engine.m_pendingPaths.Paths().empty());
}

TEST_F(DeviceEvents, AMovedDestinationIsSavedAndPublished) {
    // The destination now lies on the stick too, so one move changes both a source and the
    // destination.
    profile.localPath = "/media/stick/backup";
    profile.deviceVolumes["/media/stick/backup"] = DEVICEVOLUME{kStickId, "Acme Stick", kStickSerial, 0};
    PlugStick();
    Mounts({"/media/stick"});
    Update();
    StartEngine();

    // The disk stays plugged in and just its mount point changes. Paths get the new prefix and
    // keep their tail: /media/stick/backup becomes /media/stick1/backup.
    Mounts({"/media/stick1"});
    mgr.OnDeviceChange(&sink);
    engine.JoinDeviceThreads();

    const BACKUPPROFILE stored = Stored();
    EXPECT_EQ(stored.localPath, "/media/stick1/backup");
    EXPECT_EQ(stored.sourceItems, (std::vector<std::string>{"/media/stick1/docs", "/home/u/notes"}));
    // The ids are keyed by source path, so the key must move with the source while its number
    // stays; docs is still 1.
    EXPECT_EQ(stored.itemIds, (std::map<std::string, int32_t>{{"/media/stick1/docs", 1}, {"/home/u/notes", 2}}));
    EXPECT_EQ(stored.deviceVolumes.count("/media/stick1/backup"), 1u);
    EXPECT_EQ(stored.deviceVolumes.count("/media/stick1/docs"), 1u);
    // The running engine's copy must follow as well, or it would go on writing to the old place.
    EXPECT_EQ(engine.m_pBackupProfile->localPath, "/media/stick1/backup");
    const ENGINESTATUS status = engine.m_status.Copy();
    EXPECT_EQ(status.eSpecialAction, eSpecialActionDestinationMoved);
    EXPECT_EQ(status.strSpecialActionData, "/media/stick1/backup");
}

TEST_F(DeviceEvents, AMovedSourceIsSavedWithoutTellingTheHost) {
    PlugStick();
    Mounts({"/media/stick"});
    Update();
    StartEngine();
    Mounts({"/media/other"});
    mgr.OnDeviceChange(&sink);
    engine.JoinDeviceThreads();
    EXPECT_EQ(Stored().sourceItems, (std::vector<std::string>{"/media/other/docs", "/home/u/notes"}));
    // The destination is not on the stick and must come through the save unchanged.
    EXPECT_EQ(Stored().localPath, root / "dest");
    EXPECT_NE(engine.m_status.Copy().eSpecialAction, eSpecialActionDestinationMoved);
}

TEST_F(DeviceEvents, AMissingDeviceIsReportedWithItsLastMountPoint) {
    PlugStick();
    Mounts({"/media/stick"});
    Update();
    StartEngine();
    Mounts({});
    UnplugStick();
    mgr.OnDeviceChange(&sink);
    engine.JoinDeviceThreads();
    // The stick has no mount now, so the report falls back on the mount point known before. This
    // line writes the name without the blanks that the removal's own line puts inside the
    // brackets.
    engine.ReportMissingDevices("IDS_GENERIC_DEVICE_NOT_AVAILABLE");
    const std::string log = RunLog();
    EXPECT_NE(log.find("IDS_GENERIC_DEVICE_NOT_AVAILABLE"), std::string::npos);
    EXPECT_NE(log.find("/media/stick(Acme Stick)"), std::string::npos);
}

TEST_F(DeviceEvents, AManualRunRefusesTheRemovalOfItsDevice) {
    PlugStick();
    Mounts({"/media/stick"});
    Update();
    // Set before StartEngine, so the whole run counts as started by hand.
    engine.m_dwFlags = eEngineFlagLocal | eEngineFlagManual;
    StartEngine();
    Queue("/media/stick/docs/a");
    const DEVICEINFO stick = mgr.Devices().back();
    // Refusing leaves the queue as it is and publishes the device's name, so the user can be told
    // which device is still in use.
    EXPECT_FALSE(engine.OnDeviceQueryRemove(&stick));
    const ENGINESTATUS status = engine.m_status.Copy();
    EXPECT_EQ(status.eSpecialAction, eSpecialActionDeviceLeaving);
    EXPECT_EQ(status.strSpecialActionData, "Acme Stick");
    engine.JoinDeviceThreads();
    EXPECT_EQ(engine.m_queue.Count(), 1);
}

TEST_F(DeviceEvents, ARemovalWaitsForTheCopyInHandThenDropsTheRest) {
    PlugStick();
    Mounts({"/media/stick"});
    Update();
    StartEngine();
    Queue("/media/stick/docs/a");
    Queue("/home/u/notes/x");
    Queue("/media/stick/docs/b");
    BACKUPITEM* inHand = nullptr;
    ASSERT_TRUE(engine.m_queue.GetNextItem(inHand));
    const DEVICEINFO stick = mgr.Devices().back();

    bool allowed = false;
    // The query blocks while an item of the stick is in hand, so it runs on its own thread and
    // this one plays the copy that ends.
    std::thread query([&] { allowed = engine.OnDeviceQueryRemove(&stick); });
    // The flag shows that the query has begun; giving the item up earlier would leave it nothing
    // to wait for.
    ASSERT_TRUE(testsupport::WaitFor([&] { return engine.m_bDeviceLeaving.load(); }));
    engine.m_queue.RemoveItem(inHand);  // the copy gave up
    query.join();
    engine.JoinDeviceThreads();

    EXPECT_TRUE(allowed);
    EXPECT_FALSE(engine.m_bDeviceLeaving);
    // The test removed a itself and the engine dropped b, so x alone remains.
    EXPECT_EQ(QueuedPaths(), (std::vector<std::string>{"/home/u/notes/x"}));
}

TEST_F(DeviceEvents, ARestoreTargetFollowsItsDiskToItsNewMountPoint) {
    PlugStick();
    Update();
    // The old mount point isn't stored, so it is worked out from the target. With the stick at
    // /media/stick1, the target's folder beside it, /media/stick, is replaced and the rest kept.
    // /mnt/stick has another parent and stays.
    struct Case {
        std::string mountedNow;  // where the stick is mounted when the restore starts
        std::string target;      // the job's target
        std::string want;
    } cases[] = {
        {"/media/stick1", "/media/stick/restored/docs", "/media/stick1/restored/docs"},
        {"/media/stick1", "/media/stick", "/media/stick1"},
        // Not moved, or not a folder beside the new mount point: left alone.
        {"/media/stick", "/media/stick/restored", "/media/stick/restored"},
        {"/media/stick1", "/mnt/stick/restored", "/mnt/stick/restored"},
    };
    // Each round writes the same job again and loads it into a fresh engine, so no result carries
    // over from the round before.
    for (const Case& c : cases) {
        Mounts({c.mountedNow});
        Update();
        RESTOREPROFILE job;
        job.uniqueId = "R1";
        job.media = eMediaLocal;
        job.userSid = "S-1-22-1-1000";
        job.sourceLocation = root / "backups";
        job.destinationLocation = c.target;
        job.destinationVolume = DEVICEVOLUME{kStickId, "Acme Stick", kStickSerial, 0};
        ASSERT_TRUE(RESTOREPROFILE::Save("R1", &job));
        CBackupEngine restore;
        restore.m_dwUserPid = ::getpid();
        ASSERT_TRUE(restore.LoadRestoreProfile(RESTOREPROFILE::RestoreProfilePath("R1")));
        // The manager is set directly after loading, as this engine isn't initialised for a run;
        // the update below asks it where the disk is mounted.
        restore.m_pDeviceMgr = &mgr;
        // True also when the target stays as it was, so the result doesn't tell whether something
        // moved.
        EXPECT_TRUE(restore.UpdateDeviceDriveLetters(false));
        EXPECT_EQ(restore.m_pRestoreProfile->destinationLocation, c.want) << c.target;
        // The new target must be in the file too, not just in the engine's copy.
        RESTOREPROFILE stored;
        ASSERT_TRUE(RESTOREPROFILE::Load(RESTOREPROFILE::RestoreProfilePath("R1"), &stored));
        EXPECT_EQ(stored.destinationLocation, c.want) << c.target;

        // Its disk is the restore's; another is not.
        const DEVICEINFO stick = mgr.Devices().back();
        EXPECT_TRUE(restore.IsDeviceOfProfile(&stick));
        // A copy that differs in the instance id alone, so it is the id that decides.
        DEVICEINFO other = stick;
        other.instanceId = "DISK\\OTHER\\S2";
        EXPECT_FALSE(restore.IsDeviceOfProfile(&other));
    }
}
