// Block devices as sysfs shows them: the whole disk below a mounted device
// (through device-mapper and RAID members and from a partition to its disk)
// and the disk's identity. Every function takes the sysfs folders it reads,
// so tests point them at a fake tree. Nothing here logs or keeps state.
#pragma once

#include <string>
#include <string_view>

// Reads a sysfs attribute (regular files only, at most 4 KiB).
bool ReadSysfsAttribute(const std::string& path, std::string& out);

// Trimmed of white space and zero bytes at both ends; empty unless every
// character left is printable ASCII.
std::string CleanSysfsText(std::string_view raw);

// The canonical sysfs folder of block device major:minor under the sysfs
// root ("<root>/dev/block/M:m" resolved); empty when there is none.
std::string BlockDeviceFolder(const std::string& sysfsRoot, unsigned major, unsigned minor);

// The folder of the whole disk below a block device folder: device-mapper and
// RAID devices are followed to their first member by name, a partition to its
// disk. Empty when the layers go deeper than any real stack (a loop).
std::string WholeDiskFolder(const std::string& deviceFolder);

// The serial of a whole disk: "device/serial", "serial", the unit serial page
// "device/vpd_pg80", "wwid" or "device/wwid", the first that holds a
// printable text, trimmed. Empty when none does.
std::string ReadDiskSerial(const std::string& diskFolder);
