// What a local backup leaves out, as its restore shows it: links, FIFOs,
// sockets and device files below a source; empty folders, kept only by an
// encrypted profile without filters; hard links come back as separate files.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "engines/local/LocalEngineTestSupport.h"

using namespace localtest;

namespace {

struct Mode {
    const char* name;
    bool compressed, encrypted, versioned, filtered;
    bool keepsEmptyFolder;
};

class WhatIsLeftOut : public LocalEngineTest, public ::testing::WithParamInterface<Mode> {};

}  // namespace

TEST_P(WhatIsLeftOut, OnlyFilesAndFoldersComeBackAndHardLinksComeBackApart) {
    const Mode mode = GetParam();
    profile.compressed = mode.compressed;
    profile.versioned = mode.versioned;
    if (mode.encrypted) UseEncryption();
    // A size limit no file reaches: a filter that leaves every file in.
    if (mode.filtered) profile.filters = {{1, "1000000000"}};

    Put("a.txt", "alpha");
    Put("sub/b.txt", "beta");
    ASSERT_EQ(::link((Src() + "/a.txt").c_str(), (Src() + "/hard.txt").c_str()), 0);
    ASSERT_TRUE(CreateDirectoryTree(root / "elsewhere", false));
    WriteFile(root / "elsewhere/x.txt", "not below the source");
    ASSERT_EQ(::symlink("a.txt", (Src() + "/file-link").c_str()), 0);
    ASSERT_EQ(::symlink((root / "elsewhere").c_str(), (Src() + "/folder-link").c_str()), 0);
    ASSERT_EQ(::mkfifo((Src() + "/fifo").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sockPath = Src() + "/sock";
    ASSERT_LT(sockPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, sockPath.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A device file needs the right to make one; without it the rest holds.
    const bool device = ::mknod((Src() + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    ASSERT_EQ(::mkdir((Src() + "/nothing").c_str(), 0755), 0);

    const ENGINESTATUS run = Run();
    ::close(sock);
    EXPECT_EQ(run.iLastError, 0);
    EXPECT_EQ(run.i64FilesBackedUp, 3) << "a.txt, hard.txt and sub/b.txt";

    const ENGINESTATUS restored = RestoreAll(root / "out");
    EXPECT_EQ(restored.iLastError, 0);
    EXPECT_EQ(restored.iFilesErrors, 0);
    const std::string back = root / (mode.versioned ? "out/P1/current/src" : "out/P1/src");
    std::map<std::string, std::string> expected = {
        {"a.txt", "alpha"}, {"hard.txt", "alpha"}, {"sub/", ""}, {"sub/b.txt", "beta"}};
    if (mode.keepsEmptyFolder) expected["nothing/"] = "";
    EXPECT_EQ(restoretest::Tree(back), expected) << (device ? "" : "(no device file could be made)");
    struct stat a {}, hard {};
    ASSERT_EQ(::lstat((back + "/a.txt").c_str(), &a), 0);
    ASSERT_EQ(::lstat((back + "/hard.txt").c_str(), &hard), 0);
    EXPECT_NE(a.st_ino, hard.st_ino) << "two files, not one linked twice";
    EXPECT_EQ(a.st_nlink, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, WhatIsLeftOut,
    ::testing::Values(Mode{"plain", false, false, false, false, false},
                      Mode{"compressed", true, false, false, false, false},
                      Mode{"versioned", false, false, true, false, false},
                      Mode{"encrypted", false, true, false, false, true},
                      Mode{"plainFiltered", false, false, false, true, false},
                      Mode{"encryptedFiltered", true, true, false, true, false}),
    [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });
