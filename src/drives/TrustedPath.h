// A folder named by a path that someone else may have links on: a
// restore as root into another account's folder must not be led by that
// account's links into places it could not write itself.
#pragma once

#include <sys/types.h>

#include <string>

#include "drives/LocalFs.h"

namespace localfs {

struct TrustedFolder {
    // The deepest folder on the path that exists, opened for reading.
    UniqueFd folder;
    // Its path, with the links on the way resolved.
    std::string resolved;
    // What of the path lies below it, still to be made ("a/b"); empty when
    // the whole path exists.
    std::string missing;
    // With EPERM: the link that was not followed, and its owner.
    std::string link;
    uid_t linkOwner = 0;
};

// Opens the folder at the absolute path one component at a time. A
// symbolic link on the way (the last component included) is followed only
// when trusted or root owns it, as the kernel's protected_symlinks does in
// shared folders; any other stops the look with EPERM, naming the link in
// out. ENOTDIR when something else than a folder is in the way, ELOOP past
// 40 links.
bool OpenTrustedFolder(const std::string& path, uid_t trusted, TrustedFolder& out);

}  // namespace localfs
