// How a local backup run ends: what the host reads on Ended, what the run
// log says of files that could not be stored, a destination that goes away
// during the run, and the profile's status saved while another process
// changes the profile.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>
#include <string>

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

TEST_F(LocalEngineTest, ADestinationThatGoesAwayDuringTheRunIsNotMadeAgain) {
    for (int i = 0; i < 200; ++i) Put("f" + std::to_string(i) + ".txt", std::string(20000, 'x'));
    std::atomic<bool> removed{false};
    server.onNotice = [&](int type) {
        if (type != 3 || removed.exchange(true)) return;
        // Copies under way may still add to it while it goes.
        std::error_code error;
        for (int i = 0; i < 20 && fs::exists(Dest()); ++i) fs::remove_all(Dest(), error);
    };
    expectError = true;
    const ENGINESTATUS status = Run();
    ASSERT_TRUE(removed);
    EXPECT_FALSE(fs::exists(Dest())) << "the destination was made again with its parents";
    EXPECT_EQ(status.iLastError, eEngineErrorInit);
    const auto types = server.Types();
    EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end()) << "no DestinationMissing";
    EXPECT_EQ(types.back(), 4);
    EXPECT_NE(server.Notices().back().json.find("\"iLastError\":100"), std::string::npos);
}

// A run's status saves (here the completed mark of each top-level item)
// read the stored profile and write it back; the host changes the
// configuration from another process meanwhile. Neither may undo the other.
TEST_F(LocalEngineTest, StatusSavesAndConfigurationChangesOfTwoProcessesKeepEachOther) {
    if (::geteuid() != 0) GTEST_SKIP() << "the processes share the system's lock folder as root";
    constexpr int kSaves = 400;
    profile.sourceItems.clear();
    profile.itemIds.clear();
    for (int i = 0; i < kSaves; ++i) profile.sourceItems.push_back("/item" + std::to_string(i));
    ASSERT_EQ(BACKUPPROFILE::Save(ProfilePath(), &profile, true), 0);
    const std::string lastChange = root / "last-change";
    testsupport::Signal go;
    testsupport::Signal engineDone;
    const pid_t runner = testsupport::RunInChild([&] {
        go.Receive();
        CBackupEngine engine;
        engine.m_strProfilePath = ProfilePath();
        int newest = -1;
        int result = 0;
        for (int i = 0; i < kSaves; ++i) {
            engine.CompleteTopLevelItem("/item" + std::to_string(i));
            BACKUPPROFILE seen;
            if (BACKUPPROFILE::Load(ProfilePath(), &seen, true) != 0) result = 2;
            const int change = seen.name.rfind("Host", 0) == 0 ? std::stoi(seen.name.substr(4)) : -1;
            if (change < newest) result = 1;  // a change of the configuration was undone
            newest = std::max(newest, change);
        }
        engineDone.Send();
        return result;
    });
    const pid_t host = testsupport::RunInChild([&] {
        go.Receive();
        // Changes go on for as long as the run saves.
        std::atomic<bool> stop{false};
        std::thread watch([&] {
            engineDone.Receive();
            stop = true;
        });
        int i = 0;
        for (; !stop || i < 10; ++i) {
            BACKUPPROFILE changed = profile;
            changed.name = "Host" + std::to_string(i);
            changed.completedItems.clear();  // a fresh record's status never lands
            if (BACKUPPROFILE::SaveConfiguration("P1", &changed) != 0) {
                watch.join();
                return 3;
            }
        }
        watch.join();
        testsupport::WriteFile(lastChange, "Host" + std::to_string(i - 1));
        return 0;
    });
    go.Send();
    go.Send();
    EXPECT_EQ(testsupport::WaitForChild(runner), 0);
    EXPECT_EQ(testsupport::WaitForChild(host), 0);
    BACKUPPROFILE loaded;
    ASSERT_EQ(BACKUPPROFILE::Load(ProfilePath(), &loaded, true), 0);
    EXPECT_EQ(loaded.completedItems.size(), static_cast<size_t>(kSaves)) << "a status save was lost";
    EXPECT_EQ(loaded.name, ReadFile(lastChange)) << "the last change of the configuration was undone";
}
