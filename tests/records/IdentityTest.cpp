/*
 * Checks the ids and names that describe a machine, its user and the login session: digests of sid
 * texts, small XML documents, the host name, the serial of the system volume and the process that
 * stands for a user's session. The process tests write a made-up process table and binary login
 * records through FakeSystem and pass its roots to the finders, which join the two by session
 * number. Login records must be added in the order they are to be read, because the first usable
 * one decides the active session. The last test reads the real process table and redirects only
 * the login records.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>
#include <utmp.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "RecordsSupport.h"
#include "platform/KnownFolders.h"
#include "records/Identity.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Empty when the effective user has no passwd entry. The name is copied at once because a later
// getpwuid call may overwrite the storage it returns.
std::string CurrentUserName() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "";
}

// A process table and login records under a temporary folder.
class FakeSystem {
public:
    // The login file exists from the start without records, so the finders meet an empty file and
    // not a missing one.
    FakeSystem() {
        roots.proc = tmp / "proc";
        roots.utmp = tmp / "utmp";
        fs::create_directories(roots.proc);
        testsupport::WriteFile(roots.utmp, "");
    }

    // A second call with the same pid replaces the process. The uid is written four times, as
    // real, effective, saved and file system uid, so it makes no difference which one is read.
    void Process(pid_t pid, const std::string& comm, uid_t uid, pid_t session) {
        const std::string dir = roots.proc + "/" + std::to_string(pid);
        fs::create_directories(dir);
        const std::string id = std::to_string(uid);
        testsupport::WriteFile(dir + "/status", "Name:\t" + comm + "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" +
                                                    std::to_string(pid) + "\nUid:\t" + id + "\t" + id + "\t" + id +
                                                    "\t" + id + "\nGid:\t0\t0\t0\t0\n");
        // After the state come parent pid, process group and session; the last two both get the
        // session number.
        testsupport::WriteFile(dir + "/stat", std::to_string(pid) + " (" + comm + ") S 1 " + std::to_string(session) +
                                                  " " + std::to_string(session) + " 0 -1 4194560 0 0 0 0\n");
    }

    // Records keep the order of the calls. With session 0 the record names no session, and it has
    // to be found through the process pid.
    void Login(short type, pid_t pid, const std::string& user, pid_t session = 0) {
        struct utmp u;
        std::memset(&u, 0, sizeof u);
        u.ut_type = type;
        u.ut_pid = pid;
        // A name that fills the field has no terminating zero, which utmp allows; a shorter one is
        // padded with zeros.
        std::strncpy(u.ut_user, user.c_str(), sizeof u.ut_user);
        std::strncpy(u.ut_line, "tty1", sizeof u.ut_line);
        u.ut_session = session;
        // A utmp file is a plain array of these structs in the machine's own layout, so the raw
        // bytes form a valid record.
        records.append(reinterpret_cast<const char*>(&u), sizeof u);
        testsupport::WriteFile(roots.utmp, records);
    }

    testsupport::TempDir tmp;
    IdentityRoots roots;
    std::string records;
};

}  // namespace

TEST(UserId, DigestOfTheIdentityText) {
    // Fixed results pin the digest itself; the comparisons of GetCurrentUserId with ComputeUserId
    // further down would not notice a changed algorithm.
    struct Case {
        std::string sid, id;
    } cases[] = {
        {"S-1-22-1-1000", "4F64A3A7"},
        {"S-1-22-1-0", "F2B0FA22"},
        {"", ""},
        {"\xFF", ""},  // not UTF-8: nothing to digest
    };
    for (const auto& c : cases) EXPECT_EQ(ComputeUserId(c.sid), c.id) << c.sid;
    EXPECT_EQ(UserSidText(1000), "S-1-22-1-1000");
    EXPECT_EQ(GetCurrentUserId(), ComputeUserId(UserSidText(::geteuid())));
    EXPECT_EQ(GetCurrentUserId().size(), 8u);
}

TEST(IdentityDocuments, ExactBytes) {
    EXPECT_EQ(BuildDeviceInfoXml("HOST-1"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<Device><DeviceType>1</DeviceType><FriendlyName>HOST-1</FriendlyName></Device>\n");
    EXPECT_EQ(BuildUserInfoXml("Zo\xC3\xAB & <Co>"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<User><FriendlyName>Zo\xC3\xAB &amp; &lt;Co&gt;</FriendlyName></User>\n");
    // Characters XML cannot hold are shown as U+FFFD.
    EXPECT_EQ(BuildUserInfoXml("ann\x01\x1B[0m"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<User><FriendlyName>ann\xEF\xBF\xBD\xEF\xBF\xBD[0m</FriendlyName></User>\n");
    // XML allows 0x7F, so it passes unchanged, while 0x02 is replaced.
    EXPECT_EQ(BuildDeviceInfoXml("host\x7F\x02"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<Device><DeviceType>1</DeviceType><FriendlyName>host\x7F\xEF\xBF\xBD</FriendlyName></Device>\n");
    // The length 3 keeps the zero byte, at which the literal alone would end. Such a name is
    // refused as a whole, unlike one with other control characters.
    for (const std::string& bad : {std::string(), std::string("a\xFF"), std::string("a\0b", 3)}) {
        EXPECT_EQ(BuildDeviceInfoXml(bad), "");
        EXPECT_EQ(BuildUserInfoXml(bad), "");
    }
}

TEST(ComputerName, ShortHostName) {
    EXPECT_EQ(ShortComputerName("build7.example.org"), "build7");
    // The name is cut to fifteen characters, and the one above at its first dot.
    EXPECT_EQ(ShortComputerName("a-host-name-longer-than-15"), "a-host-name-lon");
    EXPECT_EQ(ShortComputerName(""), "");
    char host[256] = {};
    // One byte is held back because gethostname need not terminate a name it has to cut.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(GetDeviceFriendlyName(), ShortComputerName(host));
}

TEST(DeviceId, SerialOfTheSystemVolume) {
    testsupport::TempDir tmp;
    // The id is reached through the system folder, so the override and the fake device must name
    // the same path.
    platform::SetKnownFolderOverride(platform::kFolderSystem, tmp.path());
    {
        recordstest::FakeDevices devices;
        DEVICEVOLUME v;
        v.volume = 0x00ABC123;  // no padding to eight digits
        devices.Add(tmp.path(), v);
        EXPECT_EQ(GetDeviceId(), "ABC123");
    }
    // A folder that is not absolute has no volume.
    platform::SetKnownFolderOverride(platform::kFolderSystem, "relative/windows");
    EXPECT_EQ(GetDeviceId(), "");
    platform::SetKnownFolderOverride(platform::kFolderSystem, "");
}

TEST(ProcessFinder, SessionProcessesOfFakeTable) {
    const uid_t me = ::geteuid();
    const uid_t other = me + 4321;
    const std::string name = CurrentUserName();
    ASSERT_FALSE(name.empty());

    // The lowest pid alone would be the wrong answer: 3 is the user's lowest but in no login
    // session. Within session 5 the user has 7 and 12, and the lower one is expected.
    FakeSystem sys;
    sys.Process(3, "daemon", me, 3);          // the user's, but outside any login session
    sys.Process(5, "login", me == 0 ? 1 : 0, 5);  // the session's leader, another user
    sys.Process(7, "sh) (x", me, 5);          // a name with blanks and parentheses
    sys.Process(12, "editor", me, 5);
    sys.Process(40, "sshd", other, 40);  // outside the session its record names
    sys.Process(41, "shell", other, 41);
    sys.Process(50, "bad", me, 5);
    // Without a readable session, pid 50 must be passed over without ending the search, and so
    // must the folder self, which is no pid.
    testsupport::WriteFile(sys.roots.proc + "/50/stat", "garbage");
    fs::create_directories(sys.roots.proc + "/self");

    // Empty login records: no desktop user.
    EXPECT_EQ(FindActiveSessionExplorerPid(sys.roots), 0);
    EXPECT_EQ(FindExplorerPidForUser(UserSidText(me), sys.roots), 0);

    sys.Login(USER_PROCESS, 99, name);       // its process has ended
    sys.Login(DEAD_PROCESS, 40, "someone");  // not a login
    sys.Login(USER_PROCESS, 5, name);        // session from the process
    sys.Login(USER_PROCESS, 40, "someone", 41);  // session named by the record

    // The records of 99 and 40 are passed over, so the one for pid 5 is the first to count.
    // Process 5 is in session 5 but has another uid, which leaves 7 as the user's lowest process
    // there.
    EXPECT_EQ(FindActiveSessionExplorerPid(sys.roots), 7);

    struct Case {
        std::string sid;
        pid_t want;
    } cases[] = {
        {UserSidText(me), 7},
        {"s-1-22-1-" + std::to_string(me), 7},  // compared ignoring case
        {UserSidText(other), 41},
        {UserSidText(other + 1), 0},
        {"", 0},
    };
    // For the other user the record names session 41, so 41 is found although 40 has the same uid
    // and a lower pid.
    for (const auto& c : cases) EXPECT_EQ(FindExplorerPidForUser(c.sid, sys.roots), c.want) << c.sid;

    EXPECT_EQ(GetProcessUserSid(41, sys.roots), UserSidText(other));
    EXPECT_EQ(GetProcessUserId(41, sys.roots), ComputeUserId(UserSidText(other)));
    EXPECT_EQ(GetProcessUserSid(77, sys.roots), "");
    EXPECT_EQ(GetProcessUserId(77, sys.roots), "");
}

// In the first round no process of session 5 belongs to the named user; in the second, process 6
// has this user's uid but the recorded name belongs to nobody. A record whose process is alive
// settles the choice, so the result is 0 and not 9.
TEST(ProcessFinder, ActiveSessionWhoseUserHasNoProcessGivesNone) {
    const uid_t me = ::geteuid();
    for (const std::string& user : {CurrentUserName(), std::string("no-such-user-of-this-system")}) {
        FakeSystem sys;
        sys.Process(5, "login", me + 1, 5);
        sys.Process(6, "shell", me, 5);
        if (user == CurrentUserName()) sys.Process(6, "shell", me + 2, 5);
        sys.Login(USER_PROCESS, 5, user);
        sys.Process(9, "other", me, 9);  // a later session is not looked at
        sys.Login(USER_PROCESS, 9, CurrentUserName());
        EXPECT_EQ(FindActiveSessionExplorerPid(sys.roots), 0) << user;
    }
}

TEST(ProcessFinder, RealProcessTableWithLoginRecordsFromSetting) {
    // The login records named by the setting list a session of this user.
    testsupport::SessionProcess desktop;
    ASSERT_GT(desktop.pid(), 0);
    // Only its login file is used: the finders below are called without roots and read the real
    // process table.
    FakeSystem records;
    records.Login(USER_PROCESS, desktop.pid(), CurrentUserName());
    setenv("QUILLMERE_UTMP", records.roots.utmp.c_str(), 1);
    const pid_t found = FindActiveSessionExplorerPid();
    const pid_t mine = FindExplorerPidForUser(UserSidText(::geteuid()));
    // Unset before the first check, so that a failed one cannot leave the setting behind for other
    // tests.
    unsetenv("QUILLMERE_UTMP");
    // The record names no session, so it is taken from the child process. The child is sure to be
    // the lowest pid there only when it leads a session of its own.
    EXPECT_EQ(found, desktop.pid());
    EXPECT_EQ(GetProcessUserSid(found), UserSidText(::geteuid()));
    EXPECT_EQ(mine, found);
    EXPECT_EQ(GetProcessUserSid(::getpid()), UserSidText(::geteuid()));
}
