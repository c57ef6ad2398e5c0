/*
 * Checks how a path is resolved to the disk and volume that hold it, by laying out a mount table,
 * a sysfs tree and by-uuid links in a temporary folder and asking CSysfsDeviceProvider about them.
 * A test adds devices, writes the mount table and then looks paths up, with the shared roots
 * telling the provider where to read. Two tests also hold a lookup against the list from
 * ReadDisks, since both must agree on device id, volume number and index. The SystemDevices tests
 * use the real machine, and the one that mounts an image skips where it cannot.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <cstdlib>

#include "records/DeviceProvider.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// A machine under a temporary root: its mount table, a sysfs tree and the
// "/dev/disk/by-uuid" links.
class FakeMachine : public ::testing::Test {
protected:
    void SetUp() override {
        roots.mountInfo = tmp / "mountinfo";
        roots.sysfs = tmp / "sys";
        roots.dev = tmp / "dev";
        fs::create_directories(roots.sysfs + "/dev/block");
        fs::create_directories(roots.sysfs + "/class/block");
        fs::create_directories(roots.dev + "/disk/by-uuid");
    }

    void File(const std::string& path, const std::string& content) {
        fs::create_directories(fs::path(path).parent_path());
        testsupport::WriteFile(path, content);
    }
    // The target is stored unchecked, so a link may be made before its target exists; a relative
    // one resolves from the link's own folder. symlink does not replace an entry, so adding the
    // same number, name or UUID twice fails the test.
    void Link(const std::string& path, const std::string& target) {
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    }
    // A disk under devices/<bus>/<name> with its vendor, model and serial.
    void Disk(const std::string& folder, const std::string& number, const std::string& vendor,
              const std::string& model, const std::string& serial) {
        const std::string disk = roots.sysfs + "/devices/" + folder;
        fs::create_directories(disk);
        File(disk + "/dev", number + "\n");
        // An empty argument leaves the attribute file out altogether, which is how sdc below comes
        // to have no identity.
        if (!vendor.empty()) File(disk + "/device/vendor", vendor + "\n");
        if (!model.empty()) File(disk + "/device/model", model + "\n");
        if (!serial.empty()) File(disk + "/device/serial", serial + "\n");
        // Two ways to the same folder: by device number, and by kernel name for mounts where only
        // a source such as /dev/sdc1 identifies the device. Two steps up from dev/block is the
        // sysfs root.
        Link(roots.sysfs + "/dev/block/" + number, "../../devices/" + folder);
        Link(roots.sysfs + "/class/block/" + fs::path(folder).filename().string(), "../../devices/" + folder);
    }
    // The folder must lie inside that of its disk, as pci/ata1/sda/sda1 lies in pci/ata1/sda: the
    // nesting is what ties the partition to the disk.
    void Partition(const std::string& folder, const std::string& number, const std::string& uuid = "") {
        const std::string part = roots.sysfs + "/devices/" + folder;
        File(part + "/partition", "1\n");
        File(part + "/dev", number + "\n");
        const std::string name = fs::path(folder).filename().string();
        Link(roots.sysfs + "/dev/block/" + number, "../../devices/" + folder);
        Link(roots.sysfs + "/class/block/" + name, "../../devices/" + folder);
        // The link points to a node such as dev/sda1 that is not created, so only the last name in
        // its target tells which device has the UUID.
        if (!uuid.empty()) Link(roots.dev + "/disk/by-uuid/" + uuid, "../../" + name);
    }
    void Mounts(const std::string& table) { testsupport::WriteFile(roots.mountInfo, table); }

    // Makes a new provider for each call, so nothing kept in a provider object carries over from
    // one lookup to the next.
    bool Lookup(const std::string& path, DEVICEVOLUME& out) { return CSysfsDeviceProvider(roots).GetDeviceVolumeForPath(path, out); }

    testsupport::TempDir tmp;
    DeviceRoots roots;
};

// The fields are mount id, parent id, device number, root, mount point, options, optional fields,
// a lone dash, type, source and super options. The optional fields may be missing, as for /proc,
// so the dash has to be searched for. A blank inside a mount point is written as an octal escape
// because blanks part the fields.
const char kTable[] =
    "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
    "25 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "30 25 0:25 / /tmp rw shared:5 - tmpfs tmpfs rw\n"
    "40 25 8:17 / /media/usb rw,nosuid,nodev shared:9 - vfat /dev/sdb1 rw\n"
    "41 25 8:18 / /media/my\\040disk rw master:3 - ext4 /dev/sdb2 rw\n"
    "42 25 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
    "43 25 0:45 / /srv/pool rw - btrfs /dev/sdc1 rw\n"
    "44 25 0:50 / /net rw - nfs4 server:/export rw\n";

}  // namespace

TEST_F(FakeMachine, VolumesOfDisks) {
    Disk("pci/ata1/sda", "8:0", "ATA", "Samsung SSD 860", "S3Z9NB0K123456A");
    Partition("pci/ata1/sda/sda1", "8:1", "A1B2-C3D4");
    Partition("pci/ata1/sda/sda2", "8:2", "3e6be9de-8139-11d1-9106-a43f08d823a6");
    Disk("pci/usb1/sdb", "8:16", "SanDisk", "Cruzer Blade", "4C530001230505108301");
    Partition("pci/usb1/sdb/sdb1", "8:17", "1234-ABCD");
    Partition("pci/usb1/sdb/sdb2", "8:18");
    Disk("pci/ata2/sdc", "8:32", "", "", "");
    Partition("pci/ata2/sdc/sdc1", "8:33", "0123456789ABCDEF");
    Mounts(kTable);

    // Vendor, model and serial make the id, in upper case with blanks as underscores. The vendor
    // ATA is left out, while SanDisk goes before the model in both id and name.
    const std::string internal = "DISK\\SAMSUNG_SSD_860\\S3Z9NB0K123456A";
    const std::string stick = "DISK\\SANDISK_CRUZER_BLADE\\4C530001230505108301";
    // The volume number is the last eight hex digits of the UUID without dashes: 0123456789ABCDEF
    // gives 89ABCDEF. The index follows the sorted mount points and not the table rows: /media/my
    // disk sorts before /media/usb, so sdb2 has 0 and sdb1 has 1 although sdb1 is listed first.
    struct Case {
        const char* path;
        DEVICEVOLUME want;
    } cases[] = {
        // Volumes of one disk count from 0 in the order of their mount points.
        {"/home/ann/Photos", {internal, "Samsung SSD 860", 0x08d823a6u, 0}},
        {"/", {internal, "Samsung SSD 860", 0x08d823a6u, 0}},
        {"/boot/efi/EFI", {internal, "Samsung SSD 860", 0xA1B2C3D4u, 1}},
        {"/boot/efiX", {internal, "Samsung SSD 860", 0x08d823a6u, 0}},
        {"/media/usb", {stick, "SanDisk Cruzer Blade", 0x1234ABCDu, 1}},
        {"/media/usb/Docs/a.txt", {stick, "SanDisk Cruzer Blade", 0x1234ABCDu, 1}},
        {"/media/usb2/x", {internal, "Samsung SSD 860", 0x08d823a6u, 0}},
        // An escaped blank in the mount point; no UUID: the device number.
        {"/media/my disk/x", {stick, "SanDisk Cruzer Blade", (8u << 20) | 18u, 0}},
        // The mount table shows btrfs with an anonymous number: its source
        // names the device. A disk without identity goes by its kernel name.
        {"/srv/pool/data", {"DISK\\SDC\\SDC", "", 0x89ABCDEFu, 0}},
    };
    // The deepest mount point made of whole path components decides, so /boot/efiX and /media/usb2
    // fall back to the root volume. Without a UUID, 8:18 gives 8 * 1048576 + 18, which is
    // 0x800012.
    for (const auto& c : cases) {
        DEVICEVOLUME v;
        ASSERT_TRUE(Lookup(c.path, v)) << c.path;
        EXPECT_EQ(v.deviceid, c.want.deviceid) << c.path;
        EXPECT_EQ(v.devicename, c.want.devicename) << c.path;
        EXPECT_EQ(v.volume, c.want.volume) << c.path;
        EXPECT_EQ(v.volumeidx, c.want.volumeidx) << c.path;
    }

    // No disk: network and memory file systems, relative paths.
    for (const char* path : {"/tmp/x", "/tmp", "/net/share", "/proc/self", "relative/path", ""}) {
        // Values other than the defaults show that a failed lookup leaves the caller's record
        // alone. /tmp and /net lie below the root, which is on a disk, but the deeper mount
        // decides and its parent's disk is not used instead.
        DEVICEVOLUME v{"unchanged", "n", 5, 6};
        EXPECT_FALSE(Lookup(path, v)) << path;
        EXPECT_EQ(v.deviceid, "unchanged") << path;
        EXPECT_EQ(v.volumeidx, 6) << path;
    }
}

// Two rows name /mnt, so the length of the mount point cannot choose between them; the later row
// hides the earlier one.
TEST_F(FakeMachine, MountedLaterOnTopWins) {
    Disk("pci/ata1/sda", "8:0", "ATA", "Disk A", "A1");
    Partition("pci/ata1/sda/sda1", "8:1");
    Disk("pci/usb1/sdb", "8:16", "", "Stick", "B2");
    Partition("pci/usb1/sdb/sdb1", "8:17");
    Mounts("25 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
           "40 25 8:1 / /mnt rw - ext4 /dev/sda1 rw\n"
           "41 25 8:17 / /mnt rw - ext4 /dev/sdb1 rw\n"
           "broken line\n"
           "50 25 zz / /x rw - ext4 /dev/sda1 rw\n");
    DEVICEVOLUME v;
    ASSERT_TRUE(Lookup("/mnt/file", v));
    EXPECT_EQ(v.deviceid, "DISK\\STICK\\B2");
    // The answer is Disk A whether the row with zz is skipped, leaving the root on sda1, or used
    // through its source /dev/sda1. What this shows is that unreadable rows do not stop the
    // lookup.
    ASSERT_TRUE(Lookup("/x", v));
    EXPECT_EQ(v.deviceid, "DISK\\DISK_A\\A1");
}

TEST_F(FakeMachine, DeviceMapperVolumeBelongsToItsDisk) {
    Disk("pci/ata1/sda", "8:0", "ATA", "Disk A", "A1");
    Partition("pci/ata1/sda/sda1", "8:1", "AAAA-0001");
    Partition("pci/ata1/sda/sda2", "8:2");
    const std::string dm = roots.sysfs + "/devices/virtual/block/dm-0";
    File(dm + "/dev", "254:0\n");
    // A mapped device has no disk folder above it; this link leads to what it stands on. Four
    // steps up from dm-0/slaves is the devices folder.
    Link(dm + "/slaves/sda2", "../../../../pci/ata1/sda/sda2");
    Link(roots.sysfs + "/dev/block/254:0", "../../devices/virtual/block/dm-0");
    Link(roots.dev + "/disk/by-uuid/c0ffee00-1111-2222-3333-444455556666", "../../dm-0");
    Mounts("25 1 254:0 / / rw - ext4 /dev/mapper/root rw\n"
           "26 25 8:1 / /boot rw - vfat /dev/sda1 rw\n");
    DEVICEVOLUME v;
    // The disk is that of sda2, but the volume number comes from the UUID of dm-0 itself, ending
    // in 55556666. The root and /boot are volumes of one disk and share one count, so they get 0
    // and 1.
    ASSERT_TRUE(Lookup("/home", v));
    EXPECT_EQ(v.deviceid, "DISK\\DISK_A\\A1");
    EXPECT_EQ(v.volume, 0x55556666u);
    EXPECT_EQ(v.volumeidx, 0);
    ASSERT_TRUE(Lookup("/boot/vmlinuz", v));
    EXPECT_EQ(v.volume, 0xAAAA0001u);
    EXPECT_EQ(v.volumeidx, 1);
}

// A volume on a loop device (an image file) or on a device-mapper volume
// over one: the device its lookup records is one of the disks present, and
// its mount point is a volume of that disk.
TEST_F(FakeMachine, VolumesOfLoopAndDeviceMapperDevicesAreAmongTheDisksPresent) {
    Disk("pci/ata1/sda", "8:0", "ATA", "Disk A", "A1");
    Partition("pci/ata1/sda/sda1", "8:1");
    // The loop devices get neither a partition file nor vendor, model or serial, so each stands as
    // a whole disk known by its kernel name.
    for (const char* loop : {"loop0", "loop1"}) {
        const std::string folder = roots.sysfs + "/devices/virtual/block/" + loop;
        const std::string number = std::string(loop) == "loop0" ? "7:0" : "7:1";
        File(folder + "/dev", number + "\n");
        Link(roots.sysfs + "/dev/block/" + number, std::string("../../devices/virtual/block/") + loop);
        Link(roots.sysfs + "/class/block/" + loop, std::string("../../devices/virtual/block/") + loop);
    }
    Link(roots.dev + "/disk/by-uuid/0b0e0000-0000-0000-0000-0000cafe0001", "../../loop0");
    const std::string dm = roots.sysfs + "/devices/virtual/block/dm-1";
    File(dm + "/dev", "254:1\n");
    Link(dm + "/slaves/loop1", "../../loop1");
    Link(roots.sysfs + "/dev/block/254:1", "../../devices/virtual/block/dm-1");
    Link(roots.sysfs + "/class/block/dm-1", "../../devices/virtual/block/dm-1");
    Mounts("25 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
           "40 25 7:0 / /media/image rw - ext4 /dev/loop0 rw\n"
           "41 25 254:1 / /media/crypt rw - ext4 /dev/mapper/crypt rw\n");

    std::vector<DiskRecord> disks;
    std::vector<std::pair<std::string, std::string>> mounts;
    // Each disk maps its mount points to a volume number and index, and mounts pairs a mount point
    // with a device id. If a lookup disagreed with these, the device it records would match no
    // disk in the list.
    ASSERT_TRUE(ReadDisks(roots, disks, mounts));
    for (const char* mountPoint : {"/media/image", "/media/crypt", "/"}) {
        SCOPED_TRACE(mountPoint);
        DEVICEVOLUME v;
        // For the root this asks for //backups, so a doubled slash must still count as below the
        // root.
        ASSERT_TRUE(Lookup(std::string(mountPoint) + "/backups", v));
        const auto disk = std::find_if(disks.begin(), disks.end(), [&](const DiskRecord& d) { return d.deviceid == v.deviceid; });
        // These two are assertions because the lines after them use the iterator, and at() throws
        // for a missing key.
        ASSERT_NE(disk, disks.end()) << v.deviceid;
        ASSERT_EQ(disk->volumes.count(mountPoint), 1u);
        EXPECT_EQ(disk->volumes.at(mountPoint), std::make_pair(v.volume, v.volumeidx));
        EXPECT_NE(std::find(mounts.begin(), mounts.end(), std::make_pair(std::string(mountPoint), v.deviceid)),
                  mounts.end());
    }
    DEVICEVOLUME image;
    ASSERT_TRUE(Lookup("/media/image", image));
    EXPECT_EQ(image.deviceid, "DISK\\LOOP0\\LOOP0");
    EXPECT_EQ(image.volume, 0xcafe0001u);
    // The mapped volume belongs to the device it stands on; the mapping
    // itself is no second disk.
    DEVICEVOLUME crypt;
    ASSERT_TRUE(Lookup("/media/crypt", crypt));
    EXPECT_EQ(crypt.deviceid, "DISK\\LOOP1\\LOOP1");
    for (const DiskRecord& d : disks) EXPECT_EQ(d.deviceid.find("DM-"), std::string::npos) << d.deviceid;
}

TEST_F(FakeMachine, NothingToReadMeansNoDevice) {
    DEVICEVOLUME v;
    EXPECT_FALSE(Lookup("/home", v));  // no mount table
    Mounts("25 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    EXPECT_FALSE(Lookup("/home", v));  // no sysfs entry for the device
    // Two failed lookups have left the defaults in place; -1 cannot be mistaken for a volume, as
    // counting starts at 0.
    EXPECT_EQ(v.deviceid, "");
    EXPECT_EQ(v.volumeidx, -1);
}

TEST(SystemDevices, LookupOfTheRootAnswersWithoutHarm) {
    // The machine decides the answer; a disk found has an id.
    DEVICEVOLUME v;
    if (CSysfsDeviceProvider().GetDeviceVolumeForPath("/", v)) {
        EXPECT_FALSE(v.deviceid.empty());
        EXPECT_GE(v.volumeidx, 0);
    } else {
        EXPECT_EQ(v.deviceid, "");
    }
    // Without an override the profile code uses the system's provider.
    DEVICEVOLUME w;
    // The id of the first lookup stands for its result: success must have filled it, and failure
    // left it empty.
    EXPECT_EQ(GetDeviceVolumeForPath("/", w), !v.deviceid.empty());
    EXPECT_EQ(w.deviceid, v.deviceid);
}

// The same through the machine's own sysfs: an ext4 image mounted through a
// loop device is a volume of a disk present.
TEST(SystemDevices, AMountedImageIsAVolumeOfADiskPresent) {
    testsupport::TempDir tmp;
    const std::string image = tmp / "disk.img";
    const std::string mountPoint = tmp / "mnt";
    fs::create_directories(mountPoint);
    const auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; };
    // The order counts: without root no command is run, and mkfs.ext4 needs the file that truncate
    // makes. Skipping returns here, before anything is attached.
    if (::geteuid() != 0 || !run("truncate -s 16M '" + image + "'") || !run("mkfs.ext4 -q -F '" + image + "'"))
        GTEST_SKIP() << "cannot make an ext4 image here (needs root and mkfs.ext4)";
    std::string device;
    // losetup prints the device it chose followed by a newline, which is trimmed before the name
    // goes into further commands. If it fails, device stays empty.
    if (FILE* out = ::popen(("losetup --find --show '" + image + "' 2>/dev/null").c_str(), "r")) {
        char line[256] = {};
        if (std::fgets(line, sizeof line, out)) device = line;
        ::pclose(out);
    }
    while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
    if (device.empty()) GTEST_SKIP() << "no loop device can be attached here";
    // The guards also run when an assertion fails or the test skips. They are destroyed in reverse
    // order, so the folder is unmounted before its loop device is detached, and tmp, declared
    // first, goes last.
    struct Detach {
        std::string device;
        ~Detach() { std::system(("losetup -d '" + device + "' >/dev/null 2>&1").c_str()); }
    } detach{device};
    if (!run("mount -t ext4 '" + device + "' '" + mountPoint + "'")) GTEST_SKIP() << "the image cannot be mounted here";
    struct Unmount {
        std::string folder;
        ~Unmount() { std::system(("umount '" + folder + "' >/dev/null 2>&1").c_str()); }
    } unmount{mountPoint};

    DEVICEVOLUME v;
    // The folder backups is not made in the image, so the lookup has to work for a path that does
    // not exist.
    ASSERT_TRUE(GetDeviceVolumeForPath(mountPoint + "/backups", v));
    std::vector<DiskRecord> disks;
    std::vector<std::pair<std::string, std::string>> mounts;
    ASSERT_TRUE(ReadDisks(DeviceRoots{}, disks, mounts));
    const auto disk =
        std::find_if(disks.begin(), disks.end(), [&](const DiskRecord& d) { return d.deviceid == v.deviceid; });
    ASSERT_NE(disk, disks.end()) << v.deviceid << " is not among the disks present";
    ASSERT_EQ(disk->volumes.count(mountPoint), 1u);
    EXPECT_EQ(disk->volumes.at(mountPoint), std::make_pair(v.volume, v.volumeidx));
}
