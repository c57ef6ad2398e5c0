/*
 * Works out which disk and which of its volumes hold a path by joining the mount table, the sysfs
 * block tree and the UUID links under the device folder. A mount leads to its device folder, that
 * folder to its whole disk, and the disk to its names and its ordered volumes. The lookup of one
 * path and the listing of all disks share these helpers, so the ids, serials and indexes they give
 * agree. A DeviceReader holds what was resolved during one call; between calls only the provider
 * override and the default provider remain.
 */
#include "records/DeviceProvider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>

#include "core/BlockDevice.h"
#include "core/MountTable.h"
#include "core/Utils.h"

namespace {

using Mount = MOUNTENTRY;

// A path without a slash comes back whole, and one that ends in a slash gives an empty name.
std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Changes ASCII letters only, so the locale cannot alter a device id and the bytes of multi-byte
// characters stay as they are.
std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// An attribute that cannot be read counts as empty, so callers handle a missing and a blank one
// alike.
std::string Attribute(const std::string& path) {
    std::string raw;
    return ReadSysfsAttribute(path, raw) ? CleanSysfsText(raw) : std::string();
}

// Resolves mounts and UUIDs for the length of one call and remembers the answers. It keeps a
// reference to the roots, which must outlive it.
class DeviceReader {
public:
    explicit DeviceReader(const DeviceRoots& roots) : m_roots(roots) {}

    // The sysfs folder of the block device under a mount; empty when the
    // mount has none. File systems such as btrfs show an anonymous device
    // number in the mount table, so the source's device node is the fallback.
    std::string DeviceFolder(const Mount& m) {
        // The source is part of the key because mounts without a real device number can only be
        // told apart by it.
        const std::string key = StrFormat("%u:%u|%s", m.major, m.minor, m.source.c_str());
        auto found = m_folders.find(key);
        if (found != m_folders.end()) return found->second;
        std::string folder;
        if (m.major != 0) {
            folder = BlockDeviceFolder(m_roots.sysfs, m.major, m.minor);
        } else if (m.source.rfind("/dev/", 0) == 0 && m.source.size() > 5) {
            // Dropping the four characters of "/dev" keeps the slash, so "/dev/mapper/data" is
            // looked up as "/mapper/data" below the configured root. Resolving links matters
            // because sysfs lists the kernel's name, such as "dm-0", and not the alias.
            std::string node = CanonicalPath(m_roots.dev + m.source.substr(4));
            const std::string name = BaseName(node.empty() ? m.source : node);
            // The name is appended to a sysfs path; an empty or dot name would resolve to the
            // class folder or its parent instead of a device.
            if (!name.empty() && name != "." && name != "..")
                folder = CanonicalPath(m_roots.sysfs + "/class/block/" + name);
        }
        // An empty result is stored too, so a mount without a device is resolved only once.
        m_folders.emplace(key, folder);
        return folder;
    }

    // Last eight hexadecimal digits of the UUID that "disk/by-uuid" gives the
    // kernel name; false when no link names it.
    bool UuidSerial(const std::string& kernelName, uint32_t& serial) {
        if (!m_uuidsRead) ReadUuids();
        auto found = m_uuids.find(kernelName);
        if (found == m_uuids.end()) return false;
        std::string digits;
        // Separators are dropped before the cut: "1234-ABCD" gives 0x1234ABCD, and a UUID ending
        // in "-0123456789ab" gives 0x456789AB. Eight digits at most always fit the 32-bit serial.
        for (char c : found->second)
            if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) digits.push_back(c);
        if (digits.empty()) return false;
        if (digits.size() > 8) digits.erase(0, digits.size() - 8);
        serial = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
        return true;
    }

private:
    void ReadUuids() {
        // Set before the listing, so a folder that cannot be read is not tried again by this
        // reader.
        m_uuidsRead = true;
        const std::string folder = m_roots.dev + "/disk/by-uuid";
        std::vector<std::string> names;
        if (!ListFolderNames(folder, names)) return;
        for (const auto& name : names) {
            char target[4096];
            const ssize_t n = ::readlink((folder + "/" + name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            // The links are relative, so a target like "../../sda1" is reduced to "sda1". If
            // several links name one device, the first one listed stays.
            m_uuids.emplace(BaseName(std::string(target, static_cast<size_t>(n))), name);
        }
    }

    const DeviceRoots& m_roots;
    std::map<std::string, std::string> m_folders;
    std::map<std::string, std::string> m_uuids;  // kernel name -> UUID
    bool m_uuidsRead = false;
};

std::string FriendlyName(const std::string& disk) {
    std::string vendor = Attribute(disk + "/device/vendor");
    const std::string model = Attribute(disk + "/device/model");
    if (vendor == "ATA") vendor.clear();
    if (vendor.empty()) return model;
    return model.empty() ? vendor : vendor + " " + model;
}

// A model "Acme Disk 1" with serial "ab12" gives "DISK\ACME_DISK_1\AB12". With neither name nor
// serial the kernel name fills both places, as in "DISK\SDA\SDA".
std::string InstanceId(const std::string& disk, const std::string& friendlyName) {
    const std::string kernelName = BaseName(disk);
    std::string model = friendlyName.empty() ? kernelName : friendlyName;
    std::replace(model.begin(), model.end(), ' ', '_');
    std::string serial = ReadDiskSerial(disk);
    if (serial.empty()) serial = kernelName;
    return Upper(StrFormat("DISK\\%s\\%s", model.c_str(), serial.c_str()));
}

struct Volume {
    std::string mountPoint;  // its lowest mount point
    std::string folder;      // its device folder
    // Points into the caller's mount vector, which must stay alive and unchanged while the volume
    // is used.
    const Mount* mount = nullptr;
};

// The disk's mounted volumes, each with its lowest mount point, ordered by
// those mount points: the order of the volume indexes.
std::vector<Volume> VolumesOfDisk(DeviceReader& reader, const std::vector<Mount>& mounts, const std::string& disk) {
    // Keyed by device folder so that a device mounted in several places takes one index, not
    // several.
    std::map<std::string, Volume> volumes;  // device folder -> volume
    for (const Mount& m : mounts) {
        const std::string folder = reader.DeviceFolder(m);
        if (folder.empty()) continue;
        // The first test keeps a file system that lies directly on the disk, without a partition.
        if (folder != disk && WholeDiskFolder(folder) != disk) continue;
        auto [it, added] = volumes.emplace(folder, Volume{m.mountPoint, folder, &m});
        if (!added && m.mountPoint < it->second.mountPoint) it->second = Volume{m.mountPoint, folder, &m};
    }
    std::vector<Volume> order;
    for (auto& [folder, volume] : volumes) order.push_back(volume);
    // The map runs in folder order, so the sort sets the index. With sda1 on "/mnt/a" and "/boot"
    // and sda2 on "/data", sda1 is entered under "/boot" and gets 0, sda2 gets 1.
    std::sort(order.begin(), order.end(),
              [](const Volume& a, const Volume& b) { return a.mountPoint < b.mountPoint; });
    return order;
}

// The last eight hexadecimal digits of the file system's UUID, else the
// device number (major << 20 | minor).
uint32_t VolumeSerial(DeviceReader& reader, const std::string& device, const Mount& mount) {
    uint32_t serial = 0;
    if (reader.UuidSerial(BaseName(device), serial)) return serial;
    unsigned major = 0, minor = 0;
    // The device's own number is preferred, since the mount table may show an anonymous one; the
    // mount's number is the last resort.
    if (!ParseDeviceNumber(Attribute(device + "/dev"), major, minor)) {
        major = mount.major;
        minor = mount.minor;
    }
    // The mask keeps the minor number out of the major's bits: 8:1 becomes 0x800001.
    return (major << 20) | (minor & 0xFFFFFu);
}

// Memory disks are gone at the next start: never a backup's device.
bool IsMemoryDisk(const std::string& folder) {
    const std::string name = BaseName(folder);
    return name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0;
}

// The one rule a profile's device is recorded and looked up by: a device
// that stands on no other and is no partition is a disk (loop and
// device-mapper devices too), memory disks left out.
bool IsWholeDiskFolder(const std::string& folder) {
    return !folder.empty() && !IsMemoryDisk(folder) && WholeDiskFolder(folder) == folder;
}

// The pointer is borrowed, never freed here. Being a local static, it is ready even if first used
// while other statics are being set up.
std::atomic<const IDeviceProvider*>& Override() {
    static std::atomic<const IDeviceProvider*> provider{nullptr};
    return provider;
}

}  // namespace

CSysfsDeviceProvider::CSysfsDeviceProvider(DeviceRoots roots) : m_roots(std::move(roots)) {}

bool CSysfsDeviceProvider::GetDeviceVolumeForPath(const std::string& path, DEVICEVOLUME& out) const {
    if (path.empty() || path[0] != '/') return false;
    std::vector<Mount> mounts;
    if (!ReadMountTable(m_roots.mountInfo, mounts)) return false;
    const Mount* holder = FindMountOfPath(mounts, path);
    if (!holder) return false;

    DeviceReader reader(m_roots);
    const std::string device = reader.DeviceFolder(*holder);
    if (device.empty()) return false;
    const std::string disk = WholeDiskFolder(device);
    if (!IsWholeDiskFolder(disk)) return false;

    const std::vector<Volume> order = VolumesOfDisk(reader, mounts, disk);
    // The holder is itself among the mounts and its disk is this one, so the search ends at its
    // device.
    int32_t index = 0;
    while (index < static_cast<int32_t>(order.size()) && order[static_cast<size_t>(index)].folder != device) ++index;
    const uint32_t serial = VolumeSerial(reader, device, *holder);

    // The output is written only after the last check, which keeps it unchanged on failure. The
    // name comes first because the id is built from it.
    out.devicename = FriendlyName(disk);
    out.deviceid = InstanceId(disk, out.devicename);
    out.volume = serial;
    out.volumeidx = index;
    return true;
}

const IDeviceProvider& GetDeviceProvider() {
    static const CSysfsDeviceProvider system;
    // Loaded once, so the null test and the use see the same pointer even if another thread sets a
    // new one in between.
    const IDeviceProvider* provider = Override().load();
    return provider ? *provider : system;
}

void SetDeviceProvider(const IDeviceProvider* provider) { Override().store(provider); }

bool GetDeviceVolumeForPath(const std::string& path, DEVICEVOLUME& out) {
    return GetDeviceProvider().GetDeviceVolumeForPath(path, out);
}

bool ReadDisks(const DeviceRoots& roots, std::vector<DiskRecord>& disks,
               std::vector<std::pair<std::string, std::string>>& mounts) {
    disks.clear();
    mounts.clear();
    std::vector<std::string> names;
    if (!ListFolderNames(roots.sysfs + "/class/block", names)) return false;
    std::vector<Mount> table_mounts;
    ReadMountTable(roots.mountInfo, table_mounts);  // an unreadable table lists disks without volumes

    DeviceReader reader(roots);
    std::map<std::string, size_t> byFolder;  // disk folder -> index in disks
    for (const auto& name : names) {
        const std::string entry = roots.sysfs + "/class/block/" + name;
        // The class entries are links; the canonical folder is what the mounts' devices are
        // compared with.
        const std::string folder = CanonicalPath(entry);
        if (!IsWholeDiskFolder(folder) || byFolder.count(folder)) continue;
        DiskRecord disk;
        disk.folder = folder;
        disk.devicename = FriendlyName(folder);
        disk.deviceid = InstanceId(folder, disk.devicename);
        int32_t index = 0;
        for (const Volume& v : VolumesOfDisk(reader, table_mounts, folder)) {
            disk.volumes[v.mountPoint] = {VolumeSerial(reader, v.folder, *v.mount), index++};
        }
        // Entered before the record is appended, so the current size is the index the record will
        // have.
        byFolder.emplace(folder, disks.size());
        disks.push_back(std::move(disk));
    }
    // This pass needs the finished disk list. A mount whose disk was left out, such as a memory
    // disk, still appears, with an empty id.
    for (const Mount& m : table_mounts) {
        const std::string device = reader.DeviceFolder(m);
        const std::string disk = device.empty() ? std::string() : WholeDiskFolder(device);
        auto found = disk.empty() ? byFolder.end() : byFolder.find(disk);
        mounts.emplace_back(m.mountPoint, found == byFolder.end() ? std::string() : disks[found->second].deviceid);
    }
    return true;
}
