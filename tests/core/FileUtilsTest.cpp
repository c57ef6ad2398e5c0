/*
 * Runs the file helpers on real files and then compares their return values with what is on disk.
 * Every test works in temporary folders of its own, and counting the entries after a save or copy
 * shows that no temporary file stays behind. The file-size limit and the working directory belong
 * to the whole process, so the tests that change them put them back once the helper has run. A
 * changed root folder cannot be put back that way, so that test uses a child process.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include "core/Utils.h"
#include "platform/Time.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {
// Hidden entries count too, since just "." and ".." are skipped. A folder that cannot be opened
// gives 0 like an empty one, so a 0 needs a separate check that the folder exists.
int CountEntries(const std::string& folder) {
    int n = 0;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
        closedir(d);
    }
    return n;
}
}  // namespace

TEST(FileUtils, SizeAndTime) {
    TempDir dir;
    WriteFile(dir / "f", "12345");
    const struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    EXPECT_EQ(GetFileSizeByPath(dir / "f"), 5);
    EXPECT_EQ(GetFileSizeByPath(dir / "missing"), -1);
    EXPECT_EQ(GetFileSizeByPath(dir.path()), -1);
    EXPECT_EQ(GetFileModifiedTime(dir / "f"), 1600000000);
    // A missing file gives the current time rather than an error value; the 5 seconds allow for a
    // slow run.
    EXPECT_NEAR(GetFileModifiedTime(dir / "missing"), time(nullptr), 5);
    int64_t size = 0, t = 0;
    EXPECT_TRUE(GetFileSizeAndTime(dir / "f", size, t));
    EXPECT_EQ(size, 5);
    EXPECT_EQ(t, 1600000000);
    EXPECT_FALSE(GetFileSizeAndTime(dir.path(), size, t));
}

TEST(FileUtils, LoadWithTerminator) {
    TempDir dir;
    WriteFile(dir / "six", "abcdef");
    std::vector<char> buf;
    EXPECT_EQ(LoadFileIntoMemoryBuffer(dir / "six", buf, 100, true), 6);
    // 6 bytes of text plus 2 zero bytes, enough to end UTF-16 text; the returned 6 leaves the
    // terminator out.
    ASSERT_EQ(buf.size(), 8u);
    EXPECT_EQ(buf[6], 0);
    EXPECT_EQ(buf[7], 0);
    EXPECT_EQ(LoadFileIntoMemoryBuffer(dir / "six", buf, 100, false), 6);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "abcdef");
    EXPECT_EQ(LoadFileIntoMemoryBuffer(dir / "six", buf, 5, false), -1);  // over the limit
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(LoadFileIntoMemoryBuffer(dir.path(), buf, 100, false), -1);
    // Here the limit itself is refused: 2^31 is one more than a signed 32-bit size can hold,
    // though the file has just 6 bytes.
    EXPECT_EQ(LoadFileIntoMemoryBuffer(dir / "six", buf, int64_t{1} << 31, false), -1);
    // A plain open of a pipe for reading waits for a writer, and none comes here, so a loader that
    // did not refuse the pipe would hang this test.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(LoadFileIntoMemoryBuffer(dir / "fifo", buf, 100, false), -1);  // never blocks
}

TEST(FileUtils, SaveReplacesAtomically) {
    TempDir dir;
    const std::string path = dir / "f";
    ASSERT_TRUE(SaveBufferToFile(path, "old", 3));
    // Replacing a file by rename needs write permission on its folder, not on the file.
    chmod(path.c_str(), 0444);  // read-only: still replaced
    ASSERT_TRUE(SaveBufferToFile(path, "new!", 4, 0600));
    EXPECT_EQ(ReadFile(path), "new!");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(CountEntries(dir.path()), 1);  // no temporary left
    EXPECT_FALSE(SaveBufferToFile("", "x", 1));
    EXPECT_FALSE(SaveBufferToFile(path, "x", -1));
}

TEST(FileUtils, FailedSaveKeepsOldBytes) {
    TempDir dir;
    const std::string path = dir / "f";
    ASSERT_TRUE(SaveBufferToFile(path, "old", 3));
    // The target is a non-empty folder's place: rename fails, nothing changes.
    ASSERT_TRUE(CreateDirectoryTree(dir / "blocked/inner", false));
    EXPECT_FALSE(SaveBufferToFile(dir / "blocked", "x", 1));
    EXPECT_TRUE(PathExistsAs(dir / "blocked/inner", true));
    // A full disk: the write fails (a file-size limit works for root too).
    {
        // Writing past the size limit raises SIGXFSZ, which ends the process by default. With the
        // signal ignored, the write returns an error instead.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit old {};
        getrlimit(RLIMIT_FSIZE, &old);
        struct rlimit small = old;
        // Just the soft limit drops, so the old value can be set again without privileges. With
        // 4096 bytes against 1024, the save may fail after part of the data is written.
        small.rlim_cur = 1024;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const std::string big(4096, 'x');
        const bool saved = SaveBufferToFile(path, big.data(), static_cast<int64_t>(big.size()));
        setrlimit(RLIMIT_FSIZE, &old);
        EXPECT_FALSE(saved);
        EXPECT_EQ(ReadFile(path), "old");
    }
    EXPECT_EQ(CountEntries(dir.path()), 2);
}

TEST(FileUtils, CopyKeepsTimeAndFailureKeepsTarget) {
    TempDir dir;
    WriteFile(dir / "src", std::string(200000, 'z'));
    const struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "src").c_str(), times, 0), 0);
    EXPECT_TRUE(CopyFileKeepingTime(dir / "src", dir / "dst", true));
    EXPECT_EQ(ReadFile(dir / "dst"), std::string(200000, 'z'));
    EXPECT_EQ(GetFileModifiedTime(dir / "dst"), 1500000000);
    EXPECT_FALSE(CopyFileKeepingTime(dir / "missing", dir / "dst", false));
    EXPECT_EQ(GetFileSizeByPath(dir / "dst"), 200000);  // nothing lost
    EXPECT_EQ(CountEntries(dir.path()), 2);
}

TEST(FileUtils, DeleteRefusesRootAndEmpty) {
    EXPECT_FALSE(DeleteFileOrFolder(""));
    EXPECT_FALSE(DeleteFileOrFolder("/"));
    EXPECT_FALSE(DeleteFileOrFolder("//"));
    TempDir dir;
    WriteFile(dir / "f", "x");
    ASSERT_TRUE(CreateDirectoryTree(dir / "d", false));
    EXPECT_TRUE(DeleteFileOrFolder(dir / "f"));
    EXPECT_TRUE(DeleteFileOrFolder(dir / "d", true));
    EXPECT_FALSE(DeleteFileOrFolder(dir / "f"));
}

// The root folder written another way is still the root folder. The child
// runs with a temporary folder as its root, so a fault empties only that.
TEST(FileUtils, DeleteRefusesRootWrittenAnotherWay) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change the root folder";
    TempDir dir;
    // The return value becomes the exit status: 2 and 3 mean the setup failed, 4 that deleting the
    // root reported success, 5 that content was lost.
    const pid_t child = testsupport::RunInChild([&] {
        // chroot leaves the working directory where it was, outside the new root, so chdir must
        // follow it.
        if (::chroot(dir.path().c_str()) != 0 || ::chdir("/") != 0) return 2;
        if (!CreateDirectoryTree("/tmp/sub", false)) return 3;
        WriteFile("/keep", "x");
        // All of these resolve to the root, where ".." leads back to the root itself. /tmp/sub
        // must exist for the longest: /tmp/sub/../.. climbs two levels and ends at /.
        for (const char* path : {"/..", "/.", "/./", "/tmp/..", "/tmp/sub/../..", "//.."}) {
            if (DeleteFileOrFolder(path) || DeleteFileOrFolder(path, true)) return 4;
            DeleteDirectoryTree(path, true);
            DeleteDirectoryTree(path, false);
            if (ReadFile("/keep") != "x" || !PathExists("/tmp/sub")) return 5;
        }
        return 0;
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(testsupport::WaitForChild(child), 0);
    EXPECT_EQ(ReadFile(dir / "keep"), "x");
}

TEST(FileUtils, TreeDeleteNeverFollowsLinks) {
    TempDir outside, dir;
    WriteFile(outside / "precious", "keep me");
    ASSERT_TRUE(CreateDirectoryTree(dir / "tree/sub/deeper", false));
    WriteFile(dir / "tree/sub/deeper/f", "x");
    WriteFile(dir / "tree/f", "x");
    ASSERT_EQ(symlink(outside.path().c_str(), (dir / "tree/sub/link").c_str()), 0);
    ASSERT_EQ(symlink((outside / "precious").c_str(), (dir / "tree/filelink").c_str()), 0);

    // With true the folder is emptied but kept; with false, further down, it goes too, even with a
    // trailing slash in the path.
    DeleteDirectoryTree(dir / "tree", true);
    EXPECT_TRUE(PathExistsAs(dir / "tree", true));
    EXPECT_EQ(CountEntries(dir / "tree"), 0);
    EXPECT_EQ(ReadFile(outside / "precious"), "keep me");

    DeleteDirectoryTree(dir / "tree/", false);
    EXPECT_FALSE(PathExists(dir / "tree"));
}

TEST(FileUtils, TreeDeleteOfLinkRemovesOnlyLink) {
    TempDir outside, dir;
    WriteFile(outside / "precious", "keep me");
    ASSERT_EQ(symlink(outside.path().c_str(), (dir / "link").c_str()), 0);
    DeleteDirectoryTree(dir / "link", false);
    EXPECT_EQ(ReadFile(outside / "precious"), "keep me");
    EXPECT_FALSE(PathExists(dir / "link"));
}

TEST(FileUtils, TreeDeleteLeavesRelativePaths) {
    TempDir dir;
    char* old = getcwd(nullptr, 0);
    ASSERT_NE(old, nullptr);
    const std::string oldCwd = old;
    free(old);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ASSERT_TRUE(CreateDirectoryTree(dir / "rel", false));
    WriteFile(dir / "rel/f", "x");
    // The working directory is the temporary folder, so "rel" names a real folder: it survives
    // because the path is relative, not because nothing was found.
    DeleteDirectoryTree("rel", false);
    EXPECT_TRUE(PathExists(dir / "rel/f"));
    ASSERT_EQ(chdir(oldCwd.c_str()), 0);
}

// The temporary file beside the target must fit in a file name too.
TEST(FileUtils, SaveAndCopyTakeNamesUpToTheFileSystemLimit) {
    std::string accents;
    // 127 letters of two bytes make 254 bytes, and the "a" added below brings the name to 255, so
    // the limit is met in bytes, not letters.
    for (int i = 0; i < 127; ++i) accents += "\xC3\xA9";
    for (const std::string& name : {std::string(255, 'n'), accents + "a"}) {
        SCOPED_TRACE(name.size());
        TempDir dir;
        const std::string target = dir / name;  // 255 bytes: NAME_MAX on ext4, tmpfs, xfs
        EXPECT_TRUE(SaveBufferToFile(target, "x", 1));
        EXPECT_EQ(ReadFile(target), "x");
        EXPECT_TRUE(SaveBufferToFile(target, "xy", 2));
        EXPECT_EQ(ReadFile(target), "xy");
        WriteFile(dir / "source", "y");
        EXPECT_TRUE(CopyFileKeepingTime(dir / "source", target, false));
        EXPECT_EQ(ReadFile(target), "y");
        EXPECT_TRUE(CopyFileKeepingTime(dir / "source", target, true));
        EXPECT_EQ(CountEntries(dir.path()), 2);  // no temporary left
    }
}
