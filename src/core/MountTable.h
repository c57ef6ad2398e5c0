// The mount table (/proc/self/mountinfo) and the mount a path belongs to.
// A path's "volume" is its mount point: the longest mount point that is a
// whole-component prefix of the path, taken as written (links are not
// followed). The later of two equal mount points is the one on top.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct MOUNTENTRY {
    std::string mountPoint;
    unsigned major = 0;
    unsigned minor = 0;
    std::string source;
    std::string type;  // the file system's, as the table names it ("ext4", "fuse.fusefat")
};

// "id parent major:minor root mount-point options [optional...] - type
// source super-options", one mount a line; lines that do not read are
// passed over.
std::vector<MOUNTENTRY> ParseMountTable(std::string_view text);
// False, with out empty, when the table cannot be read.
bool ReadMountTable(const std::string& path, std::vector<MOUNTENTRY>& out);
// The system's table: /proc/self/mountinfo.
std::vector<MOUNTENTRY> ReadSystemMountTable();

// "major:minor" in decimal.
bool ParseDeviceNumber(std::string_view text, unsigned& major, unsigned& minor);

// True when the path is the mount point or lies below it.
bool MountHoldsPath(const std::string& mountPoint, const std::string& path);
// The mount on top of the path; null for a relative path or when none holds it.
const MOUNTENTRY* FindMountOfPath(const std::vector<MOUNTENTRY>& mounts, const std::string& path);
// Its mount point; empty when none.
std::string MountOfPath(const std::vector<MOUNTENTRY>& mounts, const std::string& path);
