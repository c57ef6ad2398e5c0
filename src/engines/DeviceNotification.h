// Device arrival and removal notifications. The stand-in for the hidden
// notification window is a monitor thread over the mount table: it signals
// ready once it watches the table, or failed when it cannot, and runs until
// it is told to close.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/EngineServices.h"
#include "platform/CritSec.h"
#include "platform/Event.h"

// One plugged-in disk device.
struct DEVICEINFO {
    std::string devicePath;  // the device interface path
    DEVICEVOLUME volume;
};

// The process's one device-notification manager.
class CDeviceNotificationMgr {
public:
    // Detects the disk devices now plugged in, registers the new ones and
    // fills the list with one entry per device.
    void UpdateDeviceNotificationsMap(std::vector<DEVICEINFO>& devices);

private:
    CCritSec m_cs;
};

CDeviceNotificationMgr& GetDeviceNotificationMgr();

// Shared by Initialize, Uninitialize and the monitor thread; outlives a
// library session and is reused by the next. A host that exits without
// Uninitialize leaves the monitor running: the record's destruction at exit
// then closes and joins it.
struct HIDDENWINDOWCONTEXT {
    HIDDENWINDOWCONTEXT() = default;
    ~HIDDENWINDOWCONTEXT();
    HIDDENWINDOWCONTEXT(const HIDDENWINDOWCONTEXT&) = delete;
    HIDDENWINDOWCONTEXT& operator=(const HIDDENWINDOWCONTEXT&) = delete;

    bool m_hWnd = false;  // the monitor is running
    CCritSec m_cs;
    std::thread m_hThread;
    platform::CEvent m_hReadyEvent{true};
    platform::CEvent m_hFailedEvent{true};
    int m_closeFd = -1;  // an eventfd: the close message
};

// Posts the close message to a running monitor.
void PostMonitorClose(HIDDENWINDOWCONTEXT& ctx);
// Makes a fresh close message channel before a monitor starts.
bool ResetMonitorClose(HIDDENWINDOWCONTEXT& ctx);

HIDDENWINDOWCONTEXT& GetHiddenWindowContext();

// The monitor thread's body: 0 when it closed normally, 1 when it failed to start.
int DeviceNotificationThread();

// The mount table the monitor watches: /proc/self/mountinfo, or the file
// named by QUILLMERE_MOUNTINFO (tests use it to make the start fail).
std::string MountTablePath();
