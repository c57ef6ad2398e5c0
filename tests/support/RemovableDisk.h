// A small FAT or exFAT disk image made in a temporary folder and mounted
// through FUSE (fusefat, exfat-fuse), as a removable backup disk is. Where
// the tools or FUSE are missing, Mount says why and the test skips.
#pragma once

#include <string>

#include "support/TempDir.h"

namespace testsupport {

class RemovableDisk {
public:
    enum class Kind { Fat, ExFat };

    RemovableDisk() = default;
    // Unmounts (even after a failed test) and lets go of the loop device.
    ~RemovableDisk();
    RemovableDisk(const RemovableDisk&) = delete;
    RemovableDisk& operator=(const RemovableDisk&) = delete;

    // Makes the image (megabytes big) and mounts it; empty on success,
    // otherwise why not (for GTEST_SKIP).
    std::string Mount(Kind kind, int megabytes = 32);
    // Unmounts and mounts the image again: the file system's own numbers
    // are made anew, as after a disk was pulled and put back.
    bool Remount();
    bool Unmount();
    // Detaches the disk at once, busy or not (a lazy unmount): what is open
    // on it stays usable, its mount point is an empty folder again. Remount
    // mounts the image again once the daemon let go of it.
    bool DetachLazily();
    // The mount point's folder, mounted or not.
    const std::string& MountPoint() const { return m_mount; }
    // The mount point (empty while nothing is mounted).
    const std::string& Path() const { return m_mounted ? m_mount : m_none; }
    static const char* Name(Kind kind) { return kind == Kind::Fat ? "FAT" : "exFAT"; }

private:
    bool MountImage();

    TempDir m_dir;
    Kind m_kind = Kind::Fat;
    std::string m_image;
    std::string m_mount;
    std::string m_loop;  // the loop device exfat-fuse reads, when it needs one
    std::string m_none;
    bool m_mounted = false;
    bool m_detached = false;
};

}  // namespace testsupport
