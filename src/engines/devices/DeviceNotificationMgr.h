// The disks present in the machine and the mount points of their volumes.
// The device monitor updates the map on every mount-table change and block
// device event and tells the running engines when exactly one disk came or
// went; engines and profile code query it from any thread.
//
// Kept as the engines rely on it: an update removes at most one disk, and
// only when the number of disks changed (so a disk swapped for another in
// one update stays listed); when several disks changed, nobody is told.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engines/devices/DeviceEventSink.h"
#include "engines/devices/DeviceInfo.h"
#include "platform/CritSec.h"
#include "records/DeviceProvider.h"

class CDeviceNotificationMgr {
public:
    explicit CDeviceNotificationMgr(DeviceRoots roots = {});
    CDeviceNotificationMgr(const CDeviceNotificationMgr&) = delete;
    CDeviceNotificationMgr& operator=(const CDeviceNotificationMgr&) = delete;

    // Where the disks and mounts are read (tests point it at fixtures).
    void SetRoots(DeviceRoots roots);
    DeviceRoots Roots();

    // The disks present now, in name order; false when sysfs cannot be read.
    bool DetectPluggedInDevices(std::vector<DEVICEINFO>& devices);
    // Registers the new disks and drops a gone one; changes lists each.
    // Known disks have their volumes refreshed; one that gained a mount
    // point counts as changed (it became usable there).
    void UpdateDeviceNotificationsMap(std::vector<DEVICEINFO>& changes);
    // One update, then the event when exactly one disk changed: an arrival
    // when it is listed afterwards, else a removal.
    void OnDeviceChange(IDeviceEventSink* sink);

    // False for an empty path. True when no disk backs the path's mount
    // (tmpfs, a network file system), when no disk is listed, or when the
    // disk that backs it is listed.
    bool IsPathAvailable(const std::string& path);
    // Volume serial -> mount point, over every listed disk.
    void GetVolumeLetters(std::map<uint32_t, std::string>& out);
    // Copies of the listed disks, in instance-id order.
    std::vector<DEVICEINFO> Devices();

private:
    // Guards m_roots and m_devices; a leaf: the sink hears of a change after
    // it is left.
    CCritSec m_cs;
    DeviceRoots m_roots;
    std::map<std::string, DEVICEINFO> m_devices;  // instance id -> disk
};
