#include "engines/snapshot/BackupVss.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/Log.h"
#include "core/Security.h"
#include "core/Utils.h"
#include "platform/LongPath.h"
#include "platform/Time.h"

namespace {

constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

bool IsSpecialFile(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode); }

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Opens a regular file or a folder without following a final link and
// without opening anything else; -1 with errno set otherwise.
int OpenRegularOrFolder(const std::string& path, bool allowFolder, struct stat* st) {
    struct stat before {};
    if (platform::StatPath(path, &before, false) != 0) return -1;
    if (S_ISLNK(before.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    if (IsSpecialFile(before.st_mode)) {
        LogInfo("Special file skipped: %s", path.c_str());
        errno = EINVAL;
        return -1;
    }
    if (S_ISDIR(before.st_mode) && !allowFolder) {
        errno = EISDIR;
        return -1;
    }
    const int fd = platform::OpenPath(path, kOpenFlags);
    if (fd < 0) return -1;
    // The entry may have been replaced between the look and the open.
    if (::fstat(fd, st) != 0 || !(S_ISREG(st->st_mode) || (allowFolder && S_ISDIR(st->st_mode)))) {
        const int error = S_ISDIR(st->st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

CBackupVss::CBackupVss() : m_mountPoints(ReadSystemMountTable) {}
CBackupVss::~CBackupVss() = default;

void CBackupVss::SetMountPointSource(std::function<std::vector<MOUNTENTRY>()> source) {
    CCritSecLock guard(m_lock);
    m_mountPoints = source ? std::move(source) : std::function<std::vector<MOUNTENTRY>()>(ReadSystemMountTable);
}

const VSSSNAPSHOT* CBackupVss::FindSnapshot(const std::string& path) const {
    // Nested mounts: the deepest recorded mount that holds the path.
    const VSSSNAPSHOT* best = nullptr;
    for (const auto& snapshot : m_snapshots) {
        if (MountHoldsPath(snapshot->strVolumeName, path) &&
            (!best || snapshot->strVolumeName.size() > best->strVolumeName.size())) {
            best = snapshot.get();
        }
    }
    return best;
}

bool CBackupVss::SnapshotPath(const std::string& path, std::string* inside) const {
    if (path.empty() || path[0] != '/') return false;
    CCritSecLock guard(m_lock);
    if (!FindSnapshot(path)) return false;
    if (inside) *inside = path;
    return true;
}

size_t CBackupVss::SnapshotCount() const {
    CCritSecLock guard(m_lock);
    return m_snapshots.size();
}

std::vector<VSSSNAPSHOT> CBackupVss::Snapshots() const {
    CCritSecLock guard(m_lock);
    std::vector<VSSSNAPSHOT> out;
    for (const auto& snapshot : m_snapshots) out.push_back(*snapshot);
    return out;
}

bool CBackupVss::CreateSnapshot(const std::string& path) {
    CCritSecLock guard(m_lock);
    if (path.empty() || path[0] != '/') return false;
    const std::string mount = MountOfPath(m_mountPoints(), path);
    if (mount.empty()) {
        LogInfo("Unable to create VSS Snapshot !!!, Partition:%s", path.c_str());
        return false;
    }
    for (const auto& snapshot : m_snapshots) {
        if (snapshot->strVolumeName == mount) return true;
    }
    if (!m_toldLiveFiles) {
        LogInfo("No volume snapshot on this platform; reading live files");
        m_toldLiveFiles = true;
    }
    auto snapshot = std::make_unique<VSSSNAPSHOT>();
    snapshot->strVolumeName = mount;
    snapshot->strSnapshotDevicePath = mount;
    struct stat st {};
    if (::stat(mount.c_str(), &st) == 0) snapshot->device = st.st_dev;
    m_snapshots.push_back(std::move(snapshot));
    return true;
}

bool CBackupVss::DeleteSnapshots() {
    CCritSecLock guard(m_lock);
    m_snapshots.clear();
    return true;
}

void CBackupVss::SetProcessId(pid_t pid) {
    std::optional<platform::CUserToken> token;
    if (pid > 0) DuplicateProcessToken(static_cast<uint32_t>(pid), &token);
    CCritSecLock guard(m_lock);
    m_requestedPid = pid;
    m_userToken = std::move(token);
}

pid_t CBackupVss::ProcessId() const {
    CCritSecLock guard(m_lock);
    return m_requestedPid;
}

std::optional<platform::CUserToken> CBackupVss::UserToken() const {
    CCritSecLock guard(m_lock);
    return m_userToken;
}

bool CBackupVss::SendFileSize(const std::string& path, int64_t* size) {
    std::string inside;
    if (!SnapshotPath(path, &inside)) {
        LogInfo("SendFileSize failed, no snapshot for path=%s", path.c_str());
        return false;
    }
    struct stat st {};
    if (platform::StatPath(inside, &st, false) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        LogInfo("SendFileSize failed CBackupVss::SendFileSize failed path=%s", inside.c_str());
        *size = 0;
        return false;
    }
    *size = static_cast<int64_t>(st.st_size);
    return true;
}

bool CBackupVss::GetFileAttributesEx(const std::string& path, FILEATTRIBUTEDATA* data) {
    std::string inside;
    if (!SnapshotPath(path, &inside)) return false;
    *data = FILEATTRIBUTEDATA{};
    struct stat st {};
    if (platform::StatPath(inside, &st, false) != 0) return false;
    uint32_t attributes = 0;
    if (S_ISDIR(st.st_mode)) attributes |= eFileAttributeDirectory;
    else if (S_ISLNK(st.st_mode)) attributes |= eFileAttributeReparsePoint;
    else if (!S_ISREG(st.st_mode)) attributes |= eFileAttributeDevice;
    if ((st.st_mode & 0222) == 0) attributes |= eFileAttributeReadOnly;
    data->dwFileAttributes = attributes ? attributes : eFileAttributeNormal;
    data->ftLastWriteTime = platform::TimespecToFileTime(st.st_mtim);
    data->ftCreationTime = data->ftLastWriteTime;
    data->ftLastAccessTime = platform::TimespecToFileTime(st.st_atim);
    data->nFileSize = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
    return true;
}

bool CBackupVss::GetFileTime(const std::string& path, int64_t* creationTime, int64_t* lastWriteTime) {
    std::string inside;
    if (!SnapshotPath(path, &inside)) return false;
    struct stat st {};
    const int fd = OpenRegularOrFolder(inside, false, &st);
    if (fd < 0) return false;
    ::close(fd);
    *creationTime = *lastWriteTime = platform::TimespecToFileTime(st.st_mtim);
    return true;
}

bool CBackupVss::OpenFileHandle(const std::string& path, SnapshotFileHandle* handle) {
    std::string inside;
    if (!SnapshotPath(path, &inside)) return false;
    if (*handle != kNoSnapshotFile) {
        ::close(*handle);
        *handle = kNoSnapshotFile;
    }
    struct stat st {};
    *handle = OpenRegularOrFolder(inside, true, &st);
    if (*handle == kNoSnapshotFile) {
        const int error = errno;
        LogInfo("CBackupVss::OpenFileHandle failed, %s:", inside.c_str());
        errno = error;
        return false;
    }
    return true;
}

bool CBackupVss::EnumerateDirectory(const std::string& folder, std::vector<LOCALDIRITEM>* list) {
    std::string inside;
    if (!SnapshotPath(folder, &inside)) return false;
    // A folder that cannot be opened or read through is no empty folder.
    DIR* dir = platform::OpenFolderListing(inside);
    if (!dir) return false;
    std::vector<LOCALDIRITEM> found;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno == 0) break;
            const int error = errno;
            ::closedir(dir);
            errno = error;
            return false;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string full = JoinPath(inside, name);
        LOCALDIRITEM item;
        item.strName = name;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Gone or unreadable since the listing: keep its name, sizes unknown.
            if (entry->d_type == DT_LNK) {
                LogInfo("Reparse point skipped: %s", full.c_str());
                continue;
            }
            item.bDirectory = entry->d_type == DT_DIR;
            if (!item.bDirectory) item.i64Size = item.iTime = -1;
            found.push_back(std::move(item));
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            LogInfo("Reparse point skipped: %s", full.c_str());
            continue;
        }
        if (IsSpecialFile(st.st_mode)) {
            LogInfo("Special file skipped: %s", full.c_str());
            continue;
        }
        item.bDirectory = S_ISDIR(st.st_mode);
        if (!item.bDirectory) {
            if (st.st_size >= 0) {
                item.i64Size = static_cast<int64_t>(st.st_size);
                item.iTime = static_cast<int32_t>(FileTimeToUnixTime(platform::TimespecToFileTime(st.st_mtim)));
                item.iTimeNs = static_cast<int32_t>(st.st_mtim.tv_nsec);
            } else {
                item.i64Size = item.iTime = -1;
            }
        }
        found.push_back(std::move(item));
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end(),
              [](const LOCALDIRITEM& a, const LOCALDIRITEM& b) { return a.strName < b.strName; });
    for (auto& item : found) list->push_back(std::move(item));
    return true;
}
