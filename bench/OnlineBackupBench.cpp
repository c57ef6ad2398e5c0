// A first online backup of many small files (5,000 by default, in folders
// of 500) to the in-memory fake cloud drive, through the whole engine: the
// walk, the queue, the processing thread, the cache and the run log. Prints
// the time the first 1,000 and the last 1,000 uploads took in the same run
// and their ratio (last / first), which should stay at or below 1.5: the
// cost of one item must not grow with what the run has done already. Runs
// twice: for a profile of its own, and for the profile the shell shows
// item states of.
//
// Usage: OnlineBackupBench [files, default 5000] [media 5, 6 or 7, default 5]
#include <libxml/parser.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Configuration.h"
#include "core/GlobalSettings.h"
#include "core/Log.h"
#include "core/MachineKey.h"
#include "core/Utils.h"
#include "engines/online/OnlineEngine.h"
#include "platform/NamedMutex.h"
#include "platform/Text.h"
#include "records/BackupProfile.h"
#include "support/FakeCloudDrive.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBlock = 1000;
constexpr int kPerFolder = 500;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Every finished file upload's time, in order.
struct UploadClock {
    std::mutex lock;
    Clock::time_point firstStart{};
    std::vector<Clock::time_point> ends;
};

// A stored name MakeSources gave: "file" and five digits (and whatever
// the profile appends).
bool IsSourceFile(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (name.size() < 9 || name.compare(0, 4, "file") != 0) return false;
    return std::all_of(name.begin() + 4, name.begin() + 9, [](char c) { return c >= '0' && c <= '9'; });
}

class TimedDrive : public fakedrive::FakeCloudDrive {
public:
    TimedDrive(std::shared_ptr<fakedrive::FakeCloudStore> store, UploadClock& clock)
        : FakeCloudDrive(std::move(store)), m_clock(clock) {}

    bool UploadFile(const std::string& path, const std::string& local, int64_t offset, bool raw, int reserved,
                    bool progress, int64_t reserved2) override {
        const auto start = Clock::now();
        const bool ok = FakeCloudDrive::UploadFile(path, local, offset, raw, reserved, progress, reserved2);
        Note(path, start, ok);
        return ok;
    }
    bool UploadVSSFile(const std::string& path, const std::string& local, int64_t offset, bool raw, int reserved,
                       bool progress, int64_t reserved2) override {
        const auto start = Clock::now();
        const bool ok = FakeCloudDrive::UploadVSSFile(path, local, offset, raw, reserved, progress, reserved2);
        Note(path, start, ok);
        return ok;
    }

private:
    void Note(const std::string& path, Clock::time_point start, bool ok) {
        // Only the sources' files count: the root's service files and the
        // device and user documents are uploaded too.
        if (!ok || !IsSourceFile(path)) return;
        std::lock_guard<std::mutex> g(m_clock.lock);
        if (m_clock.ends.empty()) m_clock.firstStart = start;
        m_clock.ends.push_back(Clock::now());
    }
    UploadClock& m_clock;
};

class BenchEngine : public CBackupOnlineEngine {
public:
    bool ProcessOplog() override { return true; }
};

std::string Wrapped(const std::u16string& clear) {
    std::u16string wrapped;
    EncryptWithMachineKey(clear, wrapped);
    std::string out;
    platform::Utf16ToUtf8(wrapped, out);
    return out;
}

bool MakeSources(const std::string& src, int files) {
    std::string body;
    for (int i = 0; i < files; ++i) {
        const std::string folder = StrFormat("%s/f%02d", src.c_str(), i / kPerFolder);
        if (i % kPerFolder == 0 && !CreateDirectoryTree(folder, false)) return false;
        body.assign(200 + (i * 37) % 1800, static_cast<char>('a' + i % 26));
        std::ofstream out(StrFormat("%s/file%05d.txt", folder.c_str(), i), std::ios::binary);
        out << body;
        if (!out) return false;
    }
    return true;
}

// One first backup in a fresh data folder; shell: the profile is the one
// the file manager shows item states for. 0 when it went through.
int RunOnce(int files, int media, bool shell) {
    char scratch[] = "/tmp/onlinebench.XXXXXX";
    if (!::mkdtemp(scratch)) return 1;
    const std::string root = scratch;
    const std::string data = root + "/data";
    const std::string src = root + "/src";

    setenv("QUILLMERE_FOLDER_ROOT", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    ::mkdir((root + "/locks").c_str(), 0700);
    platform::SetNamedMutexFoldersForTesting(root + "/locks", root + "/locks");
    ResetConfigurationForTesting();
    g_strInternalStorageLocation = data;
    g_nShellProfileId = shell ? 7 : -1;
    ResetLogForTesting();
    if (!CreateDirectoryTree(data + "/Profiles", false) || !MakeSources(src, files)) {
        std::fprintf(stderr, "cannot make the sources under %s\n", root.c_str());
        return 1;
    }

    BACKUPPROFILE profile;
    profile.uniqueId = "7";
    profile.name = "Docs";
    profile.media = media;
    profile.onlinePath = "/$DeviceName/$UserName/$ProfileName";
    profile.sourceItems = {src};
    profile.scheduleType = 0;
    profile.accountName = Wrapped(u"bench@example.com");
    profile.authorizationResult = Wrapped(u"bench-refresh");
    const std::string profilePath = data + "/Profiles/7.json";
    if (BACKUPPROFILE::Save(profilePath, &profile, true) != 0) return 1;

    auto store = std::make_shared<fakedrive::FakeCloudStore>();
    store->SetQuota(1000000, 10);
    UploadClock clock;
    int result = 1;
    {
        BenchEngine engine;
        engine.m_dwUserPid = ::getpid();
        engine.m_dwFlags = eEngineFlagOnline | eEngineFlagManual;
        engine.m_strUserId = "USER1";
        engine.m_pfnDeviceId = [] { return std::string("DEV1"); };
        engine.m_dwDeviceWaitMs = 0;
        engine.m_makeDrive = [store, &clock](int32_t) -> std::unique_ptr<CGenericDrive> {
            return std::make_unique<TimedDrive>(store, clock);
        };
        const auto start = Clock::now();
        if (!engine.Init(profilePath, nullptr) || !engine.Start()) {
            std::fprintf(stderr, "the engine did not start\n");
            return 1;
        }
        ENGINESTATUS status;
        for (;;) {
            engine.GetStatus(status);
            if (status.iLastError != 0 || status.iProgress == 100) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const auto end = Clock::now();
        engine.Stop();
        engine.GetStatus(status);

        std::lock_guard<std::mutex> g(clock.lock);
        const auto& ends = clock.ends;
        std::printf("%s: files %d, media %d, uploads %zu, backed up %lld, errors %d, last error %d\n",
                    shell ? "the shell's profile" : "a profile", files, media, ends.size(),
                    static_cast<long long>(status.i64FilesBackedUp), status.iFilesErrors, status.iLastError);
        if (static_cast<int>(ends.size()) == files && status.iLastError == 0) {
            const double first = Seconds(ends[kBlock - 1] - clock.firstStart);
            const double last = Seconds(ends[files - 1] - ends[files - 1 - kBlock]);
            std::printf("  run %.3f s (%.3f s before the first upload, %.3f s after the last)\n",
                        Seconds(end - start), Seconds(clock.firstStart - start), Seconds(end - ends.back()));
            std::printf("  first %d uploads %.3f s, last %d uploads %.3f s, ratio %.2f (limit 1.50)\n", kBlock,
                        first, kBlock, last, first > 0 ? last / first : 0.0);
            result = 0;
        }
    }
    DeleteDirectoryTree(root, false);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int media = argc > 2 ? std::atoi(argv[2]) : eMediaDropbox;
    if (files < 2 * kBlock || media < eMediaDropbox || media > eMediaOneDrive) {
        std::fprintf(stderr, "usage: OnlineBackupBench [files >= %d] [media 5, 6 or 7]\n", 2 * kBlock);
        return 2;
    }
    xmlInitParser();
    int result = 0;
    for (const bool shell : {false, true}) result |= RunOnce(files, media, shell);
    return result;
}
