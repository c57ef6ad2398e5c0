// A burst of changes in a continuous local backup: 2,000 files (by default)
// rewritten in one go while the engine watches, and the time until every
// stored copy holds the new content, beside the time a manual run of the
// same files into a fresh destination takes. Prints both, and the ratio of
// the time from the burst's last write until caught up to the manual run's,
// which should stay near 1: the changes of a burst are batched, not handed
// on one at a time.
//
// Usage: ContinuousBurstBench [files, default 2000] [compressed: 0 or 1, default 0]
#include <libxml/parser.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/Configuration.h"
#include "core/GlobalSettings.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "drives/LocalDrive.h"
#include "engines/local/BackupLocal.h"
#include "platform/NamedMutex.h"
#include "records/BackupProfile.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class QuietServer : public IBackupServer {
public:
    void RefreshUploadThrottleParams() override {}
    void StoreOptimalUploadSpeed(int) override {}
    int ThrottleTarget() const override { return 0; }
    int SendBackupStatus(int, std::string_view, std::u16string_view) override { return 3; }
    int SendRestoreStatus(int, std::string_view, std::u16string_view) override { return 3; }
};

void Write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Content(int i, int generation) {
    return "file " + std::to_string(i) + " generation " + std::to_string(generation) + "\n" +
           std::string(200 + i % 700, static_cast<char>('a' + generation));
}

struct Bench {
    std::string root, data, src;
    QuietServer server;
    BACKUPPROFILE profile;

    std::unique_ptr<CBackupLocal> Engine(const std::string& id, const std::string& dest, uint32_t flags,
                                         bool compressed) {
        profile = BACKUPPROFILE{};
        profile.uniqueId = id;
        profile.name = id;
        profile.media = 3;
        profile.localPath = dest;
        profile.sourceItems = {src};
        profile.itemIds = {{src, 1}};
        profile.syncMode = true;
        profile.compressed = compressed;
        const std::string path = data + "/Profiles/" + id + ".json";
        if (BACKUPPROFILE::Save(path, &profile, true) != 0) return nullptr;
        auto engine = std::make_unique<CBackupLocal>();
        engine->m_pServer = &server;
        engine->m_dwUserPid = ::getpid();
        engine->m_dwFlags = flags;
        if (!engine->Init(path, nullptr)) return nullptr;
        return engine;
    }
};

ENGINESTATUS StatusOf(CBackupLocal& engine) {
    ENGINESTATUS s;
    engine.GetStatus(s);
    return s;
}

// The stored copy of file i as the drive reads it back.
bool Stored(CLocalDrive& drive, const std::string& scratch, const std::string& rel, const std::string& want) {
    ::unlink(scratch.c_str());
    return drive.GetFile(rel, scratch) && Read(scratch) == want;
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const bool compressed = argc > 2 && std::atoi(argv[2]) != 0;
    xmlInitParser();
    char pattern[] = "/tmp/burst-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    Bench b;
    b.root = pattern;
    b.data = b.root + "/data";
    b.src = b.root + "/src";
    setenv("QUILLMERE_FOLDER_ROOT", b.root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (b.root + "/config").c_str(), 1);
    fs::create_directories(b.root + "/locks");
    platform::SetNamedMutexFoldersForTesting(b.root + "/locks", b.root + "/locks");
    ResetConfigurationForTesting();
    g_strInternalStorageLocation = b.data;
    g_nShellProfileId = -1;
    fs::create_directories(b.data + "/Profiles");
    for (int i = 0; i < files; ++i) {
        const std::string folder = b.src + "/d" + std::to_string(i / 200);
        fs::create_directories(folder);
        Write(folder + "/f" + std::to_string(i) + ".txt", Content(i, 0));
    }

    // The continuous run: its first walk, then the burst.
    fs::create_directories(b.root + "/dest1");
    auto watching = b.Engine("Burst", b.root + "/dest1", eEngineFlagLocal | eEngineFlagContinuous, compressed);
    if (!watching || !watching->Start()) return 1;
    while (StatusOf(*watching).eSpecialAction != eSpecialActionContinuous) {
        if (StatusOf(*watching).iLastError != 0) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    CLocalDrive reader;
    reader.SetRoot(b.root + "/dest1/Burst");
    reader.SetCompress(compressed);
    // Read back only to compare: nothing of it need reach the disk.
    reader.SetFlushEachFile(false);
    const std::string scratch = b.root + "/scratch";
    const auto burst = Clock::now();
    for (int i = 0; i < files; ++i)
        Write(b.src + "/d" + std::to_string(i / 200) + "/f" + std::to_string(i) + ".txt", Content(i, 1));
    const double written = Seconds(Clock::now() - burst);
    // Caught up: every stored copy holds the new content (looked at from
    // the first one that did not, so each file is read about once).
    int next = 0;
    const auto limit = burst + std::chrono::minutes(10);
    while (next < files && Clock::now() < limit) {
        const std::string rel = "/src/d" + std::to_string(next / 200) + "/f" + std::to_string(next) + ".txt" +
                                (compressed ? ".gz" : "");
        if (Stored(reader, scratch, rel, Content(next, 1))) ++next;
        else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double caughtUp = Seconds(Clock::now() - burst);
    const double afterLast = caughtUp - written;
    watching->Stop();
    watching.reset();
    if (next < files) {
        std::printf("the burst was not caught up within 10 minutes: %d of %d files stored\n", next, files);
        return 1;
    }

    // A manual run of the same files into a fresh destination.
    fs::create_directories(b.root + "/dest2");
    auto manual = b.Engine("Manual", b.root + "/dest2", eEngineFlagLocal | eEngineFlagManual, compressed);
    if (!manual) return 1;
    const auto start = Clock::now();
    if (!manual->Start()) return 1;
    for (ENGINESTATUS s = StatusOf(*manual); s.iProgress != 100 && s.iLastError == 0; s = StatusOf(*manual))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double manualRun = Seconds(Clock::now() - start);
    manual->Stop();
    manual.reset();

    std::printf("%d files%s: burst written in %.2f s, caught up %.2f s after its start (%.2f s after its last "
                "write); manual run of the same files %.2f s; ratio (after the last write / manual) %.2f\n",
                files, compressed ? " (compressed)" : "", written, caughtUp, afterLast, manualRun,
                afterLast / manualRun);
    std::error_code error;
    fs::remove_all(b.root, error);
    return 0;
}
