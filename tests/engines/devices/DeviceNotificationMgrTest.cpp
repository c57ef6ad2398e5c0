// The device manager on fixture sysfs trees and mount tables, and the
// monitor's start without block device events.
#include "engines/devices/DeviceNotificationMgr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "engines/devices/DeviceNotification.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

struct Heard {
    char kind;  // 'a' arrival, 'r' removal, 'q' a question whether it may go
    DEVICEINFO device;
};

// Would refuse every removal it were asked about.
class RecordingSink final : public IDeviceEventSink {
public:
    void DeviceArrived(const DEVICEINFO& d) override { heard.push_back({'a', d}); }
    void DeviceRemoved(const DEVICEINFO& d) override { heard.push_back({'r', d}); }
    bool DeviceQueryRemove(const DEVICEINFO& d) override {
        heard.push_back({'q', d});
        return false;
    }
    std::vector<Heard> heard;
};

using Volumes = std::map<std::string, std::pair<uint32_t, int32_t>>;

class DeviceMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        roots.mountInfo = tmp / "mountinfo";
        roots.sysfs = tmp / "sys";
        roots.dev = tmp / "dev";
        fs::create_directories(roots.sysfs + "/dev/block");
        fs::create_directories(roots.sysfs + "/class/block");
        fs::create_directories(roots.dev + "/disk/by-uuid");
        mgr.SetRoots(roots);
        Mounts({});
    }

    void File(const std::string& path, const std::string& content) {
        fs::create_directories(fs::path(path).parent_path());
        testsupport::WriteFile(path, content);
    }
    void Link(const std::string& path, const std::string& target) {
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    }
    // A whole disk at devices/<folder>, listed in the block class.
    void Disk(const std::string& folder, const std::string& number, const std::string& model,
              const std::string& serial, bool deviceLink = true) {
        const std::string disk = roots.sysfs + "/devices/" + folder;
        fs::create_directories(disk);
        File(disk + "/dev", number + "\n");
        if (deviceLink) {
            File(disk + "/device/vendor", "Acme\n");
            File(disk + "/device/model", model + "\n");
            File(disk + "/device/serial", serial + "\n");
        }
        Link(roots.sysfs + "/dev/block/" + number, "../../devices/" + folder);
        Link(roots.sysfs + "/class/block/" + fs::path(folder).filename().string(), "../../devices/" + folder);
    }
    void Partition(const std::string& folder, const std::string& number, const std::string& uuid) {
        const std::string part = roots.sysfs + "/devices/" + folder;
        File(part + "/partition", "1\n");
        File(part + "/dev", number + "\n");
        const std::string name = fs::path(folder).filename().string();
        Link(roots.sysfs + "/dev/block/" + number, "../../devices/" + folder);
        Link(roots.sysfs + "/class/block/" + name, "../../devices/" + folder);
        Link(roots.dev + "/disk/by-uuid/" + uuid, "../../" + name);
    }
    void Unplug(const std::string& name) { fs::remove(roots.sysfs + "/class/block/" + name); }
    // {mount point, major:minor, type, source}
    void Mounts(const std::vector<std::vector<std::string>>& mounts) {
        std::string table;
        int id = 20;
        for (const auto& m : mounts) {
            table += std::to_string(id++) + " 1 " + m[1] + " / " + m[0] + " rw,relatime shared:1 - " + m[2] + " " +
                     m[3] + " rw\n";
        }
        testsupport::WriteFile(roots.mountInfo, table);
    }
    void Update() {
        std::vector<DEVICEINFO> changes;
        mgr.UpdateDeviceNotificationsMap(changes);
    }

    testsupport::TempDir tmp;
    DeviceRoots roots;
    CDeviceNotificationMgr mgr;
    RecordingSink sink;
};

TEST_F(DeviceMgrTest, OneDiskArrivesOnceAndLeavesOnce) {
    Disk("usb1/block/sdb", "8:16", "Stick", "S1");
    Partition("usb1/block/sdb/sdb1", "8:17", "1234-ABCD");
    Update();  // the start: the disk is known, nobody told
    EXPECT_TRUE(sink.heard.empty());
    mgr.OnDeviceChange(&sink);
    EXPECT_TRUE(sink.heard.empty());

    Mounts({{"/media/stick", "8:17", "vfat", "/dev/sdb1"}});
    mgr.OnDeviceChange(&sink);
    ASSERT_EQ(sink.heard.size(), 1u);
    EXPECT_EQ(sink.heard[0].kind, 'a');
    const DEVICEINFO& d = sink.heard[0].device;
    EXPECT_EQ(d.instanceId, "DISK\\ACME_STICK\\S1");
    EXPECT_EQ(d.friendlyName, "Acme Stick");
    EXPECT_EQ(d.volumes, (Volumes{{"/media/stick", {0x1234ABCDu, 0}}}));
    // The same reference as the profiles store for a path on it.
    DEVICEVOLUME ref;
    ASSERT_TRUE(CSysfsDeviceProvider(roots).GetDeviceVolumeForPath("/media/stick/docs", ref));
    EXPECT_EQ(ref.deviceid, d.instanceId);
    EXPECT_EQ(ref.devicename, d.friendlyName);
    EXPECT_EQ(ref.volume, 0x1234ABCDu);
    EXPECT_EQ(ref.volumeidx, 0);

    mgr.OnDeviceChange(&sink);
    EXPECT_EQ(sink.heard.size(), 1u);

    std::map<uint32_t, std::string> letters;
    mgr.GetVolumeLetters(letters);
    EXPECT_EQ(letters, (std::map<uint32_t, std::string>{{0x1234ABCDu, "/media/stick"}}));

    // The system learns of a removal once the disk is gone: no one is asked
    // first, so no one can refuse it.
    Mounts({});
    Unplug("sdb1");
    Unplug("sdb");
    mgr.OnDeviceChange(&sink);
    ASSERT_EQ(sink.heard.size(), 2u);
    EXPECT_EQ(sink.heard[1].kind, 'r');
    EXPECT_EQ(sink.heard[1].device.instanceId, "DISK\\ACME_STICK\\S1");
    EXPECT_TRUE(mgr.Devices().empty());
}

TEST_F(DeviceMgrTest, TwoPartitionsAreIndexedInMountPointOrder) {
    Update();
    Disk("usb1/block/sdb", "8:16", "Stick", "S1");
    Partition("usb1/block/sdb/sdb1", "8:17", "1111-1111");
    Partition("usb1/block/sdb/sdb2", "8:18", "2222-2222");
    Mounts({{"/media/b", "8:17", "ext4", "/dev/sdb1"}, {"/media/a", "8:18", "ext4", "/dev/sdb2"}});
    mgr.OnDeviceChange(&sink);
    ASSERT_EQ(sink.heard.size(), 1u);
    EXPECT_EQ(sink.heard[0].device.volumes,
              (Volumes{{"/media/a", {0x22222222u, 0}}, {"/media/b", {0x11111111u, 1}}}));
}

TEST_F(DeviceMgrTest, TwoDisksAtOnceTellNobody) {
    Update();
    Disk("usb1/block/sdb", "8:16", "Stick", "S1");
    Disk("usb2/block/sdc", "8:32", "Stick", "S2");
    mgr.OnDeviceChange(&sink);
    EXPECT_TRUE(sink.heard.empty());
    EXPECT_EQ(mgr.Devices().size(), 2u);
}

// Every device a profile can record counts: whole disks, loop devices and
// device-mapper volumes that stand on no other device; partitions and
// memory disks do not.
TEST_F(DeviceMgrTest, WholeDisksLoopAndMappedDevicesCountButNotPartitionsOrMemoryDisks) {
    Disk("pci/block/sda", "8:0", "Drive", "D1");
    Partition("pci/block/sda/sda1", "8:1", "AAAA-0001");
    Disk("virtual/block/loop0", "7:0", "Loop", "L", true);
    Disk("virtual/block/ram0", "1:0", "Ram", "R", true);
    Disk("virtual/block/zram0", "252:0", "Zram", "Z", true);
    Disk("virtual/block/dm-0", "253:0", "", "", false);
    std::vector<DEVICEINFO> found;
    ASSERT_TRUE(mgr.DetectPluggedInDevices(found));
    std::map<std::string, std::string> ids;
    for (const DEVICEINFO& d : found) ids[d.instanceId] = d.devicePath;
    EXPECT_EQ(ids, (std::map<std::string, std::string>{
                       {"DISK\\ACME_DRIVE\\D1", fs::canonical(roots.sysfs + "/devices/pci/block/sda").string()},
                       {"DISK\\ACME_LOOP\\L", fs::canonical(roots.sysfs + "/devices/virtual/block/loop0").string()},
                       {"DISK\\DM-0\\DM-0", fs::canonical(roots.sysfs + "/devices/virtual/block/dm-0").string()},
                   }));
}

TEST_F(DeviceMgrTest, AMountAddedToAKnownDiskIsAnArrival) {
    Disk("usb1/block/sdb", "8:16", "Stick", "S1");
    Partition("usb1/block/sdb/sdb1", "8:17", "1234-ABCD");
    Partition("usb1/block/sdb/sdb2", "8:18", "1234-ABCE");
    Update();
    Mounts({{"/media/one", "8:17", "ext4", "/dev/sdb1"}});
    mgr.OnDeviceChange(&sink);
    Mounts({{"/media/one", "8:17", "ext4", "/dev/sdb1"}, {"/media/two", "8:18", "ext4", "/dev/sdb2"}});
    mgr.OnDeviceChange(&sink);
    // Taking one away is no event: the disk is still there.
    Mounts({{"/media/two", "8:18", "ext4", "/dev/sdb2"}});
    mgr.OnDeviceChange(&sink);
    ASSERT_EQ(sink.heard.size(), 2u);
    EXPECT_EQ(sink.heard[0].kind, 'a');
    EXPECT_EQ(sink.heard[1].kind, 'a');
    EXPECT_EQ(sink.heard[1].device.volumes.size(), 2u);
    EXPECT_EQ(mgr.Devices().at(0).volumes, (Volumes{{"/media/two", {0x1234ABCEu, 0}}}));
}

TEST_F(DeviceMgrTest, ADiskSwappedInOneUpdateTellsNobody) {
    Disk("usb1/block/sdb", "8:16", "Stick", "S1");
    Update();
    Unplug("sdb");
    Disk("usb2/block/sdc", "8:32", "Stick", "S2");
    std::vector<DEVICEINFO> changes;
    mgr.UpdateDeviceNotificationsMap(changes);
    // The newcomer is entered first, so the counts differ and the gone disk
    // is found too: two changes.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].instanceId, "DISK\\ACME_STICK\\S2");
    EXPECT_EQ(changes[1].instanceId, "DISK\\ACME_STICK\\S1");
    ASSERT_EQ(mgr.Devices().size(), 1u);
    EXPECT_EQ(mgr.Devices()[0].instanceId, "DISK\\ACME_STICK\\S2");
}

TEST_F(DeviceMgrTest, AtMostOneRemovalPerUpdate) {
    Disk("usb1/block/sdb", "8:16", "Stick", "S1");
    Disk("usb2/block/sdc", "8:32", "Stick", "S2");
    Update();
    Unplug("sdb");
    Unplug("sdc");
    mgr.OnDeviceChange(&sink);
    ASSERT_EQ(sink.heard.size(), 1u);
    EXPECT_EQ(sink.heard[0].kind, 'r');
    EXPECT_EQ(sink.heard[0].device.instanceId, "DISK\\ACME_STICK\\S1");
    mgr.OnDeviceChange(&sink);
    ASSERT_EQ(sink.heard.size(), 2u);
    EXPECT_EQ(sink.heard[1].device.instanceId, "DISK\\ACME_STICK\\S2");
}

TEST_F(DeviceMgrTest, PathAvailability) {
    Disk("pci/block/sda", "8:0", "Drive", "D1");
    Partition("pci/block/sda/sda1", "8:1", "AAAA-0001");
    Mounts({{"/", "8:1", "ext4", "/dev/sda1"}, {"/run/user", "0:45", "tmpfs", "tmpfs"}});
    // Nothing listed yet: everything counts as there.
    EXPECT_TRUE(mgr.IsPathAvailable("/home/u"));
    Update();
    // A disk plugged and mounted that the manager has not listed yet.
    Disk("usb1/block/sdb", "8:16", "Stick", "S1");
    Partition("usb1/block/sdb/sdb1", "8:17", "1234-ABCD");
    Mounts({{"/", "8:1", "ext4", "/dev/sda1"},
            {"/run/user", "0:45", "tmpfs", "tmpfs"},
            {"/media/stick", "8:17", "vfat", "/dev/sdb1"},
            {"/mnt/share", "0:50", "nfs4", "server:/export"}});
    const struct {
        const char* path;
        bool available;
    } cases[] = {
        {"", false},
        {"/home/u/file", true},         // on a listed disk
        {"/run/user/1000/x", true},     // tmpfs: no disk
        {"/mnt/share/docs", true},      // network: no disk
        {"/media/stick/docs", false},   // its disk is not listed
        {"/media/stickier", true},      // not under that mount point
        {"relative/path", true},        // on no mount at all
    };
    for (const auto& c : cases) EXPECT_EQ(mgr.IsPathAvailable(c.path), c.available) << c.path;
    Update();
    EXPECT_TRUE(mgr.IsPathAvailable("/media/stick/docs"));
}

TEST(BlockUevents, OnlyBlockSubsystemMessagesCount) {
    using namespace std::string_literals;
    const struct {
        std::string message;
        bool block;
    } cases[] = {
        {"add@/devices/usb1/block/sdb\0ACTION=add\0DEVPATH=/devices/usb1/block/sdb\0SUBSYSTEM=block\0"s, true},
        {"remove@/devices/x\0ACTION=remove\0SUBSYSTEM=block"s, true},
        {"add@/devices/x\0ACTION=add\0SUBSYSTEM=usb\0"s, false},
        {"add@/devices/x\0SUBSYSTEM=blocky\0"s, false},
        {"SUBSYSTEM=block@/x\0"s, false},
        {""s, false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsBlockUevent(c.message.data(), c.message.size()), c.block) << c.message;
}

struct LogCapture {
    LogCapture() { SetLogCallback(&LogCapture::OnLog, this); }
    ~LogCapture() { ClearLogCallback(); }
    static void OnLog(void* ctx, const char16_t* text, int) {
        auto* self = static_cast<LogCapture*>(ctx);
        std::string narrow;
        for (const char16_t* p = text; *p; ++p) narrow.push_back(static_cast<char>(*p));
        std::lock_guard<std::mutex> lock(self->m);
        self->lines.push_back(narrow);
    }
    int Count(const std::string& part) {
        std::lock_guard<std::mutex> lock(m);
        int n = 0;
        for (const auto& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
    std::mutex m;
    std::vector<std::string> lines;
};

TEST(DeviceMonitor, StartsWithoutBlockEventsAndSaysSoOnce) {
    LogCapture log;
    HIDDENWINDOWCONTEXT& ctx = GetHiddenWindowContext();
    ctx.m_openUevents = [] {
        errno = EPERM;
        return -1;
    };
    for (int run = 0; run < 2; ++run) {
        ctx.m_hReadyEvent.Reset();
        ctx.m_hFailedEvent.Reset();
        ASSERT_TRUE(ResetMonitorClose(ctx));
        std::thread monitor([] { DeviceNotificationThread(); });
        const int which = platform::CEvent::WaitAny({&ctx.m_hFailedEvent, &ctx.m_hReadyEvent}, 10000);
        PostMonitorClose(ctx);
        monitor.join();
        EXPECT_EQ(which, 1);
    }
    ctx.m_openUevents = nullptr;
    EXPECT_EQ(log.Count("Block device events are not available (error 1)"), 1);
}

}  // namespace
