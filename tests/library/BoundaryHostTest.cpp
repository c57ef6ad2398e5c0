#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/TempDir.h"

namespace {

// Runs the test host with the given arguments; returns its exit status and output.
int RunHost(const std::string& args, const std::string& root, std::string& output) {
    const std::string cmd = "QUILLMERE_FOLDER_ROOT='" + root + "' '" BACKUP_HOST_PATH "' " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(BackupHost, InitializesPrintsCallbacksAndUninitializes) {
    testsupport::TempDir root;
    testsupport::WriteFile(root / "config.json", "{\"UserName\":\"caf\xC3\xA9\"}");
    std::string out;
    EXPECT_EQ(RunHost("--config '" + root / "config.json" + "'", root.path(), out), 0);
    EXPECT_EQ(out,
              "log 1: HIDDEN WINDOW INITIALIZED\n"
              "log 3: Ferrowick: initialized.\n"
              "log 1: HIDDEN WINDOW DESTROYED\n"
              "log 3: Ferrowick: uninitialized.\n");
}

TEST(BackupHost, ReportsBadConfigurationAndUsage) {
    testsupport::TempDir root;
    testsupport::WriteFile(root / "config.json", "[not an object]");
    std::string out;
    EXPECT_EQ(RunHost("--config '" + root / "config.json" + "'", root.path(), out), 1);
    EXPECT_NE(out.find("Initialize: 8\n"), std::string::npos);
    std::string usage;
    EXPECT_EQ(RunHost("", root.path(), usage), 2);
    std::string help;
    EXPECT_EQ(RunHost("--help", root.path(), help), 0);
    EXPECT_NE(help.find("usage: backup-host --config FILE"), std::string::npos);
}
