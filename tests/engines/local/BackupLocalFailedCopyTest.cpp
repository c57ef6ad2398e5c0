// Copies into the backup that fail: the file's stored copy stays where it
// is, the failure is counted, and only an entry that really stands in the
// copy's way is cleared.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engines/local/LocalEngineTestSupport.h"
#include "support/ChildProcess.h"

using namespace localtest;

namespace {

// A small tmpfs over a folder, taken away again at the end of the test.
class SmallDisk {
public:
    SmallDisk(const std::string& folder, const char* size) : m_folder(folder) {
        const std::string options = std::string("size=") + size + ",mode=0777";
        m_mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (m_mounted) ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    // Fills the disk up to the last `spare` bytes.
    void Fill(size_t spare) {
        struct statvfs vfs {};
        ASSERT_EQ(::statvfs(m_folder.c_str(), &vfs), 0);
        const size_t free = static_cast<size_t>(vfs.f_bavail) * vfs.f_bsize;
        ASSERT_GT(free, spare);
        WriteFile(m_folder + "/filler", std::string(free - spare, 'f'));
    }

private:
    std::string m_folder;
    bool m_mounted = false;
};

// The stored files below folder (path below it -> content), version folders
// and the backup's own files left out.
std::map<std::string, std::string> StoredFiles(const std::string& folder) {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(folder)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        const std::string name = e.path().filename().string();
        if (name == "backup.attr" || name == "backup.version") continue;
        out[std::filesystem::relative(e.path(), folder).string()] = ReadFile(e.path().string());
    }
    return out;
}

// Whether one log line holds every text.
bool AnyLogHolds(testsupport::CapturedCallbacks& logs, const std::vector<std::string>& parts) {
    std::lock_guard<std::mutex> g(logs.lock);
    for (const auto& l : logs.logs) {
        std::string text;
        platform::Utf16ToUtf8(l.text, text);
        if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return text.find(p) != std::string::npos; }))
            return true;
    }
    return false;
}

enum class Fault { FullDisk, UnreadableSource };

struct FailedCopyCase {
    const char* name;
    Fault fault;
    bool versioned;
};

class FailedCopy : public LocalEngineTest, public ::testing::WithParamInterface<FailedCopyCase> {};

}  // namespace

TEST_P(FailedCopy, TheStoredCopyStaysAndTheFailureIsCounted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small disk and to act as another account";
    const FailedCopyCase c = GetParam();
    profile.versioned = c.versioned;
    SmallDisk disk(Dest(), "4m");
    if (c.fault == Fault::FullDisk && !disk.mounted()) GTEST_SKIP() << "no tmpfs here";
    // The unreadable file is unreadable to the account the run works for.
    testsupport::SessionProcess nobody(65534, 65534);
    if (c.fault == Fault::UnreadableSource) {
        ASSERT_GT(nobody.pid(), 0);
        ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(Dest().c_str(), 0777), 0);
        userPid = nobody.pid();
    }

    std::map<std::string, std::string> before;
    for (int i = 1; i <= 5; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        const std::string bytes(64 * 1024, static_cast<char>('a' + i));
        Put("sub/" + name, bytes, 1700000000);
        before["src/sub/" + name] = bytes;
    }
    ASSERT_EQ(::chmod(Src().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((Src() + "/sub").c_str(), 0755), 0);
    const ENGINESTATUS first = Run();
    ASSERT_EQ(first.iLastError, 0);
    ASSERT_EQ(first.i64FilesBackedUp, 5);
    const std::string tree = c.versioned ? Backup() + "/current" : Backup();
    ASSERT_EQ(StoredFiles(tree), before);

    // Every file changes; none of the new copies can be made.
    for (int i = 1; i <= 5; ++i) {
        const std::string name = "sub/f" + std::to_string(i) + ".bin";
        Put(name, std::string(256 * 1024, static_cast<char>('A' + i)), 1700000100);
        if (c.fault == Fault::UnreadableSource) {
            ASSERT_EQ(::chmod((Src() + "/" + name).c_str(), 0), 0);
        }
    }
    if (c.fault == Fault::FullDisk) disk.Fill(64 * 1024);

    std::string log;
    const ENGINESTATUS second = Run(&log);
    EXPECT_EQ(second.iLastError, 0);
    EXPECT_EQ(second.iProgress, 100);
    EXPECT_EQ(second.i64FilesBackedUp, 0);
    EXPECT_EQ(second.iFilesErrors, 5) << "every failed copy is counted";
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(CountOf(log, Entry(Src() + "/sub/f" + std::to_string(i) + ".bin", 11)), 1u) << log;
    }
    EXPECT_EQ(StoredFiles(tree), before) << "the good stored copies are all still in place";
    if (c.versioned) {
        // Nothing was moved aside for copies that were never made.
        for (const auto& e : std::filesystem::directory_iterator(Backup())) {
            if (!e.is_directory() || e.path().filename() == "current") continue;
            EXPECT_TRUE(StoredFiles(e.path().string()).empty()) << e.path();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedCopy,
                         ::testing::Values(FailedCopyCase{"FullDisk", Fault::FullDisk, false},
                                           FailedCopyCase{"FullDiskVersioned", Fault::FullDisk, true},
                                           FailedCopyCase{"UnreadableSource", Fault::UnreadableSource, false},
                                           FailedCopyCase{"UnreadableSourceVersioned", Fault::UnreadableSource, true}),
                         [](const ::testing::TestParamInfo<FailedCopyCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(LocalEngineTest, OnlyAnEntryThatStandsInTheWayIsCleared) {
    struct Case {
        const char* name;
        bool versioned;
        bool filtered;  // with a filter no folder is made before its files
    } cases[] = {{"plain", false, false}, {"versioned", true, false}, {"filtered", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::system(("rm -rf '" + Src() + "' '" + Backup() + "'").c_str());
        profile.versioned = c.versioned;
        profile.filters.clear();
        if (c.filtered) profile.filters[1] = "1000000000";
        Put("x/inside.txt", "old folder");
        Put("y", "old file");
        Put("keep.txt", "k");
        ASSERT_EQ(Run().i64FilesBackedUp, 3);
        // A folder where a file now goes, a file where a folder now goes.
        ::system(("rm -rf '" + Src() + "/x' '" + Src() + "/y'").c_str());
        Put("x", "now a file", 1700000200);
        Put("y/z.txt", "now in a folder", 1700000200);
        const ENGINESTATUS status = Run();
        EXPECT_EQ(status.iLastError, 0);
        EXPECT_EQ(status.iFilesErrors, 0);
        EXPECT_EQ(status.i64FilesBackedUp, 2);
        const std::string tree = c.versioned ? Backup() + "/current" : Backup();
        EXPECT_EQ(ReadFile(tree + "/src/x"), "now a file");
        EXPECT_EQ(ReadFile(tree + "/src/y/z.txt"), "now in a folder");
        EXPECT_EQ(ReadFile(tree + "/src/keep.txt"), "k") << "what stood in no copy's way stays";
    }
}

// A folder the run's account may list but not enter: its files are there,
// only unreachable. Each is a counted failure naming the system's reason,
// never a file that does not exist.
TEST_F(LocalEngineTest, FilesInAFolderThatCannotBeEnteredAreCountedFailuresWithTheirReason) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    testsupport::SessionProcess nobody(65534, 65534);
    ASSERT_GT(nobody.pid(), 0);
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(Dest().c_str(), 0777), 0);
    userPid = nobody.pid();
    Put("open.txt", "reachable");
    Put("shut/a.txt", "a");
    Put("shut/b.txt", "b");
    ASSERT_EQ(::chmod(Src().c_str(), 0755), 0);
    // Listed (read bit), not entered (no search bit).
    ASSERT_EQ(::chmod((Src() + "/shut").c_str(), 0644), 0);

    std::string log;
    const ENGINESTATUS run = Run(&log);
    ::chmod((Src() + "/shut").c_str(), 0755);
    EXPECT_EQ(run.iLastError, 0);
    EXPECT_EQ(run.i64FilesBackedUp, 1);
    EXPECT_EQ(run.iFilesErrors, 2) << log;
    for (const char* name : {"a.txt", "b.txt"}) {
        const std::string path = Src() + "/shut/" + name;
        EXPECT_EQ(CountOf(log, Entry(path, 11) + " sstatus=\"Permission denied\""), 1u) << log;
        EXPECT_FALSE(AnyLogHolds(logs, {"File not exist", path}));
    }
}

// A copy that fails names its file and the system's reason, in the run log
// and in the failure line: a source the account cannot read, and a name the
// destination refuses (the ".gz" ending makes it too long).
TEST_F(LocalEngineTest, AFailedCopyNamesItsFileAndTheReason) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    testsupport::SessionProcess nobody(65534, 65534);
    ASSERT_GT(nobody.pid(), 0);
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(Dest().c_str(), 0777), 0);
    userPid = nobody.pid();
    profile.compressed = true;
    const std::string longName = std::string(254, 'n');
    Put("locked.txt", "secret");
    Put(longName, "long");
    Put("fine.txt", "fine");
    ASSERT_EQ(::chmod(Src().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((Src() + "/locked.txt").c_str(), 0), 0);
    std::string log;
    const ENGINESTATUS run = Run(&log);
    EXPECT_EQ(run.iFilesErrors, 2);
    EXPECT_EQ(run.i64FilesBackedUp, 1);
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {{Src() + "/locked.txt", "Permission denied"}, {Src() + "/" + longName, "File name too long"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(CountOf(log, Entry(c.path, 11) + " sstatus=\"" + c.reason + "\""), 1u) << log;
        EXPECT_TRUE(AnyLogHolds(logs, {"CLocalDrive::Put", " failed at line ", c.path + ": " + c.reason}));
    }
}
