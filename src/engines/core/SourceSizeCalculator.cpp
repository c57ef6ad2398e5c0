#include "engines/core/SourceSizeCalculator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <set>
#include <system_error>
#include <utility>

#include "core/Log.h"

namespace {

// A folder descriptor that closes itself.
class DirHandle {
public:
    explicit DirHandle(DIR* dir) : m_dir(dir) {}
    ~DirHandle() {
        if (m_dir) ::closedir(m_dir);
    }
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
    DIR* get() const { return m_dir; }

private:
    DIR* m_dir;
};

}  // namespace

CSourceSizeCalculator::CSourceSizeCalculator(std::function<void(uint32_t)> sleep) : m_sleep(std::move(sleep)) {
    if (!m_sleep) m_sleep = [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

CSourceSizeCalculator::~CSourceSizeCalculator() {
    m_bCancel = true;
    Join();
}

void CSourceSizeCalculator::Start(const BACKUPPROFILE& profile) {
    if (m_thread.joinable()) return;
    m_profile = profile;
    try {
        m_thread = std::thread([this] { m_nExitCode = Run(m_profile); });
    } catch (const std::system_error&) {
        m_bDone = true;
    }
}

void CSourceSizeCalculator::Join() {
    if (m_thread.joinable()) m_thread.join();
}

bool CSourceSizeCalculator::WaitWhilePaused() {
    while (m_bPause && !m_bCancel) m_sleep(kPauseStepMs);
    return !m_bCancel;
}

bool CSourceSizeCalculator::Excluded(const std::string& path, const BACKUPPROFILE& profile) const {
    return std::find(profile.excludes.begin(), profile.excludes.end(), path) != profile.excludes.end();
}

int CSourceSizeCalculator::Run(const BACKUPPROFILE& profile) {
    if (m_bCancel || !WaitWhilePaused()) return -1;
    int64_t total = 0;
    for (const std::string& source : profile.sourceItems) {
        if (m_bCancel || !WaitWhilePaused()) return -1;
        struct stat st {};
        if (::lstat(source.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) continue;
        if (Excluded(source, profile)) continue;
        if (BACKUPPROFILE::IsFilteredOut(source, profile)) continue;
        if (S_ISDIR(st.st_mode)) {
            total += WalkDirectory(source, profile);
            if (m_bCancel) return -1;
        } else if (S_ISREG(st.st_mode)) {
            total += st.st_size;
            ++m_i64FileCount;
        }
    }
    m_i64TotalSize = total;
    m_bDone = true;
    return 0;
}

int64_t CSourceSizeCalculator::WalkDirectory(const std::string& folder, const BACKUPPROFILE& profile) {
    if (m_bCancel || !WaitWhilePaused()) return 0;
    struct stat top {};
    if (::lstat(folder.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) return 0;

    std::set<std::pair<dev_t, ino_t>> seen{{top.st_dev, top.st_ino}};
    std::deque<std::string> pending{std::string()};
    int64_t sum = 0;
    int lastError = 0;
    while (!pending.empty()) {
        const std::string relative = std::move(pending.front());
        pending.pop_front();
        const std::string base = relative.empty() ? folder : folder + "/" + relative;
        const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        DirHandle dir(::fdopendir(fd));
        if (!dir.get()) {
            lastError = errno;
            ::close(fd);
            continue;
        }
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir.get());
            if (!entry) {
                if (errno != 0) lastError = errno;
                break;
            }
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string childRelative = relative.empty() ? name : relative + "/" + name;
            const std::string full = folder + "/" + childRelative;
            struct stat st {};
            if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                lastError = errno;
                continue;
            }
            if (S_ISLNK(st.st_mode)) continue;
            if (Excluded(full, profile)) continue;
            if (S_ISDIR(st.st_mode)) {
                if (seen.emplace(st.st_dev, st.st_ino).second) pending.push_back(childRelative);
            } else if (S_ISREG(st.st_mode) && !BACKUPPROFILE::IsFilteredOut(full, profile)) {
                if (st.st_size > 0) sum += st.st_size;
                ++m_i64FileCount;
            }
            if (m_bCancel || !WaitWhilePaused()) return 0;
        }
    }
    if (lastError != 0) LogMessage(eLogError, "[iterative] Error: %d", lastError);
    return sum;
}
