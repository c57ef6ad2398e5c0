// backup-host on runs and restores that fail or leave files out: its exit
// status and what it says, on real folders (a small disk for a full one).
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// Runs the test host with the given arguments; its exit status and output.
int RunHost(const std::string& args, const std::string& root, std::string& output, const std::string& env) {
    const std::string cmd = env + "QUILLMERE_FOLDER_ROOT='" + root + "' '" BACKUP_HOST_PATH "' " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    output.clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::map<std::string, std::string> Tree(const std::string& folder) {
    std::map<std::string, std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string rel = fs::relative(e.path(), folder).string();
        out[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : ReadFile(e.path().string());
    }
    return out;
}

class HostFailures : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(desktop.pid(), 0);
        WriteFile(root / "utmp", desktop.LoginRecord(::getpwuid(::geteuid())->pw_name));
        WriteFile(root / "config.json", "{}");
        env = "QUILLMERE_UTMP='" + root / "utmp" + "' ";
        config = "--config '" + root / "config.json" + "' ";
    }
    int Host(const std::string& args, std::string& out) { return RunHost(config + args, root.path(), out, env); }

    testsupport::TempDir root;
    testsupport::SessionProcess desktop;
    std::string env, config;
};

}  // namespace

TEST_F(HostFailures, ARestoreExitsNonZeroUnlessItRestoredEverything) {
    // A plain set by hand: its word, a user's own "backup.attr", a file.
    const std::string set = root / "backups/Set";
    fs::create_directories(set + "/docs");
    WriteFile(set + "/backup.attr", std::string("\0\0\0\0", 4));
    WriteFile(set + "/docs/backup.attr", "the user's notes\n");
    WriteFile(set + "/docs/a.txt", "alpha\n");
    const struct {
        const char* name;
        std::string item, target;
        int exit;
    } cases[] = {
        {"the whole set", "/Set", root / "out1", 0},
        {"an item that is not there", "/Nope", root / "out2", 1},
        {"a target inside the set", "/Set", set + "/docs/back", 1},
        // The user's file is no word: the folder restores as any other.
        {"the folder holding the user's file", "/Set/docs", root / "out3", 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string json = "{\"source\":{\"media\":3,\"location\":\"" + (root / "backups") + "\",\"item\":[\"" +
                                 c.item + "\"]},\"destination\":{\"location\":\"" + c.target + "\"}}";
        std::string out;
        EXPECT_EQ(Host("restore job" + std::to_string(n++) + " --json '" + json + "' --wait 60", out), c.exit) << out;
        EXPECT_NE(out.find("restore-status 4 "), std::string::npos) << out;
        if (c.exit == 0 && c.item == "/Set/docs") {
            EXPECT_EQ(Tree(c.target + "/docs"), (std::map<std::string, std::string>{
                                                    {"a.txt", "alpha\n"}, {"backup.attr", "the user's notes\n"}}));
        } else if (c.exit == 0) {
            EXPECT_EQ(Tree(c.target + "/Set"), (std::map<std::string, std::string>{
                                                   {"docs/", ""},
                                                   {"docs/a.txt", "alpha\n"},
                                                   {"docs/backup.attr", "the user's notes\n"}}));
        } else {
            EXPECT_NE(out.find("backup-host: the restore ended with an error\n"), std::string::npos) << out;
        }
    }
    EXPECT_FALSE(fs::exists(set + "/docs/back"));
}

// The user keeps a copy of an older compressed set among their files: a
// plain backup of them stores it as their files, and a restore gives it back
// as it was, not read as a set of its own.
TEST_F(HostFailures, ABackupHoldingACopyOfAnotherSetRestoresAsItsSource) {
    const std::string src = root / "src";
    fs::create_directories(src + "/OldBackupCopy/Old");
    fs::create_directories(root / "dest");
    WriteFile(src + "/OldBackupCopy/backup.attr", std::string("\x01\0\0\0", 4));
    // "old text\n" as a gzip stream, as the old set stored it.
    WriteFile(src + "/OldBackupCopy/Old/o.txt.gz",
              std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\xcf\x49\x51\x28\x49\xad\x28\xe1"
                          "\x02\x00\xd5\xaf\x0c\x6b\x09\x00\x00\x00",
                          29));
    WriteFile(src + "/OldBackupCopy/Old/readme.txt", "what the old set was\n");
    WriteFile(src + "/mine.txt", "mine\n");
    WriteFile(root / "p.json", "{\"id\":\"copy\",\"name\":\"C\",\"usersid\":\"S-1-22-1-" + std::to_string(::getuid()) +
                                   "\",\"source\":{\"item\":[{\"path\":\"" + src +
                                   "\"}]},\"destination\":{\"media\":3,\"local\":\"" + root / "dest" + "\"}}");
    std::string out;
    ASSERT_EQ(Host("create copy --json-file '" + root / "p.json" + "'", out), 0) << out;
    ASSERT_EQ(Host("start copy --wait 60", out), 0) << out;
    const struct {
        const char* name;
        std::string item, restored, source;
    } cases[] = {
        {"the whole set", "/copy", "copy/src", src},
        {"the copy picked alone", "/copy/src/OldBackupCopy", "OldBackupCopy", src + "/OldBackupCopy"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = root / ("out" + std::to_string(n));
        const std::string json = "{\"source\":{\"media\":3,\"location\":\"" + (root / "dest") + "\",\"item\":[\"" +
                                 c.item + "\"]},\"destination\":{\"location\":\"" + target + "\"}}";
        EXPECT_EQ(Host("restore job" + std::to_string(n++) + " --json '" + json + "' --wait 60", out), 0) << out;
        EXPECT_EQ(Tree(target + "/" + c.restored), Tree(c.source)) << out;
    }
}

TEST_F(HostFailures, ABackupToAFullDiskExitsNonZeroAndSaysHowManyFilesFailed) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
    fs::create_directories(root / "src");
    fs::create_directories(root / "dest");
    ASSERT_EQ(::mount("tmpfs", (root / "dest").c_str(), "tmpfs", 0, "size=1m"), 0);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{root / "dest"};
    for (int i = 0; i < 8; ++i) WriteFile(root / ("src/f" + std::to_string(i)), std::string(300 * 1024, 'a' + i));
    WriteFile(root / "p.json", "{\"id\":\"full\",\"name\":\"F\",\"usersid\":\"S-1-22-1-" + std::to_string(::getuid()) +
                                   "\",\"source\":{\"item\":[{\"path\":\"" + root / "src" +
                                   "\"}]},\"destination\":{\"media\":3,\"local\":\"" + root / "dest" + "\"}}");
    std::string out;
    ASSERT_EQ(Host("create full --json-file '" + root / "p.json" + "'", out), 0) << out;
    EXPECT_EQ(Host("start full --wait 60", out), 1) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("backup-host: the backup ended with ([0-9]+) files that could "
                                                     "not be stored\n")))
        << out;
    const int failed = std::stoi(m[1]);
    EXPECT_GT(failed, 0);
    // What was stored is whole, and stored plus failed is every file.
    int stored = 0;
    for (int i = 0; i < 8; ++i) {
        const std::string copy = root / ("dest/full/src/f" + std::to_string(i));
        if (!fs::exists(copy)) continue;
        ++stored;
        EXPECT_EQ(ReadFile(copy), std::string(300 * 1024, 'a' + i));
    }
    EXPECT_EQ(stored + failed, 8);
}
