// The mount points of the system, read from the kernel's mount table, and
// the mount that holds a path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The mount points listed in a mountinfo text (the fifth field of each line,
// with the kernel's octal escapes such as "\040" decoded), in their order.
std::vector<std::string> ParseMountPoints(std::string_view mountinfo);

// The mount point among mounts that is the longest whole-component prefix
// of an absolute path ("/" holds every absolute path; "/media/a" holds
// "/media/a" and "/media/a/x" but not "/media/ab"). Empty for a relative
// path or when no mount holds it. The path is taken as it is written:
// links in it are not resolved.
std::string MountPointOf(const std::vector<std::string>& mounts, std::string_view path);

// True when path is folder or lies below it, comparing whole components.
bool PathIsAtOrBelow(std::string_view folder, std::string_view path);

// The mount points of the calling process (/proc/self/mountinfo); empty when
// it cannot be read.
std::vector<std::string> CurrentMountPoints();
