// One disk device as the device manager keeps it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

struct DEVICEINFO {
    std::string devicePath;    // the disk's sysfs folder
    std::string instanceId;    // as profiles keep it ("deviceid"), upper case
    std::string friendlyName;  // vendor and model; empty when none
    // Mount point (a volume's lowest) -> (volume serial, volume index from 0
    // in mount-point order).
    std::map<std::string, std::pair<uint32_t, int32_t>> volumes;

    // Same path, same instance id and the same volumes; the name is not compared.
    bool IsEqual(const DEVICEINFO& other) const {
        return devicePath == other.devicePath && instanceId == other.instanceId && volumes == other.volumes;
    }
};
