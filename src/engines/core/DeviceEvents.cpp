// What a backup engine does when a disk comes or goes, and the device
// bookkeeping of a run's start and end. The notification thread calls the
// slots; they only log and start a device thread, which does the queue work.
#include <sys/stat.h>
#include <sys/vfs.h>

#include <chrono>
#include <thread>
#include <type_traits>

#include "core/FailureLine.h"
#include "core/Log.h"
#include "core/MountTable.h"
#include "core/Utils.h"
#include "records/BackupProfile.h"
#include "engines/threads/Impersonation.h"
#include "engines/core/BackupEngine.h"
#include "engines/devices/DeviceNotificationMgr.h"
#include "platform/Format.h"
#include "platform/Token.h"

namespace {

constexpr char kDeviceArrived[] = "IDS_GENERIC_DEVICE_ARRIVED";
constexpr char kDeviceRemoved[] = "IDS_GENERIC_DEVICE_REMOVED";
constexpr char kDeviceNotConnected[] = "IDS_GENERIC_DEVICE_NOT_CONNECTED";
constexpr int32_t kStatusInfo = 10;
constexpr int32_t kModeArrival = 1;
constexpr int32_t kModeRemoval = 2;
constexpr uint32_t kLeavingStepMs = 50;

// The path with its mount prefix from replaced by to; unchanged when from
// does not hold it.
std::string RemapMountPoint(const std::string& path, const std::string& from, const std::string& to) {
    if (from.empty() || to.empty() || from == to || !MountHoldsPath(from, path)) return path;
    std::string rest = path.substr(from.size());
    if (from == "/") rest = path.substr(1);
    if (rest.empty()) return to;
    if (rest.front() != '/') rest.insert(rest.begin(), '/');
    return to == "/" ? rest : to + rest;
}

// A volume that was mounted at from and is mounted at to now.
struct VolumeMove {
    uint32_t serial = 0;
    std::string from, to;
};

// Rewrites every path of the profile that lies on the moved volume: under
// its old mount point and not referring to another volume (a volume
// mounted below it keeps its paths).
void RemapProfile(BACKUPPROFILE& profile, const std::vector<VolumeMove>& moves) {
    for (const VolumeMove& move : moves) {
        const std::map<std::string, DEVICEVOLUME> refs = profile.deviceVolumes;
        auto remap = [&](const std::string& path) {
            auto ref = refs.find(path);
            if (ref != refs.end() && !ref->second.deviceid.empty() && ref->second.volume != move.serial)
                return path;
            return RemapMountPoint(path, move.from, move.to);
        };
        auto remapKeys = [&](auto& map) {
            std::remove_reference_t<decltype(map)> out;
            for (auto& [key, value] : map) out[remap(key)] = std::move(value);
            map = std::move(out);
        };
        for (std::string& source : profile.sourceItems) source = remap(source);
        if (profile.media == eMediaLocal) profile.localPath = remap(profile.localPath);
        remapKeys(profile.itemIds);
        remapKeys(profile.lastKnownIds);
        std::set<std::string> completed;
        for (const std::string& path : profile.completedItems) completed.insert(remap(path));
        profile.completedItems = std::move(completed);
        remapKeys(profile.deviceVolumes);
    }
}

// Where a path's volume was mounted when the path was written, now that it
// is mounted at to: a mount point is a whole folder the mounter names, so
// the old one is the path's folder beside to (a disk remounted as
// /media/u/STICK1 after /media/u/STICK). Empty when the path lies under to
// already, or when that folder is a mount point now (then the path is on
// whatever is mounted there) - nothing else can be told from the text.
std::string FormerMountOf(const std::string& path, const std::string& to,
                          const std::map<uint32_t, std::string>& mounts) {
    if (path.empty() || path.front() != '/' || to.empty() || to == "/" || MountHoldsPath(to, path)) return {};
    const std::string parent = GetParentPath(to);
    const std::string base = parent.empty() ? std::string("/") : parent;
    if (!MountHoldsPath(base, path)) return {};
    const size_t start = base == "/" ? 1 : base.size() + 1;
    if (start >= path.size()) return {};
    const size_t end = path.find('/', start);
    const std::string from = path.substr(0, end);
    for (const auto& [serial, mount] : mounts)
        if (mount == from) return {};
    return from;
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool CBackupEngine::IsDeviceOfProfile(const DEVICEINFO* device) {
    if (!device) return false;
    if (m_pRestoreProfile) {
        const std::string& id = m_pRestoreProfile->destinationVolume.deviceid;
        return !id.empty() && id == device->instanceId;
    }
    if (!m_pBackupProfile) return false;
    for (const auto& [path, volume] : m_pBackupProfile->deviceVolumes)
        if (volume.deviceid == device->instanceId) return true;
    return false;
}

std::vector<std::string> CBackupEngine::SourceMountsOnDevice(const DEVICEINFO& device) {
    std::vector<std::string> out;
    if (!m_pBackupProfile) return out;
    auto add = [&out](const std::string& mount) {
        for (const std::string& known : out)
            if (known == mount) return;
        out.push_back(mount);
    };
    for (const std::string& source : m_pBackupProfile->sourceItems) {
        std::string best;
        for (const auto& [mount, volume] : device.volumes)
            if (MountHoldsPath(mount, source) && mount.size() > best.size()) best = mount;
        if (best.empty()) {
            auto ref = m_pBackupProfile->deviceVolumes.find(source);
            if (ref != m_pBackupProfile->deviceVolumes.end() && ref->second.deviceid == device.instanceId) {
                for (const auto& [mount, volume] : device.volumes)
                    if (volume.first == ref->second.volume) best = mount;
            }
        }
        if (!best.empty()) add(best);
    }
    return out;
}

bool CBackupEngine::OnDeviceArrival(const DEVICEINFO* device) {
    if (!device || !IsDeviceOfProfile(device)) return false;
    if (m_pBackupLog) {
        CCritSecLock lock(m_pBackupLog->Lock());
        for (const std::string& mount : SourceMountsOnDevice(*device))
            m_pBackupLog->AddItemStatus(kDeviceArrived, mount + " ( " + device->friendlyName + " )", kStatusInfo);
    }
    CCritSecLock lock(m_csDevices);
    m_vecDeviceThreads.emplace_back([this, copy = *device] { RemoveUnavailableItems(copy, kModeArrival); });
    return true;
}

bool CBackupEngine::OnDeviceRemoval(const DEVICEINFO* device) {
    if (!device || !m_pBackupProfile || !IsDeviceOfProfile(device)) return false;
    const std::vector<std::string> mounts = SourceMountsOnDevice(*device);
    if (m_pBackupLog) {
        CCritSecLock lock(m_pBackupLog->Lock());
        for (const std::string& mount : mounts)
            m_pBackupLog->AddItemStatus(kDeviceRemoved, mount + " ( " + device->friendlyName + " )", kStatusInfo);
    }
    if (m_dwFlags & eEngineFlagContinuous)
        for (const std::string& mount : mounts) m_watcher.StopMonitoring(mount);
    CCritSecLock lock(m_csDevices);
    m_vecDeviceThreads.emplace_back([this, copy = *device] { RemoveUnavailableItems(copy, kModeRemoval); });
    return true;
}

bool CBackupEngine::OnDeviceQueryRemove(const DEVICEINFO* device) {
    if (!device || !IsDeviceOfProfile(device)) return true;
    if (m_dwFlags & eEngineFlagManual) {
        RequestFromHost(eSpecialActionDeviceLeaving, device->friendlyName);
        return false;
    }
    if (m_dwFlags & eEngineFlagContinuous)
        for (const auto& [mount, volume] : device->volumes) m_watcher.StopMonitoring(mount);
    {
        // Any copy in hand from the device makes the removal wait for it
        // (not only the last one looked at).
        bool leaving = false;
        bool relative = false;
        m_queue.ForEachInProgressAtFront([&](const BACKUPITEM& item) {
            if (item.localPath.empty()) return true;
            if (item.localPath.front() != '/') {
                relative = true;
                return false;
            }
            for (const auto& [mount, volume] : device->volumes)
                if (MountHoldsPath(mount, item.localPath)) leaving = true;
            return true;
        });
        // A path that names no volume cannot be placed: let the removal go.
        if (relative) return true;
        m_bDeviceLeaving = leaving;
    }
    for (uint32_t waited = 0; m_bDeviceLeaving && waited < m_dwDeviceLeavingMs; waited += kLeavingStepMs) {
        if (!m_queue.FrontInProgress()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kLeavingStepMs));
    }
    m_bDeviceLeaving = false;
    CCritSecLock lock(m_csDevices);
    m_vecDeviceThreads.emplace_back([this, copy = *device] { RemoveUnavailableItems(copy, kModeRemoval); });
    return true;
}

void CBackupEngine::RemoveUnavailableItems(const DEVICEINFO& device, int32_t mode) {
    const int impersonated = ImpersonateProcessUser(m_dwUserPid);
    if (impersonated != 0) {
        m_status.SetLastError(eEngineErrorWorkerThread);
        platform::RevertToSelf();
        return;
    }
    if (mode == kModeArrival) {
        // The paths first follow the volume to where it is mounted now.
        UpdateDeviceDriveLetters(false);
        const bool continuous = (m_dwFlags & eEngineFlagContinuous) != 0;
        std::vector<std::string> sources;
        for (const std::string& source : m_pBackupProfile ? m_pBackupProfile->sourceItems : sources) {
            for (const auto& [mount, volume] : device.volumes)
                if (MountHoldsPath(mount, source)) {
                    sources.push_back(source);
                    break;
                }
        }
        if (continuous && m_watcher.IsInitialized()) {
            for (const std::string& source : sources) {
                if (IsFolder(source)) {
                    m_watcher.AddDirectory(source, m_bScanDone);
                } else {
                    m_watcher.AddFile(source, m_bScanDone);
                }
            }
            // A running watcher starts the new items on its next pass.
        }
        for (const std::string& source : sources) {
            if (!continuous || !m_bScanDone) m_pendingPaths.Append(source);
        }
        CCritSecLock lock(m_csDevices);
        for (const auto& [mount, volume] : device.volumes) {
            m_setMissingVolumes.erase(volume.first);
            m_mapVolumeMounts[volume.first] = mount;
        }
        if (m_bWaitForDevices && m_hEvDeviceArrived) m_hEvDeviceArrived->Set();
    } else {
        // The device's mounts may have left the table already; put them on
        // top so that the paths on them are still found on them.
        std::vector<MOUNTENTRY> mounts;
        if (m_pDeviceMgr) ReadMountTable(m_pDeviceMgr->Roots().mountInfo, mounts);
        for (const auto& [mount, volume] : device.volumes) {
            MOUNTENTRY entry;
            entry.mountPoint = mount;
            mounts.push_back(entry);
        }
        for (const auto& [mount, volume] : device.volumes) {
            m_pendingPaths.RemoveVolume(mount, mounts);
            LogInfo("CBackupQueue::RemoveUnavailableItems started");
            const int32_t dropped = m_queue.RemoveItemsOfVolume(mount, mounts);
            LogInfo("CBackupQueue::RemoveUnavailableItems finished. Elements erased: %d", static_cast<int>(dropped));
            if (dropped > 0) {
                CCritSecLock lock(m_csDevices);
                m_setMissingVolumes.insert(volume.first);
            }
        }
    }
    platform::RevertToSelf();
}

bool CBackupEngine::IsProfilePathAvailable(const std::string& path) {
    if (!m_pDeviceMgr || path.empty()) return m_pDeviceMgr == nullptr;
    if (m_pBackupProfile) {
        const DEVICEVOLUME* recorded = nullptr;
        size_t longest = 0;
        for (const auto& [key, volume] : m_pBackupProfile->deviceVolumes) {
            if (volume.deviceid.empty() || key.empty() || !MountHoldsPath(key, path)) continue;
            if (!recorded || key.size() > longest) {
                recorded = &volume;
                longest = key.size();
            }
        }
        if (recorded) {
            std::map<uint32_t, std::string> present;
            m_pDeviceMgr->GetVolumeLetters(present);
            const auto at = present.find(recorded->volume);
            return at != present.end() && MountHoldsPath(at->second, path);
        }
    }
    return m_pDeviceMgr->IsPathAvailable(path);
}

namespace {

// Network file systems by their magic numbers (NFS, SMB, CIFS, SMB2, 9P).
bool IsNetworkPath(const std::string& path) {
    std::string probe = path;
    while (!probe.empty() && !PathExists(probe)) probe = GetParentPath(probe);
    if (probe.empty()) return false;
    struct statfs fs {};
    if (::statfs(probe.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x01021997UL:  // 9P
        return true;
    default:
        return false;
    }
}

}  // namespace

std::vector<std::string> CBackupEngine::MissingSourceEntry(const std::string& source) {
    std::vector<std::string> entry{source};
    if (!IsProfilePathAvailable(source)) {
        entry.push_back("device_missing");
        std::string name;
        if (m_pBackupProfile) {
            const auto volume = m_pBackupProfile->deviceVolumes.find(source);
            if (volume != m_pBackupProfile->deviceVolumes.end()) name = volume->second.devicename;
        }
        entry.push_back(name);
    } else {
        entry.push_back(IsNetworkPath(source) ? "network_missing" : "item_missing");
    }
    return entry;
}

void CBackupEngine::CollectMissingVolumes() {
    if (!m_pBackupProfile || !m_pDeviceMgr) return;
    std::map<uint32_t, std::string> present;
    m_pDeviceMgr->GetVolumeLetters(present);
    CCritSecLock lock(m_csDevices);
    m_setMissingVolumes.clear();
    for (const auto& [serial, mount] : present) m_mapVolumeMounts[serial] = mount;
    for (const std::string& source : m_pBackupProfile->sourceItems) {
        auto ref = m_pBackupProfile->deviceVolumes.find(source);
        if (ref == m_pBackupProfile->deviceVolumes.end() || ref->second.deviceid.empty()) continue;
        if (!present.count(ref->second.volume)) m_setMissingVolumes.insert(ref->second.volume);
    }
}

bool CBackupEngine::WaitForMissingDevices() {
    platform::CEvent* event = nullptr;
    bool created = false;
    {
        CCritSecLock lock(m_csDevices);
        if (m_setMissingVolumes.empty() || !m_bWaitForDevices) return false;
        if (!m_hEvDeviceArrived) {
            m_hEvDeviceArrived = std::make_unique<platform::CEvent>(true, false);
            created = true;
        }
        event = m_hEvDeviceArrived.get();
    }
    // The event lives until the engine is destroyed.
    const bool arrived = event->Wait(m_dwDeviceWaitMs);
    if (created) {
        CCritSecLock lock(m_csDevices);
        m_bWaitForDevices = false;
    }
    return arrived;
}

bool CBackupEngine::UpdateDeviceDriveLetters(bool reportMissing) {
    if (m_pRestoreProfile && m_pDeviceMgr) {
        UpdateRestoreTarget();
        return true;
    }
    if (!m_pBackupProfile || !m_pDeviceMgr) return true;
    std::map<uint32_t, std::string> letters;
    m_pDeviceMgr->GetVolumeLetters(letters);

    std::vector<VolumeMove> moves;
    {
        CCritSecLock lock(m_csDevices);
        for (const auto& [serial, mount] : letters) {
            auto known = m_mapVolumeMounts.find(serial);
            if (known != m_mapVolumeMounts.end() && known->second != mount)
                moves.push_back({serial, known->second, mount});
            m_mapVolumeMounts[serial] = mount;
        }
    }
    // Only volumes a source or the destination refers to matter.
    std::vector<VolumeMove> used;
    for (const VolumeMove& move : moves) {
        for (const auto& [path, volume] : m_pBackupProfile->deviceVolumes) {
            if (!volume.deviceid.empty() && volume.volume == move.serial && MountHoldsPath(move.from, path)) {
                used.push_back(move);
                break;
            }
        }
    }
    if (!used.empty()) {
        const std::string oldDestination = m_pBackupProfile->localPath;
        RemapProfile(*m_pBackupProfile, used);
        {
            // The profile file is the library's own, not the user's.
            platform::CScopedSelfIdentity self;
            CCritSecLock lock(m_csProfileFile);
            const int32_t saved =
                BACKUPPROFILE::Update(m_strProfilePath, true, [&](BACKUPPROFILE& copy) { RemapProfile(copy, used); });
            if (saved != 0) LogMessage(eLogError, "%s failed at line %i error %d.", SOURCE_FILE, __LINE__, saved);
        }
        if (m_pBackupProfile->media == eMediaLocal && m_pBackupProfile->localPath != oldDestination)
            RequestFromHost(eSpecialActionDestinationMoved, m_pBackupProfile->localPath);
    }
    if (reportMissing) ReportMissingDevices(kDeviceNotConnected);
    return true;
}

void CBackupEngine::UpdateRestoreTarget() {
    const DEVICEVOLUME& volume = m_pRestoreProfile->destinationVolume;
    if (volume.deviceid.empty()) return;
    std::map<uint32_t, std::string> letters;
    m_pDeviceMgr->GetVolumeLetters(letters);
    const auto now = letters.find(volume.volume);
    if (now == letters.end()) return;
    const std::string& to = now->second;
    std::string from;
    {
        CCritSecLock lock(m_csDevices);
        auto known = m_mapVolumeMounts.find(volume.volume);
        if (known != m_mapVolumeMounts.end()) from = known->second;
        m_mapVolumeMounts[volume.volume] = to;
    }
    const std::string& destination = m_pRestoreProfile->destinationLocation;
    if (from.empty()) from = FormerMountOf(destination, to, letters);
    const std::string moved = RemapMountPoint(destination, from, to);
    if (moved == destination || from.empty() || !MountHoldsPath(from, destination)) return;
    LogInfo("The restore target %s is on a disk now mounted at %s: restoring into %s", destination.c_str(),
            to.c_str(), moved.c_str());
    m_pRestoreProfile->destinationLocation = moved;
    if (!RESTOREPROFILE::Save(m_pRestoreProfile->uniqueId, m_pRestoreProfile.get())) LOG_FAILURE_LINE();
}

void CBackupEngine::ReportMissingDevices(const std::string& text) {
    if (!m_pBackupLog || !m_pBackupProfile || !m_pDeviceMgr) return;
    std::map<uint32_t, std::string> letters;
    m_pDeviceMgr->GetVolumeLetters(letters);
    std::map<uint32_t, std::string> lastSeen;
    {
        CCritSecLock lock(m_csDevices);
        lastSeen = m_mapVolumeMounts;
    }
    CCritSecLock lock(m_pBackupLog->Lock());
    for (const auto& [path, volume] : m_pBackupProfile->deviceVolumes) {
        if (volume.deviceid.empty() || letters.count(volume.volume) || path.empty() || path.front() != '/') continue;
        auto seen = lastSeen.find(volume.volume);
        const std::string mount =
            seen != lastSeen.end() && MountHoldsPath(seen->second, path) ? seen->second : path;
        m_pBackupLog->AddItemStatus(text, mount + "(" + volume.devicename + ")", kStatusInfo);
    }
}

void CBackupEngine::JoinDeviceThreads() {
    // A handler may start another thread while these are joined.
    for (;;) {
        std::vector<std::thread> threads;
        {
            CCritSecLock lock(m_csDevices);
            threads.swap(m_vecDeviceThreads);
        }
        if (threads.empty()) return;
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
    }
}
