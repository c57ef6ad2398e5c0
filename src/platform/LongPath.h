// Paths of any length. The system takes a path whole only when it is
// shorter than PATH_MAX; a longer one is opened in two steps: the longest
// start of it that ends at a folder and fits is opened as named, and the
// rest one folder at a time from the folder above, following no link.
// Paths that fit go to the plain calls, as named.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace platform {

// Whether the system cannot take path whole.
bool IsLongPath(const std::string& path);
// The folder holding path's last component, opened for reading, and that
// component in leaf; -1 with errno set (ELOOP: a link where a folder of
// the long part goes).
int OpenParentFolder(const std::string& path, std::string& leaf);
// stat (follow) or lstat of a path of any length; 0 or -1 with errno.
int StatPath(const std::string& path, struct stat* st, bool follow);
// open(2) of a path of any length.
int OpenPath(const std::string& path, int flags, mode_t mode = 0);
// The folder at a path of any length opened for listing, following no link
// in its place and never blocking; null with errno set.
DIR* OpenFolderListing(const std::string& path);

}  // namespace platform
