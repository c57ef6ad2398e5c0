#include <gtest/gtest.h>

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <thread>
#include <vector>

#include "core/Configuration.h"
#include "core/Log.h"
#include "core/Security.h"
#include "platform/NamedMutex.h"
#include "platform/Text.h"
#include "records/ProfileStore.h"
#include "records/RecordsSupport.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

using recordstest::Configuration;
using recordstest::FakeDevices;
using recordstest::Status;
using recordstest::Utf8;
using recordstest::Wide;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// Every file below a folder, as paths relative to it, sorted.
void ListTree(const std::string& root, const std::string& relative, std::vector<std::string>& out) {
    DIR* dir = ::opendir((root + relative).c_str());
    if (!dir) return;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string sub = relative + "/" + name;
        struct stat st {};
        if (::lstat((root + sub).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            ListTree(root, sub, out);
        } else {
            out.push_back(sub);
        }
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
}

std::vector<std::string> Tree(const std::string& root) {
    std::vector<std::string> out;
    ListTree(root, "", out);
    return out;
}

std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

std::string Utf16Le(const std::string& utf8) { return platform::Utf16ToLeBytes(Wide(utf8)); }

// A profile with configuration and status values, each device known.
BACKUPPROFILE Sample(const std::string& id, const std::string& name, int items = 2) {
    BACKUPPROFILE p;
    p.uniqueId = id;
    p.name = name;
    p.userSid = "S-1-5-21-1-2-3-1001";
    for (int i = 0; i < items; ++i) {
        const std::string path = "/home/ann/" + name + "/" + std::to_string(i);
        p.sourceItems.push_back(path);
        p.deviceVolumes[path] = DEVICEVOLUME{"DISK\\X\\1", "X", 7, 0};
    }
    p.media = eMediaDropbox;
    p.onlinePath = "/$DeviceName/$ProfileName";
    p.scheduleType = 2;
    p.interval = 1;
    p.nextBackup = 45000.5;
    p.lastBackup = 44999.25;
    p.lastSize = 12345;
    p.lastFilesCount = 6;
    p.lastMedia = eMediaDropbox;
    p.lastOnlinePath = "/dev/" + name;
    p.dropboxCursor = "cursor";
    p.completedItems = {p.sourceItems.front()};
    p.lastKnownIds = {{p.sourceItems.front(), {1, 2, 3}}};
    return p;
}

class ProfileStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetConfigurationForTesting();
        ASSERT_EQ(::mkdir((m_tmp / "locks").c_str(), 0700), 0);
        platform::SetNamedMutexFoldersForTesting(m_tmp / "locks", m_tmp / "locks");
        g_strInternalStorageLocation = Data();
        ResetLogForTesting();
        SetLogCallback(&ProfileStoreTest::Capture, this);
    }
    void TearDown() override {
        ClearLogCallback();
        ResetLogForTesting();
        platform::SetNamedMutexFoldersForTesting("", "");
        ResetConfigurationForTesting();
    }
    static void Capture(void* context, const char16_t* text, int level) {
        auto* self = static_cast<ProfileStoreTest*>(context);
        self->m_log.push_back(std::to_string(level) + " " + Utf8(text));
        // A host may hand the line to another of its threads and wait for
        // it; that thread must be able to take the profile mutex.
        bool free = false;
        std::thread([&] {
            auto mutex = platform::CNamedMutex::Create(kProfileMutexName, false);
            free = mutex && mutex->Wait(0) == platform::MutexWait::kOwned;
            if (free) mutex->Release();
        }).join();
        if (!free) self->m_loggedUnderMutex.push_back(self->m_log.back());
    }

    std::string Data() const { return m_tmp / "data"; }
    std::string Profiles() const { return Data() + "/Profiles"; }
    std::string File(const std::string& name) const { return Profiles() + "/" + name; }
    void MakeProfiles() const { ASSERT_TRUE(CreateDirectoryTree(Profiles(), false)); }
    // A profile file written as the host's older versions could have left it.
    void WriteText(const std::string& name, const std::string& utf8) const { WriteFile(File(name), Utf16Le(utf8)); }

    // The one log entry, matched against a pattern.
    void ExpectLogged(const std::string& pattern) {
        ASSERT_EQ(m_log.size(), 1u) << (m_log.empty() ? "" : m_log.front());
        EXPECT_TRUE(std::regex_match(m_log.front(), std::regex(pattern))) << m_log.front() << "\n" << pattern;
        m_log.clear();
    }

    testsupport::TempDir m_tmp;
    FakeDevices m_devices;
    std::vector<std::string> m_log;
    std::vector<std::string> m_loggedUnderMutex;  // lines logged while the profile mutex was held
};

}  // namespace

TEST_F(ProfileStoreTest, FileNames) {
    EXPECT_EQ(BACKUPPROFILE::GetProfilesFolder(), Profiles());
    EXPECT_EQ(ProfileConfigurationPath("P"), Profiles() + "/P.json");
    const struct {
        const char* configuration;
        const char* status;
    } cases[] = {
        {"/d/P.json", "/d/P_status.json"},
        {"/d/P.tar.json", "/d/P.tar_status.json"},
        {"/d.x/P", "/d.x/P_status"},       // a dot in a folder is no extension
        {"/d/.json", "/d/_status.json"},   // a leading dot starts the extension
        {"/d/a.b c", "/d/a.b c_status"},   // a blank after the dot ends it
        {"/d/a b.json", "/d/a b_status.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(BACKUPPROFILE::GetStatusFilePath(c.configuration), c.status);
}

TEST_F(ProfileStoreTest, SaveLoadDeleteRoundTrip) {
    const BACKUPPROFILE p = Sample("{ABF63B2B-70A5-420F-9DA4-359F63873D9A}", "Docs");
    ASSERT_EQ(BACKUPPROFILE::Save(p.uniqueId, &p, false), 0);
    const std::string configuration = File(p.uniqueId + ".json");
    const std::string status = File(p.uniqueId + "_status.json");
    EXPECT_EQ(Tree(m_tmp / "data"), (std::vector<std::string>{"/Profiles/" + p.uniqueId + ".json",
                                                              "/Profiles/" + p.uniqueId + "_status.json"}));
    // UTF-16LE, no byte-order mark, no terminator, owner only.
    const std::string bytes = ReadFile(configuration);
    EXPECT_EQ(bytes.substr(0, 8), std::string("{\0\"\0i\0d\0", 8));
    EXPECT_EQ(bytes, Utf16Le(Configuration(p)));
    EXPECT_EQ(ReadFile(status), Utf16Le(Status(p)));
    for (const std::string& path : {configuration, status}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }

    EXPECT_TRUE(BACKUPPROFILE::Exists(p.uniqueId));
    BACKUPPROFILE loaded;
    ASSERT_EQ(BACKUPPROFILE::Load(p.uniqueId, &loaded, false), 0);
    EXPECT_TRUE(loaded == p);
    std::u16string text;
    ASSERT_EQ(BACKUPPROFILE::Load(p.uniqueId, text), 0);
    EXPECT_EQ(Utf8(text), Configuration(p));

    // A second save replaces both files.
    BACKUPPROFILE changed = p;
    changed.name = "Docs 2";
    changed.lastSize = 1;
    ASSERT_EQ(BACKUPPROFILE::Save(p.uniqueId, &changed, false), 0);
    BACKUPPROFILE reloaded;
    ASSERT_EQ(BACKUPPROFILE::Load(p.uniqueId, &reloaded, false), 0);
    EXPECT_TRUE(reloaded == changed);

    // Delete removes the configuration file only.
    EXPECT_EQ(BACKUPPROFILE::Delete(p.uniqueId), 0);
    EXPECT_FALSE(BACKUPPROFILE::Exists(p.uniqueId));
    EXPECT_EQ(Tree(m_tmp / "data"), (std::vector<std::string>{"/Profiles/" + p.uniqueId + "_status.json"}));
    EXPECT_EQ(BACKUPPROFILE::Delete(p.uniqueId), 14);
    EXPECT_TRUE(m_log.empty());
    BACKUPPROFILE gone;
    EXPECT_EQ(BACKUPPROFILE::Load(p.uniqueId, &gone, false), 11);
    ExpectLogged(R"(1 \[e\] FAILED to LoadFileIntoMemoryBuffer 0x00000002 line \d+ function BACKUPPROFILE::Load)");
    EXPECT_EQ(BACKUPPROFILE::Load(p.uniqueId, text), 11);
    ExpectLogged(R"(1 \[e\] FAILED to LoadFileIntoMemoryBuffer 0x00000002 line \d+ function BACKUPPROFILE::Load)");
}

TEST_F(ProfileStoreTest, ThePathFormKeepsTheEnginesPath) {
    const BACKUPPROFILE p = Sample("7", "Run");
    const std::string path = m_tmp / "elsewhere/deep/7.json";
    ASSERT_EQ(BACKUPPROFILE::Save(path, &p, true), 0);
    EXPECT_EQ(Tree(m_tmp / "elsewhere"), (std::vector<std::string>{"/deep/7.json", "/deep/7_status.json"}));
    EXPECT_FALSE(BACKUPPROFILE::Exists("7"));
    BACKUPPROFILE loaded;
    ASSERT_EQ(BACKUPPROFILE::Load(path, &loaded, true), 0);
    EXPECT_TRUE(loaded == p);
    EXPECT_EQ(BACKUPPROFILE::Save("", &p, true), 7);
    EXPECT_EQ(BACKUPPROFILE::Load("", &loaded, true), 7);
    EXPECT_EQ(BACKUPPROFILE::Save(std::string("/x\0y", 4), &p, true), 7);
    EXPECT_EQ(BACKUPPROFILE::Save("7", nullptr, false), 7);
    EXPECT_EQ(BACKUPPROFILE::Load("7", nullptr, false), 7);
    // A folder that cannot be made.
    WriteFile(m_tmp / "plain", "x");
    EXPECT_EQ(BACKUPPROFILE::Save(m_tmp / "plain/7.json", &p, true), 10);
}

TEST_F(ProfileStoreTest, LoadFailures) {
    const BACKUPPROFILE p = Sample("P", "Docs");
    const std::string goodStatus = Status(p);
    const struct {
        std::string configuration;  // UTF-8; "-" for no file
        std::string status;
        int32_t result;
        const char* logged;
    } cases[] = {
        {"{not json", goodStatus, 8, R"(1 \[e\] FAILED to DeserializeConfiguration 8 line \d+ function BACKUPPROFILE::Load)"},
        {"", goodStatus, 7, R"(1 \[e\] FAILED to DeserializeConfiguration 7 line \d+ function BACKUPPROFILE::Load)"},
        {Configuration(p), "-", 11, R"(1 \[e\] FAILED to LoadFileIntoMemoryBuffer 0x00000002 line \d+ function BACKUPPROFILE::Load)"},
        {Configuration(p), "[]", 8, R"(1 \[e\] FAILED to Deserialize 8 line \d+ function BACKUPPROFILE::Load)"},
        {Configuration(p), R"({"name":"no id"})", 8, R"(1 \[e\] FAILED to Deserialize 8 line \d+ function BACKUPPROFILE::Load)"},
    };
    MakeProfiles();
    for (const auto& c : cases) {
        ::unlink(File("P_status.json").c_str());
        WriteText("P.json", c.configuration);
        if (c.status != "-") WriteText("P_status.json", c.status);
        BACKUPPROFILE loaded;
        EXPECT_EQ(BACKUPPROFILE::Load("P", &loaded, false), c.result) << c.configuration << " / " << c.status;
        ExpectLogged(c.logged);
    }
    // The text ends at its first zero unit; a lone surrogate does not narrow.
    WriteFile(File("P.json"), Utf16Le(Configuration(p)) + std::string("\0\0garbage", 9));
    WriteText("P_status.json", goodStatus);
    BACKUPPROFILE loaded;
    EXPECT_EQ(BACKUPPROFILE::Load("P", &loaded, false), 0);
    EXPECT_TRUE(loaded == p);
    WriteFile(File("P.json"), std::string("{\0\"\0\x00\xD8\"\0}\0", 10));
    EXPECT_EQ(BACKUPPROFILE::Load("P", &loaded, false), 36);
    ExpectLogged(R"(1 \[e\] FAILED to DeserializeConfiguration 36 line \d+ function BACKUPPROFILE::Load)");
    // The text form, of a profile that is not there.
    std::u16string text;
    EXPECT_EQ(BACKUPPROFILE::Load("Q", text), 11);
    ExpectLogged(R"(1 \[e\] FAILED to LoadFileIntoMemoryBuffer 0x00000002 line \d+ function BACKUPPROFILE::Load)");
    // Every line was logged after the profile mutex was left.
    EXPECT_EQ(m_loggedUnderMutex, std::vector<std::string>{});
}

// A stored source item holding NUL is skipped on load; its log line comes
// once the profile mutex is left, so that a host taking the mutex in its log
// callback is not blocked.
TEST_F(ProfileStoreTest, LoadSkipsStoredPathsHoldingNul) {
    const BACKUPPROFILE p = Sample("N", "Nul");
    ASSERT_EQ(BACKUPPROFILE::Save("N", &p, false), 0);
    WriteText("N.json", R"({"id":"N","name":"Nul","source":{"item":[{"path":"/a\u0000b"},{"path":"/c"}]}})");
    BACKUPPROFILE loaded;
    ASSERT_EQ(BACKUPPROFILE::Load("N", &loaded, false), 0);
    EXPECT_EQ(loaded.sourceItems, std::vector<std::string>{"/c"});
    EXPECT_EQ(m_log, std::vector<std::string>{"2 Warning: Source item skipped, its path holds a NUL character: /a"});
    EXPECT_TRUE(m_loggedUnderMutex.empty());
}

TEST_F(ProfileStoreTest, IdsThatWouldLeaveTheProfilesFolderAreRefused) {
    WriteFile(m_tmp / "victim.json", "keep");
    WriteFile(m_tmp / "victim_status.json", "keep");
    const BACKUPPROFILE p = Sample("x", "Hostile");
    const std::string hostile[] = {
        "", ".", "..", "../victim", "../../victim", "a/b", "/etc/passwd", "a\\b", "..\\victim",
        std::string("a\0b", 3), std::string(1, '\0'), "a\nb", "tab\t", "\x1f", "del\x7f",
        "P_status",  // would be profile P's status file
        // Longer than 200 bytes of UTF-8: the status file's temporary name
        // would pass the file system's name limit.
        std::string(kMaxProfileIdBytes + 1, 'a'), std::string(240, 'x'), Repeat("\xC3\xA9", 100) + "a",
    };
    for (const std::string& id : hostile) {
        EXPECT_FALSE(IsValidProfileId(id)) << id;
        EXPECT_EQ(BACKUPPROFILE::Save(id, &p, false), 7) << id;
        BACKUPPROFILE loaded;
        EXPECT_EQ(BACKUPPROFILE::Load(id, &loaded, false), 7) << id;
        std::u16string text;
        EXPECT_EQ(BACKUPPROFILE::Load(id, text), 7) << id;
        EXPECT_FALSE(BACKUPPROFILE::Exists(id)) << id;
        EXPECT_EQ(BACKUPPROFILE::Delete(id), 7) << id;
    }
    // Nothing was made anywhere, nothing was touched.
    EXPECT_EQ(Tree(m_tmp.path()), (std::vector<std::string>{"/victim.json", "/victim_status.json"}));
    EXPECT_EQ(ReadFile(m_tmp / "victim.json"), "keep");
    EXPECT_TRUE(m_log.empty());

    // Every other character is allowed, and names exactly its own file.
    const std::string allowed[] = {"{ABF63B2B-70A5-420F-9DA4-359F63873D9A}", "a b", "..a", "...", ".hidden", "a.b",
                                   "\xC3\xBC\xE2\x82\xAC", "_status", "P_STATUS", "a*", "?", "[x]", "~", "$HOME",
                                   std::string(kMaxProfileIdBytes, 'a'), Repeat("\xC3\xA9", 100),
                                   "Сохранение документов Анны"};
    for (const std::string& id : allowed) {
        EXPECT_TRUE(IsValidProfileId(id)) << id;
        BACKUPPROFILE q = Sample(id, "ok");
        ASSERT_EQ(BACKUPPROFILE::Save(id, &q, false), 0) << id;
        EXPECT_EQ(ReadFile(File(id + ".json")), Utf16Le(Configuration(q))) << id;
        BACKUPPROFILE loaded;
        ASSERT_EQ(BACKUPPROFILE::Load(id, &loaded, false), 0) << id;
        EXPECT_TRUE(loaded == q) << id;
    }
    // Wildcards are plain characters: "a*" is not "ab".
    EXPECT_EQ(BACKUPPROFILE::Delete("a*"), 0);
    EXPECT_FALSE(BACKUPPROFILE::Exists("a*"));
    BACKUPPROFILE ab = Sample("ab", "ab");
    ASSERT_EQ(BACKUPPROFILE::Save("ab", &ab, false), 0);
    EXPECT_FALSE(BACKUPPROFILE::Exists("a*"));
    EXPECT_EQ(BACKUPPROFILE::Delete("a*"), 14);
    EXPECT_TRUE(BACKUPPROFILE::Exists("ab"));
}

TEST_F(ProfileStoreTest, DeletingAReadOnlyProfileSucceeds) {
    const BACKUPPROFILE p = Sample("R", "ReadOnly");
    ASSERT_EQ(BACKUPPROFILE::Save("R", &p, false), 0);
    ASSERT_EQ(::chmod(File("R.json").c_str(), 0400), 0);
    EXPECT_EQ(BACKUPPROFILE::Delete("R"), 0);
    EXPECT_EQ(Tree(Profiles()), (std::vector<std::string>{"/R_status.json"}));
    // A link is removed, its target left as it was.
    WriteFile(m_tmp / "target", "t");
    ASSERT_EQ(::chmod((m_tmp / "target").c_str(), 0444), 0);
    ASSERT_EQ(::symlink((m_tmp / "target").c_str(), File("L.json").c_str()), 0);
    EXPECT_EQ(BACKUPPROFILE::Delete("L"), 0);
    struct stat st {};
    ASSERT_EQ(::stat((m_tmp / "target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST_F(ProfileStoreTest, DeleteInALockedFolderIsAccessDenied) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may remove files from any folder";
    const BACKUPPROFILE p = Sample("D", "Denied");
    ASSERT_EQ(BACKUPPROFILE::Save("D", &p, false), 0);
    ASSERT_EQ(::chmod(Profiles().c_str(), 0500), 0);
    EXPECT_EQ(BACKUPPROFILE::Delete("D"), 15);
    ::chmod(Profiles().c_str(), 0700);
    EXPECT_TRUE(BACKUPPROFILE::Exists("D"));
}

TEST_F(ProfileStoreTest, ListingOfAnAbsentOrEmptyFolder) {
    std::u16string out = u"unchanged";
    EXPECT_EQ(BACKUPPROFILE::ListBackupProfiles(out), 0);
    EXPECT_EQ(out, u"[]");
    std::vector<std::string> due{"kept"};
    EXPECT_EQ(BACKUPPROFILE::ListAllScheduledProfiles(due, 1e9), 0);
    EXPECT_EQ(due, std::vector<std::string>{"kept"});

    // A folder with only status files lists nothing.
    MakeProfiles();
    WriteText("A_status.json", Status(Sample("A", "A")));
    out.clear();
    EXPECT_EQ(BACKUPPROFILE::ListBackupProfiles(out), 0);
    EXPECT_EQ(out, u"[]");
    EXPECT_EQ(BACKUPPROFILE::ListAllScheduledProfiles(due, 1e9), 0);
    EXPECT_EQ(due, std::vector<std::string>{"kept"});
    EXPECT_TRUE(m_log.empty());
}

TEST_F(ProfileStoreTest, ListingTakesTheStemsOfProfileFilesInNameOrder) {
    MakeProfiles();
    const struct {
        const char* file;
        bool listed;
    } files[] = {
        {"c.json", true},
        {"x_status.json", false},   // a status file
        {"_status.json", true},     // a stem of seven characters is a profile
        {"X_STATUS.json", true},    // the status suffix is exact-case
        {"a.JSON", false},          // the pattern is exact-case
        {"b.json.bak", false},
        {".c.json.Ab12Cd", false},  // a save's temporary file
        {"a.b.json", true},
    };
    for (const auto& f : files) {
        // The key is the stem, not the id inside the file.
        WriteText(f.file, std::string(R"({"id":"other","name":")") + f.file + R"("})");
    }
    ASSERT_EQ(::mkdir(File("folder.json").c_str(), 0700), 0);
    std::u16string out;
    ASSERT_EQ(BACKUPPROFILE::ListBackupProfiles(out), 0);
    EXPECT_EQ(Utf8(out), R"([{"X_STATUS":"X_STATUS.json"},{"_status":"_status.json"},{"a.b":"a.b.json"},{"c":"c.json"}])");
    EXPECT_TRUE(m_log.empty());

    // The name goes out as the file has it; the text is UTF-16.
    WriteText("c.json", "{\"name\":\"Caf\xC3\xA9 \\\"1\\\" \xF0\x9F\x98\x80\",\"id\":\"c\"}");
    ASSERT_EQ(BACKUPPROFILE::ListBackupProfiles(out), 0);
    EXPECT_EQ(out.substr(out.size() - 22),
              u"{\"c\":\"Caf\u00E9 \\\"1\\\" \U0001F600\"}]");
}

TEST_F(ProfileStoreTest, ListingStopsAtTheFirstProfileItCannotRead) {
    const std::string prefix = R"(1 \[e\] FAILED to )";
    const std::string suffix = R"(, line \d+ function BACKUPPROFILE::ListBackupProfiles)";
    const struct {
        std::string bytes;
        int32_t result;
        std::string logged;
    } cases[] = {
        {Utf16Le(R"({"name":7})"), 8, prefix + "parse backup profile: bad" + suffix + ": name not found"},
        {Utf16Le(R"({"id":"bad"})"), 8, prefix + "parse backup profile: bad" + suffix + ": name not found"},
        {Utf16Le(R"(["name"])"), 8, prefix + "parse backup profile: bad" + suffix},
        {Utf16Le("{name"), 8, prefix + "parse backup profile: bad" + suffix},
        {"", 16, prefix + R"(load backup profile\(zero length\): bad)" + suffix},
        {std::string("\0\0{\0}\0", 6), 16, prefix + R"(load backup profile\(zero length\): bad)" + suffix},
        {std::string("{\0\x00\xDC}\0", 6), 36, prefix + R"(load backup profile\(UnicodeToANSI failed\): bad)" + suffix},
    };
    MakeProfiles();
    WriteText("a.json", R"({"name":"good"})");
    for (const auto& c : cases) {
        WriteFile(File("bad.json"), c.bytes);
        std::u16string out = u"before";
        EXPECT_EQ(BACKUPPROFILE::ListBackupProfiles(out), c.result) << c.logged;
        EXPECT_EQ(out, u"before");  // no partial list
        ExpectLogged(c.logged);
    }
}

// One stray entry in the Profiles folder must not fail every listing (nor
// can it be deleted through the store, its name being no id): entries whose
// stem is not a valid id, that are no regular file (never opened in a way
// that could block), or that are gone by the time they are read are
// skipped with one log line each.
TEST_F(ProfileStoreTest, ListingsSkipStrayEntries) {
    BACKUPPROFILE a = Sample("a", "A");
    a.nextBackup = 0;
    ASSERT_EQ(BACKUPPROFILE::Save("a", &a, false), 0);
    const std::string longStem(201, 'x');
    WriteText(".json", R"({"id":"a","name":"empty stem"})");
    WriteText("bad\x01.json", R"({"id":"a","name":"control"})");
    WriteText(longStem + ".json", R"({"id":"a","name":"long"})");
    ASSERT_EQ(::mkfifo(File("fifo.json").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(File("fifo.json").c_str(), File("link.json").c_str()), 0);
    ASSERT_EQ(::symlink(File("absent").c_str(), File("gone.json").c_str()), 0);

    const std::vector<std::string> why = {
        "2 [w] Skipped .json in the profiles folder: not a valid profile id, function ",
        "2 [w] Skipped bad?.json in the profiles folder: not a valid profile id, function ",
        "2 [w] Skipped fifo.json in the profiles folder: not a regular file, function ",
        "2 [w] Skipped gone.json in the profiles folder: removed while listing, function ",
        "2 [w] Skipped link.json in the profiles folder: not a regular file, function ",
        "2 [w] Skipped " + longStem + ".json in the profiles folder: not a valid profile id, function ",
    };
    auto expectSkips = [&](const std::string& function) {
        ASSERT_EQ(m_log.size(), why.size());
        for (size_t i = 0; i < why.size(); ++i) EXPECT_EQ(m_log[i], why[i] + function);
        EXPECT_TRUE(m_loggedUnderMutex.empty());
        m_log.clear();
    };
    std::u16string out;
    ASSERT_EQ(BACKUPPROFILE::ListBackupProfiles(out), 0);
    EXPECT_EQ(Utf8(out), R"([{"a":"A"}])");
    expectSkips("BACKUPPROFILE::ListBackupProfiles");
    std::vector<std::string> due;
    ASSERT_EQ(BACKUPPROFILE::ListAllScheduledProfiles(due, 1e9), 0);
    EXPECT_EQ(due, std::vector<std::string>{"a"});
    expectSkips("BACKUPPROFILE::ListAllScheduledProfiles");
}

TEST_F(ProfileStoreTest, AnUnreadableFolderFailsTheSearch) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    MakeProfiles();
    ASSERT_EQ(::chmod(Profiles().c_str(), 0300), 0);
    std::u16string out;
    EXPECT_EQ(BACKUPPROFILE::ListBackupProfiles(out), 28);
    ExpectLogged(R"(1 \[e\] FAILED to ListBackupProfiles::FindFirstFile 0x0000000d line \d+ function BACKUPPROFILE::ListBackupProfiles)");
    std::vector<std::string> due;
    EXPECT_EQ(BACKUPPROFILE::ListAllScheduledProfiles(due, 0), 28);
    ExpectLogged(R"(1 \[e\] FAILED to ListAllScheduledProfiles::FindFirstFile 0x0000000d line \d+ function BACKUPPROFILE::ListAllScheduledProfiles)");
    ::chmod(Profiles().c_str(), 0700);
}

TEST_F(ProfileStoreTest, ScheduledProfilesThatAreDue) {
    const double now = 45000.5;
    const struct {
        const char* id;
        int32_t type;
        double next;
        bool due;
    } cases[] = {
        {"passed", 2, now - 1.0 / 86400, true},
        {"long-passed", 2, 0, true},
        {"exactly-now", 2, now, false},
        {"future", 2, now + 1.0 / 86400, false},
        {"manual", 0, 0, false},
        {"type1", 1, 0, false},
        {"type3", 3, 0, false},
        {"none", -1, 0, false},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        BACKUPPROFILE p = Sample(c.id, c.id);
        p.scheduleType = c.type;
        p.interval = c.type == 2 ? 1 : 0;
        p.nextBackup = c.next;
        ASSERT_EQ(BACKUPPROFILE::Save(c.id, &p, false), 0);
        EXPECT_EQ(IsScheduledProfileDue(p, now), c.due) << c.id;
        if (c.due) expected.push_back(c.id);
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> due;
    ASSERT_EQ(BACKUPPROFILE::ListAllScheduledProfiles(due, now), 0);
    EXPECT_EQ(due, expected);
    // Listed again on every call; the ids appended are those of the files
    // (the ones a start takes), not the ones inside them.
    BACKUPPROFILE inner = Sample("inner-id", "x");
    inner.nextBackup = 0;
    ASSERT_EQ(BACKUPPROFILE::Save("zz-file", &inner, false), 0);
    ASSERT_EQ(BACKUPPROFILE::ListAllScheduledProfiles(due, now), 0);
    const std::vector<std::string> once = expected;
    expected.insert(expected.end(), once.begin(), once.end());
    expected.push_back("zz-file");
    EXPECT_EQ(due, expected);
    // By the clock every date above has passed.
    std::vector<std::string> byClock;
    ASSERT_EQ(BACKUPPROFILE::ListAllScheduledProfiles(byClock), 0);
    EXPECT_EQ(byClock, (std::vector<std::string>{"exactly-now", "future", "long-passed", "passed", "zz-file"}));
    // A profile that cannot be loaded ends the listing with its result.
    ::unlink(File("passed_status.json").c_str());
    due.clear();
    EXPECT_EQ(BACKUPPROFILE::ListAllScheduledProfiles(due, now), 11);
    EXPECT_EQ(due, std::vector<std::string>{"long-passed"});
}

TEST_F(ProfileStoreTest, ASaveThatFailsMidwayKeepsTheOldFile) {
    // The disk fills up once the file passes 4 KiB: either the configuration
    // or only the (larger) status no longer fits.
    const BACKUPPROFILE old = Sample("F", "Old");
    BACKUPPROFILE bigConfiguration = Sample("F", "New", 200);
    BACKUPPROFILE bigStatus = Sample("F", "New");
    for (int i = 0; i < 200; ++i) bigStatus.lastKnownIds["/gone/" + std::to_string(i)] = {1, 2, 3};
    ASSERT_LT(Configuration(bigStatus).size() * 2, 4096u);
    ASSERT_GT(Status(bigStatus).size() * 2, 4096u);

    const struct {
        const BACKUPPROFILE* next;
        const BACKUPPROFILE* configurationAfter;
    } cases[] = {{&bigConfiguration, &old}, {&bigStatus, &bigStatus}};
    for (const auto& c : cases) {
        ASSERT_EQ(BACKUPPROFILE::Save("F", &old, false), 0);
        const pid_t child = testsupport::RunInChild([&] {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{4096, 4096};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 99;
            return static_cast<int>(BACKUPPROFILE::Save("F", c.next, false));
        });
        ASSERT_EQ(testsupport::WaitForChild(child), 12);
        // The status file stays the old one; no temporary file is left.
        EXPECT_EQ(Tree(Profiles()), (std::vector<std::string>{"/F.json", "/F_status.json"}));
        EXPECT_EQ(ReadFile(File("F.json")), Utf16Le(Configuration(*c.configurationAfter)));
        EXPECT_EQ(ReadFile(File("F_status.json")), Utf16Le(Status(old)));
        BACKUPPROFILE loaded;
        ASSERT_EQ(BACKUPPROFILE::Load("F", &loaded, false), 0);
        EXPECT_EQ(loaded.name, c.configurationAfter->name);
        EXPECT_EQ(loaded.lastKnownIds, old.lastKnownIds);
    }
}

TEST_F(ProfileStoreTest, ConcurrentSavesLeaveOneWholeProfile) {
    // Two processes save different versions of one profile while a third
    // loads it: every load sees the configuration and the status of one
    // save, and the files end up whole.
    BACKUPPROFILE a = Sample("C", "A", 40);
    BACKUPPROFILE b = Sample("C", "B", 90);
    b.lastSize = 999;
    b.lastKnownIds.clear();
    ASSERT_EQ(BACKUPPROFILE::Save("C", &a, false), 0);
    auto isWhole = [&](const BACKUPPROFILE& p) {
        return (p.name == "A" && p == a) || (p.name == "B" && p == b);
    };
    testsupport::Signal go;
    std::vector<pid_t> children;
    for (const BACKUPPROFILE* p : {&a, &b}) {
        children.push_back(testsupport::RunInChild([&go, p] {
            go.Receive();
            for (int i = 0; i < 60; ++i) {
                if (BACKUPPROFILE::Save("C", p, false) != 0) return 1;
            }
            return 0;
        }));
    }
    children.push_back(testsupport::RunInChild([&] {
        go.Receive();
        for (int i = 0; i < 150; ++i) {
            BACKUPPROFILE loaded;
            if (BACKUPPROFILE::Load("C", &loaded, false) != 0) return 2;
            if (!isWhole(loaded)) return 3;
        }
        return 0;
    }));
    for (size_t i = 0; i < children.size(); ++i) go.Send();
    for (pid_t child : children) EXPECT_EQ(testsupport::WaitForChild(child), 0);

    EXPECT_EQ(Tree(Profiles()), (std::vector<std::string>{"/C.json", "/C_status.json"}));
    BACKUPPROFILE loaded;
    ASSERT_EQ(BACKUPPROFILE::Load("C", &loaded, false), 0);
    EXPECT_TRUE(isWhole(loaded));
    const std::string bytes = ReadFile(File("C.json"));
    EXPECT_TRUE(bytes == Utf16Le(Configuration(a)) || bytes == Utf16Le(Configuration(b)));
}

// A change of the configuration writes only its own half: an engine's
// status save from another process is never lost, with the profile mutex
// and where it cannot be had (the work then goes on without it). The
// profiles live on a small memory disk, so that 4,000 rounds take seconds.
TEST_F(ProfileStoreTest, ChangingTheConfigurationKeepsEveryStatusSave) {
    if (::geteuid() != 0) GTEST_SKIP() << "the processes share the system's lock folder as root";
    MakeProfiles();
    const bool memoryDisk = ::mount("tmpfs", Profiles().c_str(), "tmpfs", 0, "size=16m,mode=0700") == 0;
    struct Unmount {
        std::string path;
        bool mounted;
        ~Unmount() {
            if (mounted) ::umount2(path.c_str(), MNT_DETACH);
        }
    } unmount{Profiles(), memoryDisk};
    // Each save waits for the disk otherwise.
    const int rounds = memoryDisk ? 4000 : 400;
    WriteFile(m_tmp / "no-lock-folder", "a file, not a folder");
    struct Case {
        const char* name;
        bool mutex;
    } cases[] = {{"with the profile mutex", true}, {"without it", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.mutex) platform::SetNamedMutexFoldersForTesting(m_tmp / "no-lock-folder", m_tmp / "no-lock-folder");
        BACKUPPROFILE engine = Sample("C", "Engine");
        engine.lastFilesCount = 0;
        ASSERT_EQ(BACKUPPROFILE::Save("C", &engine, false), 0);
        testsupport::Signal go;
        const pid_t runner = testsupport::RunInChild([&] {
            go.Receive();
            for (int i = 1; i <= rounds; ++i) {
                // Each run step reads its last status back and saves the next.
                int seen = -1;
                const int32_t result = BACKUPPROFILE::Update("C", false, [&](BACKUPPROFILE& p) {
                    seen = static_cast<int>(p.lastFilesCount);
                    p.lastFilesCount = i;
                });
                if (result != 0) return 2;
                if (seen != i - 1) return 1;  // a status save was lost
            }
            return 0;
        });
        const pid_t host = testsupport::RunInChild([&] {
            go.Receive();
            for (int i = 0; i < rounds; ++i) {
                BACKUPPROFILE changed = Sample("C", "Host" + std::to_string(i), 2);
                changed.lastFilesCount = -5;  // a fresh record's status never lands
                if (BACKUPPROFILE::SaveConfiguration("C", &changed) != 0) return 3;
            }
            return 0;
        });
        go.Send();
        go.Send();
        EXPECT_EQ(testsupport::WaitForChild(runner), 0);
        EXPECT_EQ(testsupport::WaitForChild(host), 0);
        BACKUPPROFILE loaded;
        ASSERT_EQ(BACKUPPROFILE::Load("C", &loaded, false), 0);
        EXPECT_EQ(loaded.lastFilesCount, rounds);
        platform::SetNamedMutexFoldersForTesting(m_tmp / "locks", m_tmp / "locks");
    }
}

TEST_F(ProfileStoreTest, SaveConfigurationTakesTheStoredStatus) {
    BACKUPPROFILE stored = Sample("S", "Old");
    stored.lastSize = 777;
    stored.sessionHash = "hash";
    ASSERT_EQ(BACKUPPROFILE::Save("S", &stored, false), 0);
    BACKUPPROFILE changed = Sample("S", "New");
    changed.sourceItems = stored.sourceItems;
    changed.deviceVolumes = stored.deviceVolumes;
    changed.lastSize = 1;
    changed.completedItems.clear();
    ASSERT_EQ(BACKUPPROFILE::SaveConfiguration("S", &changed), 0);
    BACKUPPROFILE loaded;
    ASSERT_EQ(BACKUPPROFILE::Load("S", &loaded, false), 0);
    EXPECT_EQ(loaded.name, "New");
    EXPECT_EQ(loaded.sourceItems, changed.sourceItems);
    EXPECT_EQ(loaded.lastSize, 777);
    EXPECT_EQ(loaded.sessionHash, "hash");
    EXPECT_EQ(loaded.completedItems, stored.completedItems);
    EXPECT_EQ(ReadFile(File("S.json")), Utf16Le(Configuration(changed)));

    // A stored profile that does not load is replaced as it is; a new one
    // is saved with its own status.
    WriteText("S_status.json", "not json");
    ASSERT_EQ(BACKUPPROFILE::SaveConfiguration("S", &changed), 0);
    EXPECT_EQ(ReadFile(File("S_status.json")), Utf16Le(Status(changed)));
    ASSERT_EQ(BACKUPPROFILE::SaveConfiguration("N", &changed), 0);
    EXPECT_EQ(ReadFile(File("N_status.json")), Utf16Le(Status(changed)));
    EXPECT_EQ(BACKUPPROFILE::SaveConfiguration("../x", &changed), 7);
    EXPECT_EQ(BACKUPPROFILE::SaveConfiguration("S", nullptr), 7);
}

TEST_F(ProfileStoreTest, Validate) {
    const std::string sid = "S-1-22-1-1000";
    const std::string warning = "2 Warning: User sid not specified: logged on user ";
    const std::string mediaError = "1 Error [BACKUPPROFILE::Validate]: The destination media for the profile P is not in range ";
    enum Desktop { kNoDesktop, kNoIdentity, kDesktopUser };
    auto profile = [](std::string userSid, std::string id = "P", int32_t media = eMediaLocal, bool encrypted = false,
                      std::string passphrase = "") {
        BACKUPPROFILE p;
        p.userSid = std::move(userSid);
        p.uniqueId = std::move(id);
        p.media = media;
        p.encrypted = encrypted;
        p.passphrase = std::move(passphrase);
        return p;
    };
    const struct {
        BACKUPPROFILE profile;
        Desktop desktop;
        int32_t result;
        std::string userSidAfter;
        std::vector<std::string> logged;
    } cases[] = {
        {profile(""), kNoDesktop, 19, "", {"1 Error: Could not get explorer pid", warning + " used."}},
        {profile(""), kNoIdentity, 18, "", {"1 Error: Could not get user sid from pid=42", warning + " used."}},
        {profile(""), kDesktopUser, 0, sid, {warning + sid + " used."}},
        {profile("", ""), kDesktopUser, 20, sid, {warning + sid + " used.", "1 Error: Profile json missing id"}},
        {profile(sid, ""), kNoDesktop, 20, sid, {"1 Error: Profile json missing id"}},
        {profile(sid, "", 2, true), kNoDesktop, 20, sid, {"1 Error: Profile json missing id"}},
        {profile(sid, "P", 3, true), kNoDesktop, 21, sid, {"1 Error: Profile json encrypted but missing encryption phrase"}},
        {profile(sid, "P", 2, true), kNoDesktop, 21, sid, {"1 Error: Profile json encrypted but missing encryption phrase"}},
        {profile(sid, "P", 3, true, "AB"), kNoDesktop, 0, sid, {}},
        {profile(sid, "P", 3, false), kNoDesktop, 0, sid, {}},
        {profile(sid, "P", 4), kNoDesktop, 0, sid, {}},
        {profile(sid, "P", 5), kNoDesktop, 0, sid, {}},
        {profile(sid, "P", 6), kNoDesktop, 0, sid, {}},
        {profile(sid, "P", 7), kNoDesktop, 0, sid, {}},
        {profile(sid, "P", 2), kNoDesktop, 31, sid, {mediaError + "2"}},
        {profile(sid, "P", 8), kNoDesktop, 31, sid, {mediaError + "8"}},
        {profile(sid, "P", 0), kNoDesktop, 31, sid, {mediaError + "0"}},
        {profile(sid, "P", -1), kNoDesktop, 31, sid, {mediaError + "-1"}},
    };
    for (const auto& c : cases) {
        int asked = 0;
        DesktopUserFinder finder;
        finder.findProcess = [&] {
            ++asked;
            return c.desktop == kNoDesktop ? pid_t{0} : pid_t{42};
        };
        finder.processUserSid = [&](pid_t pid) {
            EXPECT_EQ(pid, 42);
            return c.desktop == kDesktopUser ? sid : std::string();
        };
        BACKUPPROFILE p = c.profile;
        EXPECT_EQ(BACKUPPROFILE::Validate(&p, finder), c.result) << c.result;
        EXPECT_EQ(p.userSid, c.userSidAfter);
        EXPECT_EQ(asked, c.profile.userSid.empty() ? 1 : 0);
        EXPECT_EQ(m_log, c.logged) << c.result;
        m_log.clear();
    }
    EXPECT_EQ(BACKUPPROFILE::Validate(nullptr), 17);
    EXPECT_TRUE(m_log.empty());
}

TEST_F(ProfileStoreTest, ValidateFindsTheDesktopUserOfTheLoginRecords) {
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    const std::string records = m_tmp / "utmp";
    WriteFile(records, "");
    ::setenv("QUILLMERE_UTMP", records.c_str(), 1);
    BACKUPPROFILE nobody;
    nobody.uniqueId = "P";
    nobody.media = eMediaLocal;
    EXPECT_EQ(BACKUPPROFILE::Validate(&nobody), 19);

    testsupport::SessionProcess desktop;
    ASSERT_GT(desktop.pid(), 0);
    WriteFile(records, desktop.LoginRecord(me->pw_name));
    BACKUPPROFILE mine;
    mine.uniqueId = "P";
    mine.media = eMediaLocal;
    EXPECT_EQ(BACKUPPROFILE::Validate(&mine), 0);
    ::unsetenv("QUILLMERE_UTMP");
    EXPECT_EQ(mine.userSid, UserSidText(::geteuid()));
}

TEST(ProfileHelpers, MakeSafeFolderName) {
    const struct {
        const char* name;
        const char* safe;
    } cases[] = {
        {"a/b:c", "a-b-c"},
        {"\\*?\"<>|", "-------"},
        {"Photos 2024", "Photos 2024"},
        {".", "-"},
        {"..", "--"},
        {"...", "..."},
        {"./", ".-"},
        {"", ""},
    };
    for (const auto& c : cases) {
        BACKUPPROFILE p;
        p.name = c.name;
        EXPECT_EQ(MakeSafeFolderName(p), c.safe) << c.name;
    }
}

TEST(ProfileHelpers, IsInLocalDestination) {
    const struct {
        const char* localPath;
        const char* name;
        int32_t lastMedia;
        const char* path;
        bool inside;
    } cases[] = {
        {"/backup", "P", 3, "/backup", true},
        {"/backup", "P", 3, "/backup/x", true},
        {"/backup", "P", 3, "/backups", false},
        {"/backup", "P", 3, "/Backup/x", false},  // local paths compare exactly
        {"/backup", "P", 3, "/back", false},
        {"/backup", "P", 5, "/backup/x", false},  // only a local last run
        {"/backup", "P", 4, "/backup", false},
        {"/b/$ProfileName/$ProfileName", "Docs", 3, "/b/Docs/Docs/f", true},
        {"/b/$ProfileName", "$ProfileName", 3, "/b/$ProfileName/f", true},
        {"/b/$profilename", "Docs", 3, "/b/Docs", false},  // the placeholder is exact-case
        {"/backup/", "P", 3, "/backup/", true},
        {"/backup/", "P", 3, "/backup/x", true},  // a trailing "/" still holds what lies below
        {"/backup/", "P", 3, "/backup", true},
        {"/", "P", 3, "/anything", true},
        {"", "P", 3, "/anything", false},  // no destination holds nothing
        {"", "P", 3, "", false},
    };
    for (const auto& c : cases) {
        BACKUPPROFILE p;
        p.localPath = c.localPath;
        p.name = c.name;
        p.lastMedia = c.lastMedia;
        EXPECT_EQ(BACKUPPROFILE::IsInLocalDestination(c.path, p), c.inside) << c.localPath << " " << c.path;
    }
}
