// One volume's entry in a snapshot context. This system reads the live
// files, so an entry only records that the volume holding a source was
// asked for: its mount point, which is also the root under which its files
// are reached.
#pragma once

#include <sys/types.h>

#include <string>

struct VSSSNAPSHOT {
    // The mount point of the volume ("/" or "/media/disk", no trailing "/"
    // except for the root).
    std::string strVolumeName;
    // The root of the volume's files: the mount point itself.
    std::string strSnapshotDevicePath;
    // The mounted device, as stat reports it for the mount point.
    dev_t device = 0;
};
