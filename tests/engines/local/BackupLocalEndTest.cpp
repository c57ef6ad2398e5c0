// How a local backup run ends: what the host reads on Ended, what the run
// log says of files that could not be stored, a destination that goes away
// during the run, and the profile's status saved while another process
// changes the profile.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "support/ChildProcess.h"
#include "LocalEngineTestSupport.h"

namespace fs = std::filesystem;
using localtest::LocalEngineTest;
using testsupport::ReadFile;

namespace {

// A small file system mounted over a folder for the test's length.
class SmallDisk {
public:
    SmallDisk(const std::string& folder, const char* size) : m_folder(folder) {
        const std::string options = std::string("size=") + size;
        m_mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (m_mounted) ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool Mounted() const { return m_mounted; }

private:
    std::string m_folder;
    bool m_mounted = false;
};

// The number in <name>...</name> of a run log; -1 when absent.
long Element(const std::string& log, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(log, m, std::regex("<" + name + ">(-?[0-9]+)</" + name + ">"))) return -1;
    return std::stol(m[1]);
}

}  // namespace

TEST_F(LocalEngineTest, TheHostReadsThisRunsStatusWhenEndedArrives) {
    Put("a.txt", "alpha");
    Put("sub/b.txt", "beta");
    double seenLastBackup = -1;
    double seenLastCompleted = -1;
    int afterEnded = 0;
    bool ended = false;
    server.onNotice = [&](int type) {
        if (ended) ++afterEnded;
        if (type != 4) return;
        ended = true;
        BACKUPPROFILE stored;
        if (BACKUPPROFILE::Load(ProfilePath(), &stored, true) != 0) return;
        seenLastBackup = stored.lastBackup;
        seenLastCompleted = stored.lastCompleted;
    };
    const ENGINESTATUS status = Run();
    EXPECT_EQ(status.iLastError, 0);
    ASSERT_TRUE(ended);
    EXPECT_GT(seenLastBackup, 0) << "the first run's end was not saved when Ended went out";
    EXPECT_GT(seenLastCompleted, 0);
    EXPECT_EQ(afterEnded, 0) << "nothing follows Ended";
    EXPECT_EQ(server.Types().back(), 4);
}

TEST_F(LocalEngineTest, FilesThatDoNotFitAreCountedInTheRunLogAndEnded) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
    SmallDisk disk(Dest(), "1m");
    ASSERT_TRUE(disk.Mounted());
    for (int i = 0; i < 8; ++i) Put("big" + std::to_string(i) + ".bin", std::string(300 * 1024, static_cast<char>('a' + i)));
    expectError = true;
    std::string log;
    const ENGINESTATUS status = Run(&log);
    ASSERT_GT(status.iFilesErrors, 0) << "eight files of 300 KiB on a disk of 1 MiB";
    const auto notices = server.Notices();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().type, 4);
    EXPECT_NE(notices.back().json.find("\"iFilesErrors\":" + std::to_string(status.iFilesErrors)), std::string::npos)
        << notices.back().json;
    EXPECT_NE(Element(log, "Status"), 1) << log;
    EXPECT_EQ(Element(log, "OtherErrors"), status.iFilesErrors) << log;
    // What fitted is stored whole.
    int stored = 0;
    for (int i = 0; i < 8; ++i) {
        const std::string copy = Backup() + "/src/big" + std::to_string(i) + ".bin";
        if (!fs::exists(copy)) continue;
        ++stored;
        EXPECT_EQ(ReadFile(copy), std::string(300 * 1024, static_cast<char>('a' + i)));
    }
    EXPECT_EQ(stored + status.iFilesErrors, 8);
}

// Idle processing threads wait, without looking every few milliseconds,
// until the walk has queued a first batch or has ended: a small run is
// copied after its walk, so it tells its progress before 100 however long
// its walk takes. The walk is held here where it reports a missing source,
// after it has queued the files of the source that is there.
TEST_F(LocalEngineTest, ASmallRunIsCopiedAfterItsWalkAndTellsItsProgress) {
    for (int i = 0; i < 20; ++i) Put("a/f" + std::to_string(i) + ".txt", std::string(5000, 'a'));
    profile.sourceItems = {Src() + "/a", root / "gone"};
    profile.itemIds = {{Src() + "/a", 1}, {root / "gone", 2}};
    server.answers[6] = 4;  // skip it
    auto engine = MakeEngine();
    bool allIdle = false;
    int64_t storedDuringWalk = -1;
    server.onNotice = [&](int type) {
        if (type != 6) return;
        allIdle = testsupport::WaitFor([&] {
            return engine->m_workGate.BlockedWaiters() == static_cast<size_t>(engine->m_nThreadCount);
        });
        ENGINESTATUS now;
        engine->GetStatus(now);
        storedDuringWalk = now.i64FilesBackedUp;
    };
    ASSERT_TRUE(engine->Start());
    ENGINESTATUS status;
    ASSERT_TRUE(testsupport::WaitFor([&] {
        engine->GetStatus(status);
        return status.iLastError != 0 || status.iProgress == 100;
    }));
    engine->Stop();
    engine->GetStatus(status);
    EXPECT_EQ(status.iLastError, 0);
    EXPECT_EQ(status.i64FilesBackedUp, 20);
    EXPECT_TRUE(allIdle) << "threads looked for work while the walk was held";
    EXPECT_EQ(storedDuringWalk, 0);
    int told = 0;
    for (const localtest::Notice& n : server.Notices())
        if (n.type == 3 && n.json.find("\"iProgress\":100") == std::string::npos) ++told;
    EXPECT_GE(told, 1) << "no progress before 100";
}

TEST_F(LocalEngineTest, ADestinationThatGoesAwayDuringTheRunIsNotMadeAgain) {
    for (int i = 0; i < 200; ++i) Put("f" + std::to_string(i) + ".txt", std::string(20000, 'x'));
    std::atomic<bool> removed{false};
    server.onNotice = [&](int type) {
        if (type != 3 || removed.exchange(true)) return;
        // Copies under way may still add to it while it goes.
        std::error_code error;
        for (int i = 0; i < 20 && fs::exists(Dest()); ++i) fs::remove_all(Dest(), error);
    };
    // The run goes to its end, closing flush included, before it is stopped:
    // the flush of a destination that is gone fails, and the run's error
    // still names the destination.
    std::atomic<int> flushes{0};
    prepareEngine = [&](CBackupLocal& engine) {
        engine.m_flushFileSystem = [&](const std::string&) {
            ++flushes;
            return false;
        };
    };
    auto engine = MakeEngine();
    ASSERT_TRUE(engine->Start());
    ENGINESTATUS status;
    EXPECT_TRUE(testsupport::WaitFor([&] {
        engine->GetStatus(status);
        return status.iProgress == 100;
    }));
    engine->Stop();
    engine->GetStatus(status);
    ASSERT_TRUE(removed);
    EXPECT_EQ(flushes.load(), 1);
    EXPECT_FALSE(fs::exists(Dest())) << "the destination was made again with its parents";
    EXPECT_EQ(status.iLastError, eEngineErrorInit);
    const auto types = server.Types();
    EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end()) << "no DestinationMissing";
    EXPECT_EQ(types.back(), 4);
    EXPECT_NE(server.Notices().back().json.find("\"iLastError\":100"), std::string::npos);
}

// The destination's disk goes away mid-run and leaves its empty mount
// point: the rest of the run is not made there, on another disk, but the
// run fails with the destination missing.
TEST_F(LocalEngineTest, ADestinationUnmountedDuringTheRunIsNotMadeAgainOnTheDiskBelow) {
    for (int i = 0; i < 200; ++i) Put("f" + std::to_string(i) + ".txt", std::string(20000, 'x'));
    const std::string disk = Dest() + ".disk";
    std::atomic<bool> unmounted{false};
    server.onNotice = [&](int type) {
        if (type != 3 || unmounted.exchange(true)) return;
        // The disk's tree leaves the mount point, which stays, empty.
        ASSERT_EQ(::rename(Dest().c_str(), disk.c_str()), 0);
        ASSERT_EQ(::mkdir(Dest().c_str(), 0755), 0);
    };
    prepareEngine = [&](CBackupLocal& engine) { engine.m_flushFileSystem = [](const std::string&) { return true; }; };
    auto engine = MakeEngine();
    ASSERT_TRUE(engine->Start());
    ENGINESTATUS status;
    EXPECT_TRUE(testsupport::WaitFor([&] {
        engine->GetStatus(status);
        return status.iProgress == 100;
    }));
    engine->Stop();
    engine->GetStatus(status);
    ASSERT_TRUE(unmounted);
    EXPECT_TRUE(fs::is_empty(Dest())) << "the backup went on under the empty mount point";
    EXPECT_EQ(status.iLastError, eEngineErrorInit);
    const auto types = server.Types();
    EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end()) << "no DestinationMissing";
    EXPECT_EQ(types.back(), 4);
}

// A run whose closing flush fails, with nothing else wrong, ends in the
// flush's error: its copies are not known to be on the disk.
TEST_F(LocalEngineTest, AFailedClosingFlushIsTheRunsError) {
    for (int i = 0; i < 3; ++i) Put("f" + std::to_string(i) + ".txt", "bytes " + std::to_string(i));
    prepareEngine = [](CBackupLocal& engine) { engine.m_flushFileSystem = [](const std::string&) { return false; }; };
    expectError = true;
    const ENGINESTATUS status = Run();
    EXPECT_EQ(status.iLastError, eEngineErrorFlush);
    EXPECT_EQ(server.Types().back(), 4);
    EXPECT_NE(server.Notices().back().json.find("\"iLastError\":105"), std::string::npos);
}

// The end of a run saves its results in the profile while the host changes
// the profile's configuration from another process. The change lands while
// the run log is written (its clock is the injected pause): neither the run's
// results nor the change may be lost.
TEST_F(LocalEngineTest, AChangeFromAnotherProcessAtARunsEndKeepsBothTheChangeAndTheResults) {
    if (::geteuid() != 0) GTEST_SKIP() << "the processes share the system's lock folder as root";
    profile.lastSize = -1;
    profile.lastFilesCount = -1;
    ASSERT_EQ(BACKUPPROFILE::Save(ProfilePath(), &profile, true), 0);
    testsupport::Signal window, changed;
    const pid_t host = testsupport::RunInChild([&] {
        if (window.Receive() != '!') return 4;
        BACKUPPROFILE change = profile;
        change.name = "Changed by the host";
        const int result = BACKUPPROFILE::SaveConfiguration("P1", &change);
        changed.Send();
        return result;
    });
    CBackupEngine engine;
    engine.m_strProfilePath = ProfilePath();
    engine.m_pBackupProfile = std::make_unique<BACKUPPROFILE>(profile);
    std::atomic<bool> paused{false};
    engine.m_pBackupLog = std::make_unique<CBackupLog>([&] {
        if (!paused.exchange(true)) {
            window.Send();
            changed.Receive();
        }
        return 45000.0;
    });
    engine.m_pBackupLog->m_pProfile = engine.m_pBackupProfile.get();
    engine.m_bScanDone = true;
    {
        CCritSecLock lock(engine.m_status.Lock());
        engine.m_status.Fields().i64TotalSize = 12345;
        engine.m_status.Fields().i64FilesInspected = 7;
    }
    // A failed run: its end writes a run-log entry, which reads the clock.
    engine.SetRunError(eEngineErrorInit);
    EXPECT_TRUE(engine.UninitBackupProfile());
    EXPECT_TRUE(paused);
    EXPECT_EQ(testsupport::WaitForChild(host), 0);
    BACKUPPROFILE loaded;
    ASSERT_EQ(BACKUPPROFILE::Load(ProfilePath(), &loaded, true), 0);
    EXPECT_EQ(loaded.name, "Changed by the host") << "the run's save undid the host's change";
    EXPECT_EQ(loaded.lastSize, 12345) << "the host's change lost the run's results";
    EXPECT_EQ(loaded.lastFilesCount, 7);
}

namespace {

// While set, the fsync calls of the test program on files below this
// folder (links resolved) are counted. Each test runs in a process of its own.
std::string g_fsyncFolder;
std::atomic<bool> g_countFsyncs{false};
std::atomic<int> g_fsyncsInFolder{0};

}  // namespace

// Every fsync of the test program passes through here.
extern "C" int fsync(int fd) {
    using Real = int (*)(int);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
    if (g_countFsyncs.load()) {
        char link[PATH_MAX];
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(self.c_str(), link, sizeof link - 1);
        if (n > 0 && std::string_view(link, static_cast<size_t>(n)).substr(0, g_fsyncFolder.size()) == g_fsyncFolder)
            ++g_fsyncsInFolder;
    }
    return real(fd);
}

namespace {

struct FlushMode {
    const char* name;
    bool encrypted, syncMode;
};

class ClosingFlush : public LocalEngineTest, public ::testing::WithParamInterface<FlushMode> {
protected:
    void SetUp() override {
        LocalEngineTest::SetUp();
        char real[PATH_MAX];
        ASSERT_NE(::realpath(Dest().c_str(), real), nullptr);
        g_fsyncFolder = std::string(real) + "/";
        prepareEngine = [this](CBackupLocal& engine) {
            engine.m_flushFileSystem = [this](const std::string& folder) {
                std::lock_guard<std::mutex> guard(lock);
                flushed.push_back(folder);
                // Said before the run is done, never after.
                for (const localtest::Notice& notice : server.Notices())
                    if (notice.type == 3 && notice.json.find("\"iProgress\":100") != std::string::npos)
                        flushedAfterDone = true;
                return CLocalDrive::FlushFileSystem(folder);
            };
        };
    }
    // The flushes of one whole run.
    size_t Flushes() {
        std::lock_guard<std::mutex> guard(lock);
        return flushed.size();
    }
    // The run's flushes of the file system; fsyncs: its flushes of single
    // files in the backup.
    size_t RunAndCountFlushes(int* fsyncs = nullptr) {
        {
            std::lock_guard<std::mutex> guard(lock);
            flushed.clear();
        }
        g_fsyncsInFolder = 0;
        g_countFsyncs = true;
        const ENGINESTATUS status = Run();
        g_countFsyncs = false;
        if (fsyncs) *fsyncs = g_fsyncsInFolder.load();
        EXPECT_EQ(status.iLastError, 0);
        EXPECT_EQ(status.iProgress, 100);
        return Flushes();
    }

    std::mutex lock;
    std::vector<std::string> flushed;
    bool flushedAfterDone = false;
};

}  // namespace

// The run flushes the backup's file system once, before it says it is
// done, when it changed the backup; a run that changed nothing leaves the
// file system, and what other programs have written to it, alone.
TEST_P(ClosingFlush, OnlyARunThatChangedTheBackupFlushesIt) {
    const FlushMode mode = GetParam();
    if (mode.encrypted) UseEncryption();
    profile.syncMode = mode.syncMode;
    Put("a.txt", "alpha");
    Put("sub/b.txt", "beta");
    Put("sub/deeper/c.txt", "gamma");

    EXPECT_EQ(RunAndCountFlushes(), 1u) << "the first run";
    EXPECT_EQ(RunAndCountFlushes(), 0u) << "an unchanged run";
    EXPECT_EQ(RunAndCountFlushes(), 0u) << "an unchanged run";

    // Each change to the backup is flushed by the run that makes it, the
    // folders' name records with the copies: none of them one by one.
    Put("sub/b.txt", "beta, changed", 1700000100);
    EXPECT_EQ(RunAndCountFlushes(), 1u) << "a changed file";
    Put("new/inner/d.txt", "delta");
    ASSERT_TRUE(CreateDirectoryTree(Src() + "/new/hollow", false));
    int fsyncs = -1;
    EXPECT_EQ(RunAndCountFlushes(&fsyncs), 1u) << "new folders";
    EXPECT_EQ(fsyncs, 0) << "files flushed one by one";
    if (mode.syncMode) {
        ASSERT_EQ(::unlink((Src() + "/a.txt").c_str()), 0);
        EXPECT_EQ(RunAndCountFlushes(), 1u) << "a removal";
    }
    EXPECT_EQ(RunAndCountFlushes(), 0u) << "unchanged again";
    EXPECT_FALSE(flushedAfterDone);
    std::lock_guard<std::mutex> guard(lock);
    for (const std::string& folder : flushed) EXPECT_EQ(folder, Backup());
}

INSTANTIATE_TEST_SUITE_P(Modes, ClosingFlush,
                         ::testing::Values(FlushMode{"plain", false, false}, FlushMode{"encrypted", true, false},
                                           FlushMode{"plainSync", false, true},
                                           FlushMode{"encryptedSync", true, true}),
                         [](const ::testing::TestParamInfo<FlushMode>& info) { return std::string(info.param.name); });
