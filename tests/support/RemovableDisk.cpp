#include "support/RemovableDisk.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace testsupport {

namespace {

// Runs a command line (no user input reaches it: paths of our temporary
// folder only); its first output line into out when asked.
int Run(const std::string& command, std::string* out = nullptr) {
    FILE* p = ::popen((command + (out ? " 2>/dev/null" : " >/dev/null 2>&1")).c_str(), "r");
    if (!p) return -1;
    char buf[512];
    std::string text;
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int status = ::pclose(p);
    if (out) *out = text.substr(0, text.find('\n'));
    return status;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

bool IsMountPoint(const std::string& path) {
    struct stat here {}, up {};
    return ::stat(path.c_str(), &here) == 0 && ::stat((path + "/..").c_str(), &up) == 0 && here.st_dev != up.st_dev;
}

// Whether some process still has the file open (a FUSE daemon that is
// still writing the image out after its unmount).
bool IsOpenAnywhere(const std::string& file) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool open = false;
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string fds = std::string("/proc/") + e->d_name + "/fd";
        DIR* dir = ::opendir(fds.c_str());
        if (!dir) continue;
        while (dirent* f = ::readdir(dir)) {
            char target[4096];
            const ssize_t n = ::readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<size_t>(n)) == file) open = true;
        }
        ::closedir(dir);
        if (open) break;
    }
    ::closedir(proc);
    return open;
}

template <typename F>
bool WaitUntil(F done, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

}  // namespace

RemovableDisk::~RemovableDisk() {
    Unmount();
    if (!m_loop.empty()) Run("losetup -d " + Quoted(m_loop));
}

std::string RemovableDisk::Mount(Kind kind, int megabytes) {
    m_kind = kind;
    m_image = m_dir / "disk.img";
    m_mount = m_dir / "mnt";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    const char* mkfs = kind == Kind::Fat ? "mkfs.vfat" : "mkfs.exfat";
    if (::mkdir(m_mount.c_str(), 0700) != 0) return "cannot make the mount point";
    if (Run("truncate -s " + std::to_string(megabytes) + "M " + Quoted(m_image)) != 0)
        return "cannot make the image file";
    if (Run(std::string(mkfs) + " " + Quoted(m_image)) != 0) return std::string(mkfs) + " is missing or failed";
    if (!MountImage()) return std::string("cannot mount a ") + Name(kind) + " image through FUSE";
    return {};
}

bool RemovableDisk::MountImage() {
    if (m_kind == Kind::Fat) {
        if (Run("fusefat -o rw+ " + Quoted(m_image) + " " + Quoted(m_mount)) != 0) return false;
    } else if (Run("mount.exfat-fuse " + Quoted(m_image) + " " + Quoted(m_mount)) != 0) {
        // As root exfat-fuse reads only a block device.
        if (m_loop.empty() && (Run("losetup -f --show " + Quoted(m_image), &m_loop) != 0 || m_loop.empty())) {
            m_loop.clear();
            return false;
        }
        if (Run("mount.exfat-fuse " + Quoted(m_loop) + " " + Quoted(m_mount)) != 0) return false;
    }
    m_mounted = WaitUntil([&] { return IsMountPoint(m_mount); });
    return m_mounted;
}

bool RemovableDisk::Unmount() {
    if (!m_mounted) return true;
    if (Run("fusermount -u " + Quoted(m_mount)) != 0 && Run("umount " + Quoted(m_mount)) != 0) return false;
    m_mounted = false;
    // The daemon writes the image out as it ends.
    return WaitUntil([&] { return !IsMountPoint(m_mount) && !IsOpenAnywhere(m_image) &&
                                  (m_loop.empty() || !IsOpenAnywhere(m_loop)); });
}

bool RemovableDisk::DetachLazily() {
    if (!m_mounted) return true;
    if (Run("fusermount -u -z " + Quoted(m_mount)) != 0 && Run("umount -l " + Quoted(m_mount)) != 0) return false;
    m_mounted = false;
    m_detached = true;
    return WaitUntil([&] { return !IsMountPoint(m_mount); });
}

bool RemovableDisk::Remount() {
    if (!Unmount()) return false;
    if (m_detached) {
        // A detached disk's daemon ends once the last file it served is
        // closed; the image is mounted again only after that.
        if (!WaitUntil([&] { return !IsOpenAnywhere(m_image) && (m_loop.empty() || !IsOpenAnywhere(m_loop)); },
                       30000))
            return false;
        m_detached = false;
    }
    return MountImage();
}

}  // namespace testsupport
