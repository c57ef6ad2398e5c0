// The walker that keeps the way to the last folder it opened: a folder
// moved away from the way is never stepped back out of into where it went.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "drives/LocalFs.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// The path the descriptor's folder has now.
std::string PathOf(const localfs::UniqueFd& fd) {
    std::error_code error;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd.Get()), error).string();
}

}  // namespace

TEST(FolderWalker, StepsUpOnlyToTheFoldersItCameThrough) {
    testsupport::TempDir root;
    const std::string base = root / "base";
    fs::create_directories(base + "/a/b/c/x");
    fs::create_directories(base + "/a/d");
    fs::create_directories(root / "outside");
    localfs::UniqueFd top(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(top);
    localfs::FolderWalker walker;
    ASSERT_TRUE(walker.Reset(top.Get()));

    EXPECT_EQ(PathOf(walker.Open("a/b/c", false)), base + "/a/b/c");
    EXPECT_EQ(PathOf(walker.Open("a/b", false)), base + "/a/b");
    EXPECT_EQ(PathOf(walker.Open("a/d", false)), base + "/a/d");
    EXPECT_EQ(PathOf(walker.Open("", false)), base);
    EXPECT_EQ(PathOf(walker.Open("a/b/c", false)), base + "/a/b/c");

    // "c" moved out of the way below it: the ".." of "c" is no folder the
    // walker came through, and the way is taken again from the base.
    EXPECT_EQ(PathOf(walker.Open("a/b/c/x", false)), base + "/a/b/c/x");
    fs::rename(base + "/a/b/c", root / "outside/c");
    EXPECT_EQ(PathOf(walker.Open("a/b/y", true)), base + "/a/b/y");
    EXPECT_FALSE(fs::exists(root / "outside/y"));
    EXPECT_TRUE(fs::exists(root / "outside/c/x"));

    // A link on the way is not followed, nor are "." and "..".
    fs::create_directory_symlink(root / "outside", base + "/a/link");
    EXPECT_FALSE(walker.Open("a/link", true));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(walker.Open("a/../a", false));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(PathOf(walker.Open("a/new/deeper", true)), base + "/a/new/deeper");
}
