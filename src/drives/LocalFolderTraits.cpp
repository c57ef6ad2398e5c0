#include "drives/LocalFolderTraits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "core/MountTable.h"
#include "drives/LocalFs.h"
#include "drives/LocalTempFiles.h"
#include "platform/Text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace localfs {

namespace {

// An odd second well inside every file system's range (2001): a FAT disk
// keeps it one second off.
constexpr time_t kProbeTime = 1000000001;
// The part of a second the probe is given: what comes back tells how much
// of it a time keeps there.
constexpr long kProbeNs = 123456789;

std::string SwapCase(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

bool LookAtFolder(const std::string& folder, TempRecord* record, FolderTraits& out) {
    out = FolderTraits{};
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;
    return LookAtFolderAt(dir.Get(), record, out);
}

bool LookAtFolderAt(int dirfd, TempRecord* record, FolderTraits& out) {
    out = FolderTraits{};
    const UniqueFd dir(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!dir) return false;
    // A named file: only a name can show whether its other case finds it.
    PendingFile probe;
    if (!probe.Create(dir.Get(), "Case.Probe", record, true)) return false;
    // Made as a copy is: written, given its time, closed.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const struct timespec times[2] = {now, {kProbeTime, kProbeNs}};
    bool set = WriteAll(probe.Fd(), "-", 1) && ::futimens(probe.Fd(), times) == 0;
    const std::string name = probe.TempName();
    if (!probe.Close()) return false;
    set = set && RestampByName(dir.Get(), name, times[1]);
    struct stat st {}, other {};
    // Read back by name: what the disk keeps, not what the open file says.
    if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const std::string swapped = SwapCase(name);
    out.foldsCase = swapped != name && ::fstatat(dir.Get(), swapped.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(other.st_mode);
    const int64_t gap = static_cast<int64_t>(st.st_mtim.tv_sec) - kProbeTime;
    if (set && gap == 0) out.timeSlack = 0;
    else if (set && gap >= -2 && gap <= 2) out.timeSlack = 2;
    else out.keepsTimes = false;
    if (out.timeSlack == 0 && out.keepsTimes) {
        for (int64_t unit = 1; unit <= 1000000000; unit *= 10) {
            if (st.st_mtim.tv_nsec == kProbeNs / unit * unit) {
                out.timeUnitNs = unit;
                break;
            }
        }
    }
    return true;
}

bool KeepsNoModes(int fd) {
    constexpr long kMsdosMagic = 0x4d44;
    constexpr long kExfatMagic = 0x2011BAB0;
    constexpr long kFuseMagic = 0x65735546;
    struct statfs fs {};
    struct stat st {};
    if (::fstatfs(fd, &fs) != 0 || ::fstat(fd, &st) != 0) return false;
    const long type = static_cast<long>(fs.f_type);
    if (type == kMsdosMagic || type == kExfatMagic) return true;
    if (type != kFuseMagic) return false;
    // Through FUSE the mount's type tells: FAT and exFAT drivers, and those
    // over a block device ("fuseblk": exFAT, NTFS), make modes up.
    for (const MOUNTENTRY& mount : ReadSystemMountTable()) {
        if (makedev(mount.major, mount.minor) != st.st_dev) continue;
        const std::string& name = mount.type;
        return name == "fuseblk" ||
               (name.rfind("fuse.", 0) == 0 && name.find("fat", 5) != std::string::npos);
    }
    return false;
}

bool FolderTraits::SameTime(int64_t sourceSeconds, int64_t sourceNs, int64_t storedSeconds, int64_t storedNs) const {
    const int64_t gap = storedSeconds - sourceSeconds;
    if (timeSlack != 0) return gap >= -timeSlack && gap <= timeSlack;
    const int64_t unit = timeUnitNs < 100 ? 100 : timeUnitNs;
    return gap == 0 && sourceNs / unit == storedNs / unit;
}

bool RestampByName(int dirfd, const std::string& name, const struct timespec& mtime) {
    return RestampByName(dirfd, name, mtime, InodesLast(dirfd));
}

bool RestampByName(int dirfd, const std::string& name, const struct timespec& mtime, bool inodesLast) {
    if (inodesLast) return true;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const struct timespec times[2] = {now, mtime};
    return ::utimensat(dirfd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string FoldedName(const std::string& name) {
    // Each character in its simple case fold of its upper case: the letters
    // an up-case table (exFAT, FAT's long names) or a service takes for one
    // meet, "ı" and "ſ" with "i" and "s" too. A byte that is no
    // UTF-8 stays as it is, an ASCII capital in lower case.
    std::string out;
    out.reserve(name.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
    const int32_t length = static_cast<int32_t>(name.size());
    for (int32_t at = 0; at < length;) {
        const int32_t start = at;
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        if (c < 0) {
            for (int32_t i = start; i < at; ++i) {
                const char b = name[static_cast<size_t>(i)];
                out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
            }
            continue;
        }
        const UChar32 folded = u_foldCase(u_toupper(c), U_FOLD_CASE_DEFAULT);
        uint8_t buffer[U8_MAX_LENGTH];
        int32_t n = 0;
        UBool error = false;
        U8_APPEND(buffer, n, U8_MAX_LENGTH, folded, error);
        if (error) n = 0;
        out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    }
    return out;
}

}  // namespace localfs
