#include "engines/DeviceNotification.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "core/Log.h"
#include "engines/LibraryThread.h"

void CDeviceNotificationMgr::UpdateDeviceNotificationsMap(std::vector<DEVICEINFO>& devices) {
    CCritSecLock lock(m_cs);
    devices.clear();
}

CDeviceNotificationMgr& GetDeviceNotificationMgr() {
    static CDeviceNotificationMgr mgr;
    return mgr;
}

HIDDENWINDOWCONTEXT::~HIDDENWINDOWCONTEXT() {
    if (m_hThread.joinable()) {
        // A thread cannot join itself (a host that exits from a callback of
        // the monitor).
        if (m_hThread.get_id() == std::this_thread::get_id()) {
            m_hThread.detach();
        } else {
            PostMonitorClose(*this);
            m_hThread.join();
        }
    }
    if (m_closeFd >= 0) ::close(m_closeFd);
}

HIDDENWINDOWCONTEXT& GetHiddenWindowContext() {
    static HIDDENWINDOWCONTEXT context;
    return context;
}

std::string MountTablePath() {
    const char* path = std::getenv("QUILLMERE_MOUNTINFO");
    return path && *path ? std::string(path) : std::string("/proc/self/mountinfo");
}

int DeviceNotificationThread() {
    CLibraryThreadMark mark;
    HIDDENWINDOWCONTEXT& ctx = GetHiddenWindowContext();
    const std::string table = MountTablePath();
    const int fd = ::open(table.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LogMessage(eLogError, "CreateWindowEx() failed");
        ctx.m_hFailedEvent.Set();
        return 1;
    }
    ctx.m_hReadyEvent.Set();
    // The kernel flags the mount table with POLLPRI when it changes.
    for (;;) {
        struct pollfd p[2] = {{fd, POLLPRI, 0}, {ctx.m_closeFd, POLLIN, 0}};
        const int n = ::poll(p, 2, -1);
        if (n < 0 && errno != EINTR) break;
        if (p[1].revents) break;
    }
    ::close(fd);
    return 0;
}

void PostMonitorClose(HIDDENWINDOWCONTEXT& ctx) {
    if (ctx.m_closeFd >= 0) {
        const uint64_t one = 1;
        if (::write(ctx.m_closeFd, &one, sizeof one) < 0) {
        }
    }
}

bool ResetMonitorClose(HIDDENWINDOWCONTEXT& ctx) {
    if (ctx.m_closeFd >= 0) ::close(ctx.m_closeFd);
    ctx.m_closeFd = ::eventfd(0, EFD_CLOEXEC);
    return ctx.m_closeFd >= 0;
}
