// Helpers shared by the sources of the local-folder drive.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/CompressionPool.h"
#include "core/Crypto.h"
#include "core/Log.h"
#include "drives/LocalDrive.h"
#include "drives/LocalFs.h"

// A folder's listing read ahead: opened on the owner's thread, its names
// read and its entries looked at on a pool thread, which touches nothing
// else.
struct CLocalDrive::AheadListing : POOLJOB {
    std::string rel;
    // The key in force when the listing was asked for (one copy for those
    // asked for together); none without one.
    std::shared_ptr<const SecretKey> key;
    bool tried = false;    // the folder was opened, or that failed
    bool started = false;  // on the pool
    localfs::UniqueFd folder;
    bool listed = false;
    std::vector<std::string> names;
    // One per name; none for a folder too large to look at in one job.
    std::vector<PEEKEDENTRY> peeked;

    bool Run(ZLIBSTATES& states) override;
    // Not tried again, nothing read: the pool has it no more.
    void Rewind();
};

#define LOG_FAILED(operation) LogMessage(eLogError, "%s failed at line %i.", operation, __LINE__)

namespace localdrive {

// The bytes a listing reads at once from the start of a stored file or
// record: a header naming up to about 4000 bytes.
constexpr size_t kHeaderPeekSize = 4096;

// The components of a valid relative path; none for "/".
inline std::vector<std::string> SplitRel(std::string_view rel) {
    std::vector<std::string> parts;
    size_t pos = 1;
    while (pos < rel.size()) {
        const size_t next = rel.find('/', pos);
        const size_t end = next == std::string_view::npos ? rel.size() : next;
        parts.emplace_back(rel.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

inline std::string JoinRel(const std::vector<std::string>& parts, size_t count) {
    if (count == 0) return "/";
    std::string out;
    for (size_t i = 0; i < count; ++i) out += "/" + parts[i];
    return out;
}

// errno of a path that is not there (a missing component, or a file where a
// folder should be).
inline bool IsMissing(int error) { return error == ENOENT || error == ENOTDIR; }

inline bool EntryExists(int folder, const std::string& name) {
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Where a log line says something happened.
inline std::string Where(std::string_view folderRel, std::string_view name) {
    std::string out(folderRel);
    if (out != "/") out += "/";
    out += name;
    return out;
}

inline const char* KindOf(mode_t mode) {
    if (S_ISLNK(mode)) return "symbolic link";
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
    return "special file";
}

// The mode an index record is written with.
inline constexpr mode_t kIndexRecordMode = 0644;

}  // namespace localdrive

struct CLocalDrive::Resolved {
    localfs::UniqueFd parent;
    std::string leaf;   // empty for "/": parent is then the base itself
    std::string where;  // the parent's relative path, for log lines
};

