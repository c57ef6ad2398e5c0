// Where the device monitor sends device events: the library's server
// implements it and passes each event to every running engine, taking its
// references under the engine-list lock and calling after leaving it.
#pragma once

#include "engines/devices/DeviceInfo.h"

class IDeviceEventSink {
public:
    virtual void DeviceArrived(const DEVICEINFO& device) = 0;
    virtual void DeviceRemoved(const DEVICEINFO& device) = 0;
    // False when an engine refuses the removal. Linux has no removal query,
    // so the monitor never asks.
    virtual bool DeviceQueryRemove(const DEVICEINFO& device) = 0;

protected:
    ~IDeviceEventSink() = default;
};
