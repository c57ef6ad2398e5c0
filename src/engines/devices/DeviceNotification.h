// Device arrival and removal notifications. The stand-in for the hidden
// notification window is a monitor thread over the mount table and the
// kernel's block device events (netlink): it signals ready once it watches
// the table, or failed when it cannot, updates the device manager on every
// change and runs until it is told to close. Without block device events
// (the socket cannot be bound) the mount table serves alone.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/EngineServices.h"
#include "engines/devices/DeviceEventSink.h"
#include "engines/devices/DeviceNotificationMgr.h"
#include "platform/CritSec.h"
#include "platform/Event.h"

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
    // Guards m_hWnd, m_hThread and m_closeFd; held while the monitor starts or
    // is joined (the monitor never takes it). Taken under the library's lifecycle lock.
    CCritSec m_cs;
    std::thread m_hThread;
    platform::CEvent m_hReadyEvent{true};
    platform::CEvent m_hFailedEvent{true};
    int m_closeFd = -1;  // an eventfd: the close message
    // Who hears of device events: the server of the initialized library,
    // or none.
    std::atomic<IDeviceEventSink*> m_pSink{nullptr};
    // Test hook: opens the block-event socket (a bound descriptor, or -1
    // with errno set); empty for the kernel's netlink socket.
    std::function<int()> m_openUevents;
};

// Posts the close message to a running monitor.
void PostMonitorClose(HIDDENWINDOWCONTEXT& ctx);
// Makes a fresh close message channel before a monitor starts.
bool ResetMonitorClose(HIDDENWINDOWCONTEXT& ctx);

HIDDENWINDOWCONTEXT& GetHiddenWindowContext();

// The monitor thread's body: 0 when it closed normally, 1 when it failed to start.
int DeviceNotificationThread();

// True when a kernel uevent message (NUL-separated "KEY=value" fields)
// is about a block device.
bool IsBlockUevent(const char* message, size_t length);

// The mount table the monitor watches: /proc/self/mountinfo, or the file
// named by QUILLMERE_MOUNTINFO (tests use it to make the start fail).
std::string MountTablePath();
