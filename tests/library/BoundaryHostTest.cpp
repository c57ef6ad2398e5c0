#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <memory>
#include <regex>
#include <vector>
#include <string>

#include "fakecloud/FakeDropbox.h"
#include "fakecloud/FakeRelay.h"
#include "fakecloud/FakeServer.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

// Runs the test host with the given arguments; returns its exit status and output.
int RunHost(const std::string& args, const std::string& root, std::string& output, const std::string& env = "") {
    const std::string cmd = env + "QUILLMERE_FOLDER_ROOT='" + root + "' '" BACKUP_HOST_PATH "' " + args + " 2>&1";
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
    // The first device update counts this machine's disks before the
    // library says it is initialized; any other program that mounts or
    // unmounts meanwhile brings one more, at any time.
    out = std::regex_replace(out, std::regex("(Device count: |Modification count is )[0-9]+"), "$1N");
    const std::string update =
        "log 3: Device count: N\n"
        "log 3: [CDeviceNotificationMgr::UpdateDeviceNotificationsMap] Modification count is N.\n";
    const size_t first = out.find(update);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_LT(first, out.find("log 3: Ferrowick: initialized.\n")) << out;
    std::string rest = out;
    for (size_t at = rest.find(update); at != std::string::npos; at = rest.find(update)) rest.erase(at, update.size());
    EXPECT_EQ(rest,
              "log 1: HIDDEN WINDOW INITIALIZED\n"
              "log 3: Ferrowick: initialized.\n"
              "log 1: HIDDEN WINDOW DESTROYED\n"
              "log 3: Ferrowick: uninitialized.\n")
        << out;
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
    EXPECT_NE(help.find("usage: backup-host --config FILE [COMMAND [ARGUMENTS]]"), std::string::npos);
    for (const char* command : {"list", "create ID JSON", "change ID JSON", "show ID", "delete ID", "start ID",
                                "scheduled", "performance-model N"}) {
        EXPECT_NE(help.find(std::string("  ") + command), std::string::npos) << command;
    }
}

TEST(BackupHost, CreatesListsShowsAndDeletesAProfile) {
    testsupport::TempDir root;
    testsupport::WriteFile(root / "config.json", "{}");
    testsupport::WriteFile(root / "utmp", "");
    const std::string env = "QUILLMERE_UTMP='" + root / "utmp" + "' ";
    const std::string config = "--config '" + root / "config.json" + "' ";
    testsupport::WriteFile(root / "p1.json",
                           "{\"id\":\"p1\",\"name\":\"Photos\",\"usersid\":\"S-1-22-1-1000\","
                           "\"destination\":{\"media\":5,\"online\":\"/B\"}}");
    // Keeps only what the command printed, not the set-up lines.
    auto run = [&](const std::string& args, std::string& out) {
        std::string all;
        const int rc = RunHost(config + args, root.path(), all, env);
        out.clear();
        size_t at = 0;
        while (at < all.size()) {
            const size_t end = all.find('\n', at);
            const std::string line = all.substr(at, end - at + 1);
            if (line.rfind("log ", 0) != 0) out += line;
            at = end == std::string::npos ? all.size() : end + 1;
        }
        return rc;
    };
    std::string out;
    EXPECT_EQ(run("create p1 --json-file '" + root / "p1.json" + "'", out), 0);
    EXPECT_EQ(out, "CreateBackupProfile: 0\n");
    EXPECT_EQ(run("create p2 --json '{\"id\":\"p2\",\"name\":\"Caf\xC3\xA9\",\"usersid\":\"S\","
                  "\"destination\":{\"media\":3,\"local\":\"/mnt\"}}'",
                  out),
              0);
    EXPECT_EQ(run("list", out), 0);
    EXPECT_EQ(out, "ListBackupProfiles: 0\n[{\"p1\":\"Photos\"},{\"p2\":\"Caf\xC3\xA9\"}]\n");
    EXPECT_EQ(run("show p1", out), 0);
    EXPECT_EQ(out,
              "GetBackupProfileInformation: 0\n"
              "{\"id\":\"p1\",\"name\":\"Photos\",\"lastbackup\":0.0,\"lastcompleted\":0.0,\"lastsize\":-1,"
              "\"lastfilescount\":-1,\"source\":{\"item\":[],\"lastKnownID\":[]},"
              "\"destination\":{\"lastmedia\":0,\"lastonline\":\"\",\"dropbox\":{}},\"settings\":{}}\n");
    EXPECT_EQ(run("delete p1", out), 0);
    EXPECT_EQ(out, "DeleteBackupProfile: 0\n");
    EXPECT_EQ(run("delete p1", out), 1);
    EXPECT_EQ(out, "DeleteBackupProfile: 14\n");
    EXPECT_EQ(run("show p1", out), 1);
    EXPECT_EQ(out, "GetBackupProfileInformation: 11\n");
    EXPECT_EQ(run("list", out), 0);
    EXPECT_EQ(out, "ListBackupProfiles: 0\n[{\"p2\":\"Caf\xC3\xA9\"}]\n");
    EXPECT_EQ(run("scheduled", out), 0);
    EXPECT_EQ(out, "RetrieveScheduledBackups: 0\n{\"ScheduledBackups\":[]}\n");
    EXPECT_EQ(run("performance-model 9", out), 1);
    EXPECT_EQ(out, "SetPerformanceModel: 31\n");
    EXPECT_EQ(run("create p3 --json ''", out), 1);
    EXPECT_EQ(out, "CreateBackupProfile: 7\n");

    // Usage errors leave the library alone.
    for (const char* bad : {"create p1", "show", "frobnicate", "performance-model x", "start p1 --wait -1"}) {
        EXPECT_EQ(run(bad, out), 2) << bad;
    }
}

TEST(BackupHost, PrintsOneTimeStampedLinePerProgressOfALocalBackup) {
    testsupport::TempDir root;
    testsupport::SessionProcess desktop;
    ASSERT_GT(desktop.pid(), 0);
    testsupport::WriteFile(root / "utmp", desktop.LoginRecord(::getpwuid(::geteuid())->pw_name));
    testsupport::WriteFile(root / "config.json", "{}");
    ASSERT_EQ(::mkdir((root / "src").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root / "dest").c_str(), 0755), 0);
    testsupport::WriteFile(root / "src/a.bin", std::string(3 << 20, 'a'));
    testsupport::WriteFile(root / "p.json",
                           "{\"id\":\"p\",\"name\":\"L\",\"usersid\":\"S-1-22-1-" + std::to_string(::getuid()) +
                               "\",\"source\":{\"item\":[{\"path\":\"" + root / "src" +
                               "\"}]},\"destination\":{\"media\":3,\"local\":\"" + root / "dest" + "\"}}");
    const std::string env = "QUILLMERE_UTMP='" + root / "utmp" + "' ";
    const std::string config = "--config '" + root / "config.json" + "' ";
    std::string out;
    ASSERT_EQ(RunHost(config + "create p --json-file '" + root / "p.json" + "'", root.path(), out, env), 0) << out;
    out.clear();
    EXPECT_EQ(RunHost(config + "--progress start p --wait 30", root.path(), out, env), 0) << out;
    const std::regex line("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} progress ([0-9]+)% files "
                          "([0-9]+) of 1, [0-9]+ bytes of 3145728");
    std::vector<int> seen;
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        const std::string text = out.substr(at, end - at);
        std::smatch m;
        if (std::regex_match(text, m, line)) seen.push_back(std::stoi(m[1]));
        EXPECT_EQ(text.find("backup-status 3 "), std::string::npos) << text;
        at = end == std::string::npos ? out.size() : end + 1;
    }
    ASSERT_FALSE(seen.empty()) << out;
    EXPECT_EQ(seen.back(), 100);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_NE(out.find("backup-status 4 p: "), std::string::npos);
}

namespace {

// The loopback Dropbox fake and the token relay a host run talks to; the
// listeners stop before the route owners go.
struct CloudFakes {
    CloudFakes() {
        fake.Start();
        dropbox = std::make_unique<fakecloud::FakeDropbox>(fake);
        relay = std::make_unique<fakecloud::FakeRelay>(fake);
    }
    ~CloudFakes() { fake.Stop(); }
    fakecloud::FakeServer fake;
    std::unique_ptr<fakecloud::FakeDropbox> dropbox;
    std::unique_ptr<fakecloud::FakeRelay> relay;
};

}  // namespace

// A cloud profile takes its account from the command line and its refresh
// token from a file, both stored in the library's encrypted form, and backs
// up to the service named by the configuration; no token is ever printed.
TEST(BackupHost, RunsACloudProfileWithTheAccountsTokenFromAFile) {
    testsupport::TempDir root;
    testsupport::SessionProcess desktop;
    ASSERT_GT(desktop.pid(), 0);
    testsupport::WriteFile(root / "utmp", desktop.LoginRecord(::getpwuid(::geteuid())->pw_name));
    CloudFakes cloud;
    cloud.relay->AddRefreshToken("Dropbox", "refresh-d2c8f1", "alice");
    testsupport::WriteFile(root / "config.json", cloud.fake.ConfigurationJson());
    testsupport::WriteFile(root / "token", "refresh-d2c8f1\n");
    ASSERT_EQ(::chmod((root / "token").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((root / "src").c_str(), 0755), 0);
    testsupport::WriteFile(root / "src/a.txt", "alpha");
    // Its own profile id: the running-backup mutex of an id is shared by every
    // host process of the machine, and the local test runs "p" meanwhile.
    testsupport::WriteFile(root / "cloud.json", "{\"id\":\"cloud\",\"name\":\"Docs\",\"usersid\":\"S-1-22-1-" +
                                                std::to_string(::getuid()) + "\",\"source\":{\"item\":[{\"path\":\"" +
                                                root / "src" +
                                                "\"}]},\"destination\":{\"media\":5,\"online\":\"/Backups/Docs\"}}");
    const std::string env = "QUILLMERE_UTMP='" + root / "utmp" + "' ";
    const std::string config = "--config '" + root / "config.json" + "' ";
    std::string out;
    EXPECT_EQ(RunHost(config + "create cloud --json-file '" + root / "cloud.json" + "' --account alice --authorization-file '" +
                          root / "token" + "'",
                      root.path(), out, env),
              0)
        << out;
    EXPECT_NE(out.find("CreateBackupProfile: 0\n"), std::string::npos) << out;
    EXPECT_EQ(RunHost(config + "start cloud --wait 60", root.path(), out, env), 0) << out;
    EXPECT_EQ(RunHost(config + "show cloud", root.path(), out, env), 0) << out;
    const auto stored = cloud.fake.Account("alice").Get("/Backups/Docs/src/a.txt");
    ASSERT_TRUE(stored) << out;
    EXPECT_EQ(stored->bytes, "alpha");
    std::vector<std::string> secrets = cloud.relay->HandedOut();
    for (const std::string& t : cloud.fake.Tokens().AllIssued()) secrets.push_back(t);
    secrets.push_back("refresh-d2c8f1");
    for (const std::string& secret : secrets) EXPECT_EQ(out.find(secret), std::string::npos) << secret;

    // The two go together.
    std::string usage;
    EXPECT_EQ(RunHost(config + "create q --json '{}' --account alice", root.path(), usage, env), 2);
    EXPECT_EQ(RunHost(config + "create q --json '{}' --authorization-file '" + root / "token" + "'", root.path(),
                      usage, env),
              2);
}
