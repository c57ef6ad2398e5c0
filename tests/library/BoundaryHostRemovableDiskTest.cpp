// backup-host backing up to and restoring from a removable disk's file
// system (FAT through FUSE): names that differ only by case, a run killed
// mid-copy before the disk is mounted again, and runs that find nothing
// changed.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <ctime>
#include <map>
#include <vector>
#include <regex>
#include <string>
#include <thread>

#include "support/ChildProcess.h"
#include "support/RemovableDisk.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

std::map<std::string, std::string> Tree(const std::string& folder) {
    std::map<std::string, std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string rel = fs::relative(e.path(), folder).string();
        out[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : ReadFile(e.path().string());
    }
    return out;
}

// The number a status JSON in the output's last line of that kind gives.
long long LastNumber(const std::string& out, const std::string& kind, const std::string& key) {
    const size_t line = out.rfind(kind);
    if (line == std::string::npos) return -1;
    std::smatch m;
    const std::string rest = out.substr(line, out.find('\n', line) - line);
    if (!std::regex_search(rest, m, std::regex("\"" + key + "\":([0-9]+)"))) return -1;
    return std::stoll(m[1]);
}

class HostRemovableDisk : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = disk.Mount(DiskKind());
        if (!why.empty())
            GTEST_SKIP() << "no " << testsupport::RemovableDisk::Name(DiskKind()) << " file system here: " << why;
        ASSERT_GT(desktop.pid(), 0);
        WriteFile(root / "utmp", desktop.LoginRecord(::getpwuid(::geteuid())->pw_name));
        WriteFile(root / "config.json", "{}");
        env = "QUILLMERE_UTMP='" + root / "utmp" + "' ";
        config = "--config '" + root / "config.json" + "' ";
        fs::create_directories(root / "src");
        // Profiles' running marks are machine-wide: each run of the test has
        // its own id, so cases running side by side never meet.
        id = "fat" + std::to_string(::getpid());
        WriteFile(root / "p.json", "{\"id\":\"" + id + "\",\"name\":\"F\",\"usersid\":\"S-1-22-1-" +
                                       std::to_string(::getuid()) + "\",\"source\":{\"item\":[{\"path\":\"" +
                                       root / "src" + "\"}]},\"destination\":{\"media\":3,\"local\":\"" +
                                       disk.Path() + "\"}}");
        std::string out;
        ASSERT_EQ(Host("create " + id + " --json-file '" + root / "p.json" + "'", out), 0) << out;
    }
    void TearDown() override { EXPECT_TRUE(disk.Unmount()); }
    virtual testsupport::RemovableDisk::Kind DiskKind() const { return testsupport::RemovableDisk::Kind::Fat; }

    std::string Command(const std::string& args) const {
        return env + "QUILLMERE_FOLDER_ROOT='" + root.path() + "' '" BACKUP_HOST_PATH "' " + config + args + " 2>&1";
    }
    int Host(const std::string& args, std::string& out) {
        FILE* p = popen(Command(args).c_str(), "r");
        if (!p) return -1;
        char buf[4096];
        size_t n;
        out.clear();
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        const int status = pclose(p);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Restores the backup into a fresh folder: the host's exit status.
    int Restore(const std::string& target, std::string& out) {
        const std::string json = "{\"source\":{\"media\":3,\"location\":\"" + disk.Path() +
                                 "\",\"item\":[\"/" + id + "\"]},\"destination\":{\"location\":\"" + target + "\"}}";
        return Host("restore job" + std::to_string(++restores) + " --json '" + json + "' --wait 60", out);
    }

    testsupport::RemovableDisk disk;
    testsupport::TempDir root;
    testsupport::SessionProcess desktop;
    std::string env, config, id;
    int restores = 0;
};

}  // namespace

TEST_F(HostRemovableDisk, NamesThatDifferByCaseAreCountedAndUnchangedRunsCopyNothing) {
    WriteFile(root / "src/A.txt", "upper case\n");
    WriteFile(root / "src/a.txt", "lower case, longer\n");
    WriteFile(root / "src/b.txt", "another\n");
    std::string out;
    EXPECT_EQ(Host("start " + id + " --wait 60", out), 1) << out;
    EXPECT_NE(out.find("backup-host: the backup ended with 1 files that could not be stored"), std::string::npos)
        << out;
    EXPECT_EQ(Restore(root / "out", out), 0) << out;
    EXPECT_EQ(Tree(root / ("out/" + id)), (std::map<std::string, std::string>{
                                          {"src/", ""}, {"src/A.txt", "upper case\n"}, {"src/b.txt", "another\n"}}));

    EXPECT_EQ(Host("start " + id + " --wait 60", out), 1) << out;
    EXPECT_EQ(LastNumber(out, "backup-status 4 ", "i64FilesBackedUp"), 0) << out;
    EXPECT_EQ(LastNumber(out, "backup-status 4 ", "iFilesErrors"), 1) << out;
}

TEST_F(HostRemovableDisk, ARunKilledMidCopyLeavesNothingAfterTheDiskIsMountedAgain) {
    WriteFile(root / "src/keep.txt", "kept\n");
    // Large enough that the copy is still running when the run is killed.
    WriteFile(root / "src/big.bin", std::string(24 << 20, 'b'));
    const pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        ::execl("/bin/sh", "sh", "-c", ("exec env " + Command("start " + id + " --wait 120") + " >/dev/null").c_str(), nullptr);
        ::_exit(127);
    }
    // Killed once the copy of big.bin has a temporary file on the disk.
    const std::string stored = disk.Path() + "/" + id + "/src";
    bool copying = false;
    for (int i = 0; i < 3000 && !copying; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::error_code error;
        if (fs::exists(stored, error))
            for (const auto& e : fs::directory_iterator(stored, error))
                if (e.path().filename().string().find(".big.bin.") != std::string::npos && e.file_size(error) > 0)
                    copying = true;
    }
    ::kill(host, SIGKILL);
    int status = 0;
    ::waitpid(host, &status, 0);
    ASSERT_TRUE(copying) << "the copy was never seen under way";
    ASSERT_TRUE(disk.Remount());
    for (const auto& e : fs::directory_iterator(stored)) {
        // Changed before the next run starts, as a killed run's file is.
        struct stat st {};
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        for (int i = 0; i < 500 && ::time(nullptr) <= st.st_ctim.tv_sec; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::string out;
    EXPECT_EQ(Host("start " + id + " --wait 120", out), 0) << out;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(stored)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"big.bin", "keep.txt"}));
    EXPECT_EQ(Restore(root / "out", out), 0) << out;
    const auto restored = Tree(root / ("out/" + id));
    EXPECT_EQ(restored.size(), 3u);
    EXPECT_EQ(restored.count("src/keep.txt"), 1u);
    EXPECT_EQ(restored.count("src/big.bin"), 1u);
}

namespace {

class HostRemovableDiskModes : public HostRemovableDisk,
                               public ::testing::WithParamInterface<testsupport::RemovableDisk::Kind> {
protected:
    testsupport::RemovableDisk::Kind DiskKind() const override { return GetParam(); }
};

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

}  // namespace

// FAT and exFAT keep no permission bits: the modes their drivers answer are
// made up. A file restored from such a disk is its owner's alone, never
// open to other accounts or made executable by what the disk said.
TEST_P(HostRemovableDiskModes, FilesRestoredFromADiskWithoutModesAreTheOwnersAlone) {
    fs::create_directories(root / "src/.ssh");
    WriteFile(root / "src/.ssh/id_ed25519", "private key\n");
    WriteFile(root / "src/tax.pdf", "tax return\n");
    ASSERT_EQ(::chmod((root / "src/.ssh/id_ed25519").c_str(), 0600), 0);
    ASSERT_EQ(::chmod((root / "src/tax.pdf").c_str(), 0600), 0);
    ASSERT_EQ(::chmod((root / "src/.ssh").c_str(), 0700), 0);
    std::string out;
    ASSERT_EQ(Host("start " + id + " --wait 60", out), 0) << out;
    ASSERT_EQ(Restore(root / "out", out), 0) << out;
    const std::string restored = root / ("out/" + id + "/src");
    EXPECT_EQ(ReadFile(restored + "/tax.pdf"), "tax return\n");
    for (const char* file : {"/.ssh/id_ed25519", "/tax.pdf"}) EXPECT_EQ(ModeOf(restored + file), 0600u) << file;
    // A folder is made as any new one is: no more than the umask lets.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(ModeOf(restored + "/.ssh") & mask, 0u);
}

INSTANTIATE_TEST_SUITE_P(Disks, HostRemovableDiskModes,
                         ::testing::Values(testsupport::RemovableDisk::Kind::Fat,
                                           testsupport::RemovableDisk::Kind::ExFat),
                         [](const ::testing::TestParamInfo<testsupport::RemovableDisk::Kind>& info) {
                             return info.param == testsupport::RemovableDisk::Kind::Fat ? "Fat" : "ExFat";
                         });
