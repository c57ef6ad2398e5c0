// A local restore of plain sets whose tree is one chain of folders, each
// holding one small file: 1,000 folders deep and 4,000 deep, in one run of
// this program, through the whole engine (the walk, the queue, the
// workers). Prints each restore's time and their ratio (4,000 / 1,000),
// which should stay at or below 8: a folder's cost must not grow with its
// depth. Checks that every file came back.
//
// Usage: DeepRestoreBench [shallow depth, default 1000] [deep depth, default 4000]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/Configuration.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "engines/core/BackupEngine.h"
#include "engines/core/EngineClass.h"
#include "platform/NamedMutex.h"
#include "records/RestoreProfile.h"

namespace {

using Clock = std::chrono::steady_clock;

class QuietHost final : public IBackupServer {
public:
    int SendBackupStatus(int, std::string_view, std::u16string_view) override { return 3; }
    int SendRestoreStatus(int, std::string_view, std::u16string_view) override { return 3; }
    void RefreshUploadThrottleParams() override {}
    void StoreOptimalUploadSpeed(int) override {}
    int ThrottleTarget() const override { return 0; }
};

bool WriteAt(int dirfd, const char* name, std::string_view bytes) {
    const int fd = ::openat(dirfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && ok;
}

// The set at folder: its word, then depth folders "d" one inside the other,
// each holding "f" (its depth as text). Made through descriptors: the
// path is far longer than PATH_MAX.
bool MakeDeepSet(const std::string& folder, int depth) {
    std::filesystem::create_directories(folder);
    int at = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0 || !WriteAt(at, "backup.attr", std::string_view("\0\0\0\0", 4))) return false;
    for (int level = 1; level <= depth; ++level) {
        if (::mkdirat(at, "d", 0755) != 0) return false;
        const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        if (next < 0) return false;
        at = next;
        if (!WriteAt(at, "f", std::to_string(level))) return false;
    }
    ::close(at);
    return true;
}

// The files restored below folder, down the chain.
int CountRestored(const std::string& folder) {
    int count = 0;
    int at = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (at >= 0) {
        struct stat st {};
        if (::fstatat(at, "f", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) ++count;
        const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        at = next;
    }
    return count;
}

// Restores the set "/<name>" of backups into out; the seconds it took, or
// a negative value when it did not end whole.
double Restore(const std::string& backups, const std::string& name, const std::string& out, int depth) {
    RESTOREPROFILE job;
    job.uniqueId = "deep-" + name;
    job.userSid = "S-1-5-21-1";
    job.media = 3;
    job.sourceLocation = backups;
    job.items = {"/" + name};
    job.attributes["/" + name] = 0;
    job.destinationLocation = out;
    if (!RESTOREPROFILE::Save(job.uniqueId, &job)) return -1;
    QuietHost host;
    std::unique_ptr<CBackupEngine> engine = MakeEngineOfClass(EngineClass::RestoreLocal);
    if (!engine) return -1;
    engine->m_pServer = &host;
    engine->m_dwUserPid = ::getpid();
    engine->m_dwFlags = eEngineFlagRestore | eEngineFlagLocal;
    if (!engine->Init(RESTOREPROFILE::RestoreProfilePath(job.uniqueId), nullptr)) return -1;
    const auto start = Clock::now();
    if (!engine->Start()) return -1;
    ENGINESTATUS status;
    for (;;) {
        engine->GetStatus(status);
        if (status.iLastError != 0 || status.iProgress == 100) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    engine->Stop();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const int restored = CountRestored(out + "/" + name);
    if (status.iLastError != 0 || status.iFilesErrors != 0 || restored != depth) {
        std::printf("  %s: error %d, %d failed files, %d of %d files restored\n", name.c_str(), status.iLastError,
                    status.iFilesErrors, restored, depth);
        return -1;
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int shallow = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int deep = argc > 2 ? std::atoi(argv[2]) : 4000;
    if (shallow <= 0 || deep <= 0) {
        std::fprintf(stderr, "usage: %s [shallow depth] [deep depth]\n", argv[0]);
        return 2;
    }
    char pattern[] = "/tmp/deep-restore-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) return 1;
    const std::string root = made;
    ::setenv("QUILLMERE_FOLDER_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/locks");
    platform::SetNamedMutexFoldersForTesting(root + "/locks", root + "/locks");
    ResetConfigurationForTesting();
    g_strInternalStorageLocation = root + "/data";
    const std::string backups = root + "/backups";
    if (!MakeDeepSet(backups + "/Shallow", shallow) || !MakeDeepSet(backups + "/Deep", deep)) {
        std::fprintf(stderr, "cannot make the sets below %s\n", root.c_str());
        return 1;
    }
    const double first = Restore(backups, "Shallow", root + "/out1", shallow);
    const double second = Restore(backups, "Deep", root + "/out2", deep);
    // rm walks a tree deeper than any path the library calls take.
    const std::string remove = "rm -rf '" + root + "'";
    if (std::system(remove.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", root.c_str());
    if (first < 0 || second < 0) {
        std::printf("DeepRestoreBench: a restore did not end whole\n");
        return 1;
    }
    const double ratio = second / first;
    std::printf("DeepRestoreBench: %d folders deep %.3f s, %d deep %.3f s; ratio %.1f for %.0fx the depth (at most "
                "%.0f: %s)\n",
                shallow, first, deep, second, ratio, static_cast<double>(deep) / shallow,
                2.0 * deep / shallow, ratio <= 2.0 * deep / shallow ? "linear" : "TOO SLOW");
    return ratio <= 2.0 * deep / shallow ? 0 : 1;
}
