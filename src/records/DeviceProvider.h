// The device reference of a path: which disk and which of its volumes hold
// it. Profiles keep one per source item and for the local destination folder
// so that the engines can tell when a removable disk is gone or back.
//
// A "drive letter" here is a mount point: a path belongs to the mount with
// the longest mount point that is a whole-component prefix of it (the path is
// taken as written; links are not followed, as a drive letter is read from
// the text). Only mounts backed by a block device count; network and virtual
// file systems have no disk.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/EngineServices.h"

class IDeviceProvider {
public:
    virtual ~IDeviceProvider() = default;
    // Fills out with the disk and volume that hold the path and answers true;
    // false with out unchanged when the path is not absolute, no disk holds
    // it or the devices cannot be read.
    virtual bool GetDeviceVolumeForPath(const std::string& path, DEVICEVOLUME& out) const = 0;
};

// Where the system provider reads: the mount table, sysfs and /dev (only its
// "disk/by-uuid" links are read).
struct DeviceRoots {
    std::string mountInfo = "/proc/self/mountinfo";
    std::string sysfs = "/sys";
    std::string dev = "/dev";
};

// Reads the devices afresh on every call and keeps nothing.
//   deviceid   "DISK\<model>\<serial>" upper-cased: the disk's friendly name
//              with blanks as "_" (else its kernel name), then its serial
//              (else its kernel name)
//   devicename vendor and model of the disk ("ATA" left out); empty when none
//   volume     the last eight hexadecimal digits of the file system's UUID,
//              else the volume's device number (major << 20 | minor)
//   volumeidx  the volume's place, from 0, among the disk's mounted volumes
//              ordered by their lowest mount point
class CSysfsDeviceProvider final : public IDeviceProvider {
public:
    explicit CSysfsDeviceProvider(DeviceRoots roots = {});
    bool GetDeviceVolumeForPath(const std::string& path, DEVICEVOLUME& out) const override;

private:
    DeviceRoots m_roots;
};

// The provider the profile readers and writers use: the system's, unless a
// test set another.
const IDeviceProvider& GetDeviceProvider();
// Test hook: the provider to use from now on; null restores the system's.
// The provider must outlive its use.
void SetDeviceProvider(const IDeviceProvider* provider);

// GetDeviceProvider().GetDeviceVolumeForPath(path, out).
bool GetDeviceVolumeForPath(const std::string& path, DEVICEVOLUME& out);

// One disk and its mounted volumes, read by the same rules as
// GetDeviceVolumeForPath, so that the references it gives match.
struct DiskRecord {
    std::string folder;  // the disk's canonical sysfs folder
    std::string deviceid;
    std::string devicename;
    std::map<std::string, std::pair<uint32_t, int32_t>> volumes;  // lowest mount point -> serial, index
};

// The disks now present: the entries of <sysfs>/class/block that are
// neither partitions, nor stand on other devices, nor are memory disks (ram,
// zram): the disks GetDeviceVolumeForPath gives volumes of, loop devices
// among them; in name order; and every mount point of the mount table, in table order,
// with the device id of the disk that backs it (empty when none does). False when the block class cannot be listed (an
// unreadable mount table only leaves every disk without volumes).
bool ReadDisks(const DeviceRoots& roots, std::vector<DiskRecord>& disks,
               std::vector<std::pair<std::string, std::string>>& mounts);
