#include "engines/devices/DeviceNotificationMgr.h"

#include <utility>

#include "core/Log.h"
#include "core/Utils.h"

namespace {

DEVICEINFO FromRecord(const DiskRecord& disk) {
    DEVICEINFO info;
    info.devicePath = disk.folder;
    info.instanceId = disk.deviceid;
    info.friendlyName = disk.devicename;
    info.volumes = disk.volumes;
    return info;
}

bool MountHolds(const std::string& mountPoint, const std::string& path) {
    return path == mountPoint || IsSubPath(mountPoint, path);
}

}  // namespace

CDeviceNotificationMgr::CDeviceNotificationMgr(DeviceRoots roots) : m_roots(std::move(roots)) {}

void CDeviceNotificationMgr::SetRoots(DeviceRoots roots) {
    CCritSecLock lock(m_cs);
    m_roots = std::move(roots);
}

DeviceRoots CDeviceNotificationMgr::Roots() {
    CCritSecLock lock(m_cs);
    return m_roots;
}

bool CDeviceNotificationMgr::DetectPluggedInDevices(std::vector<DEVICEINFO>& devices) {
    devices.clear();
    std::vector<DiskRecord> disks;
    std::vector<std::pair<std::string, std::string>> mounts;
    if (!ReadDisks(Roots(), disks, mounts)) return false;
    for (const auto& disk : disks) devices.push_back(FromRecord(disk));
    return true;
}

void CDeviceNotificationMgr::UpdateDeviceNotificationsMap(std::vector<DEVICEINFO>& changes) {
    changes.clear();
    CCritSecLock lock(m_cs);
    std::vector<DEVICEINFO> detected;
    DetectPluggedInDevices(detected);
    for (const auto& disk : detected) {
        auto found = m_devices.find(disk.instanceId);
        if (found == m_devices.end()) {
            m_devices.emplace(disk.instanceId, disk);
            changes.push_back(disk);
            continue;
        }
        bool gained = false;
        for (const auto& [mountPoint, volume] : disk.volumes) gained |= found->second.volumes.count(mountPoint) == 0;
        found->second = disk;
        if (gained) changes.push_back(disk);
    }
    if (detected.size() != m_devices.size()) {
        for (auto it = m_devices.begin(); it != m_devices.end(); ++it) {
            bool present = false;
            for (const auto& disk : detected) present |= it->second.IsEqual(disk);
            if (present) continue;
            changes.push_back(it->second);
            m_devices.erase(it);
            break;
        }
    }
    LogInfo("Device count: %d", static_cast<int>(m_devices.size()));
    LogInfo("[CDeviceNotificationMgr::UpdateDeviceNotificationsMap] Modification count is %d.",
            static_cast<int>(changes.size()));
}

void CDeviceNotificationMgr::OnDeviceChange(IDeviceEventSink* sink) {
    std::vector<DEVICEINFO> changes;
    UpdateDeviceNotificationsMap(changes);
    if (changes.size() != 1 || !sink) return;
    bool listed = false;
    {
        CCritSecLock lock(m_cs);
        listed = m_devices.count(changes[0].instanceId) != 0;
    }
    if (listed) {
        LogInfo("CDeviceNotificationMgr::OnDeviceArrival");
        sink->DeviceArrived(changes[0]);
    } else {
        LogInfo("CDeviceNotificationMgr::OnDeviceRemoval");
        sink->DeviceRemoved(changes[0]);
    }
}

bool CDeviceNotificationMgr::IsPathAvailable(const std::string& path) {
    if (path.empty()) return false;
    std::vector<DiskRecord> disks;
    std::vector<std::pair<std::string, std::string>> mounts;
    ReadDisks(Roots(), disks, mounts);
    // The mount on top: the longest mount point, the later of equal ones.
    const std::pair<std::string, std::string>* holder = nullptr;
    for (const auto& m : mounts) {
        if (MountHolds(m.first, path) && (!holder || m.first.size() >= holder->first.size())) holder = &m;
    }
    if (!holder || holder->second.empty()) return true;
    CCritSecLock lock(m_cs);
    return m_devices.empty() || m_devices.count(holder->second) != 0;
}

void CDeviceNotificationMgr::GetVolumeLetters(std::map<uint32_t, std::string>& out) {
    out.clear();
    CCritSecLock lock(m_cs);
    for (const auto& [id, disk] : m_devices) {
        for (const auto& [mountPoint, volume] : disk.volumes) out[volume.first] = mountPoint;
    }
}

std::vector<DEVICEINFO> CDeviceNotificationMgr::Devices() {
    CCritSecLock lock(m_cs);
    std::vector<DEVICEINFO> out;
    for (const auto& [id, disk] : m_devices) out.push_back(disk);
    return out;
}
