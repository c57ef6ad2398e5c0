/*
 * Walks sysfs from a device number down to the physical disk and reads that disk's identity.
 * BlockDeviceFolder resolves the number to a canonical folder, WholeDiskFolder descends from
 * there, and ReadDiskSerial takes the result. Failures come back as empty strings. The descent
 * relies on canonical paths, because a partition's disk is found as its parent folder.
 */
#include "core/BlockDevice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/ProcFile.h"
#include "core/Utils.h"

namespace {

constexpr size_t kAttributeLimit = 4096;
// Device-mapper and RAID layers rarely stack more than two or three deep.
constexpr int kMaxLayers = 16;

// SCSI unit serial number page: 4 bytes of head (page code 0x80 in byte 1,
// the length in bytes 2-3), then the serial.
std::string SerialFromVpdPage(std::string_view page) {
    if (page.size() < 4 || static_cast<uint8_t>(page[1]) != 0x80) return {};
    // Big-endian: bytes 00 14 give 20. The casts stop bytes above 0x7F from turning negative where
    // char is signed. A length beyond the data is cut by substr.
    const size_t length = (size_t{static_cast<uint8_t>(page[2])} << 8) | static_cast<uint8_t>(page[3]);
    return CleanSysfsText(page.substr(4, length));
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first member (by name) of a device-mapper or RAID device; empty when
// the device stands on no other.
std::string FirstSlave(const std::string& device) {
    const std::string folder = device + "/slaves";
    std::vector<std::string> names;
    if (!ListFolderNames(folder, names)) return {};
    for (const auto& name : names) {
        // Resolving the link leads to the member's real folder, whose parent can then be its disk.
        // Names that don't resolve are skipped.
        std::string target = CanonicalPath(folder + "/" + name);
        if (!target.empty()) return target;
    }
    return {};
}

}  // namespace

bool ReadSysfsAttribute(const std::string& path, std::string& out) {
    return ReadProcFile(path, out, kAttributeLimit);
}

std::string CleanSysfsText(std::string_view raw) {
    auto blank = [](char c) { return c == '\0' || c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!raw.empty() && blank(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && blank(raw.back())) raw.remove_suffix(1);
    for (char c : raw)
        if (c < 0x20 || c > 0x7E) return {};
    return std::string(raw);
}

std::string BlockDeviceFolder(const std::string& sysfsRoot, unsigned major, unsigned minor) {
    return CanonicalPath(StrFormat("%s/dev/block/%u:%u", sysfsRoot.c_str(), major, minor));
}

std::string WholeDiskFolder(const std::string& deviceFolder) {
    std::string folder = deviceFolder;
    // Each step down uses one pass, and so does recognising the disk: dm-0 over sda2 goes to sda2,
    // then sda, and returns on the third.
    for (int layer = 0; !folder.empty() && layer < kMaxLayers; ++layer) {
        std::string below = FirstSlave(folder);
        if (!below.empty()) {
            folder = std::move(below);
        } else if (IsRegularFile(folder + "/partition")) {
            folder = GetParentPath(folder);
        } else {
            return folder;
        }
    }
    return {};
}

std::string ReadDiskSerial(const std::string& disk) {
    std::string raw, serial;
    for (const char* name : {"device/serial", "serial"}) {
        if (ReadSysfsAttribute(disk + "/" + name, raw) && !(serial = CleanSysfsText(raw)).empty()) return serial;
    }
    if (ReadSysfsAttribute(disk + "/device/vpd_pg80", raw) && !(serial = SerialFromVpdPage(raw)).empty())
        return serial;
    // Tried last, so a wwid is returned only when no serial source gave usable text; reordering
    // would change the identity of disks that have both.
    for (const char* name : {"wwid", "device/wwid"}) {
        if (ReadSysfsAttribute(disk + "/" + name, raw) && !(serial = CleanSysfsText(raw)).empty()) return serial;
    }
    return {};
}
