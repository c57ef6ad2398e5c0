#include "engines/devices/DeviceNotification.h"

#include <fcntl.h>
#include <poll.h>
#include <linux/netlink.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/Log.h"
#include "engines/threads/LibraryThread.h"

CDeviceNotificationMgr& GetDeviceNotificationMgr() {
    static CDeviceNotificationMgr mgr;
    return mgr;
}

HIDDENWINDOWCONTEXT::~HIDDENWINDOWCONTEXT() {
    m_pSink = nullptr;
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

namespace {

// The kernel's own block device events (group 1; udev's rebroadcasts are
// not listened to).
int OpenKernelUevents() {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return -1;
    struct sockaddr_nl addr {};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1;
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Reads every waiting message; true when one came from the kernel about a
// block device, or when messages were lost (the devices are read afresh).
bool DrainUevents(int fd) {
    bool block = false;
    char buffer[8192];
    for (;;) {
        struct sockaddr_nl from {};
        struct iovec iov = {buffer, sizeof buffer};
        struct msghdr msg {};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == ENOBUFS) {
                block = true;
                continue;
            }
            return block;
        }
        if (n == 0) return block;
        // Only the kernel speaks for devices.
        if (msg.msg_namelen != sizeof from || from.nl_pid != 0) continue;
        if (IsBlockUevent(buffer, static_cast<size_t>(n))) block = true;
    }
}

void TellEngines(HIDDENWINDOWCONTEXT& ctx) {
    IDeviceEventSink* sink = ctx.m_pSink.load();
    if (!sink) {
        LogMessage(eLogError, "[e] No backup server on DBT_DEVICEARRIVAL");
        return;
    }
    GetDeviceNotificationMgr().OnDeviceChange(sink);
}

}  // namespace

bool IsBlockUevent(const char* message, size_t length) {
    std::string_view rest(message, length);
    while (!rest.empty()) {
        const size_t end = rest.find('\0');
        const std::string_view field = rest.substr(0, end);
        if (field == "SUBSYSTEM=block") return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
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
    const int events = ctx.m_openUevents ? ctx.m_openUevents() : OpenKernelUevents();
    if (events < 0) {
        static std::atomic<bool> logged{false};
        const int error = errno;
        if (!logged.exchange(true)) {
            LogMessage(eLogError, "Block device events are not available (error %d); the mount table alone tells of devices.",
                       error);
        }
    }
    ctx.m_hReadyEvent.Set();
    // The kernel flags the mount table with POLLPRI when it changes.
    for (;;) {
        struct pollfd p[3] = {{fd, POLLPRI, 0}, {ctx.m_closeFd, POLLIN, 0}, {events, POLLIN, 0}};
        const int n = ::poll(p, events >= 0 ? 3 : 2, -1);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        if (p[1].revents) break;
        bool changed = (p[0].revents & (POLLPRI | POLLERR)) != 0;
        if (events >= 0 && (p[2].revents & (POLLIN | POLLERR))) changed |= DrainUevents(events);
        if (changed) TellEngines(ctx);
    }
    if (events >= 0) ::close(events);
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
