// What a cloud backup leaves out, as its restore shows it: links, FIFOs,
// sockets and device files below a source, a source that is itself a link,
// and empty folders where a profile has filters (unless it is encrypted);
// hard links come back as separate files.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <cstring>

#include "OnlineEndToEndFixture.h"

namespace {

class OnlineWhatIsLeftOut : public OnlineBackupEndToEnd {
protected:
    void TearDown() override {
        if (sock >= 0) ::close(sock);
        OnlineBackupEndToEnd::TearDown();
    }

    // The source's tree as a restore gives it back, then every kind of entry
    // the backup leaves out, and an empty folder.
    std::map<std::string, std::string> AddEntriesLeftOut() {
        WriteFile(root / "elsewhere/x.txt", "not below the source");
        std::map<std::string, std::string> expected = Tree(root / "src");
        EXPECT_EQ(::link((root / "src/a.txt").c_str(), (root / "src/hard.txt").c_str()), 0);
        expected["hard.txt"] = ReadFile(root / "src/a.txt");
        EXPECT_EQ(::symlink("a.txt", (root / "src/file-link").c_str()), 0);
        EXPECT_EQ(::symlink((root / "elsewhere").c_str(), (root / "src/folder-link").c_str()), 0);
        EXPECT_EQ(::mkfifo((root / "src/fifo").c_str(), 0600), 0);
        sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_GE(sock, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = root / "src/sock";
        if (path.size() < sizeof address.sun_path) {
            std::strcpy(address.sun_path, path.c_str());
            EXPECT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        }
        // Made only where the test may make device files.
        (void)::mknod((root / "src/null").c_str(), S_IFCHR | 0666, makedev(1, 3));
        EXPECT_EQ(::mkdir((root / "src/nothing").c_str(), 0755), 0);
        return expected;
    }

    int sock = -1;
};

TEST_P(OnlineWhatIsLeftOut, WithoutFilters) {
    CreateProfile();
    std::map<std::string, std::string> expected = AddEntriesLeftOut();
    expected["nothing/"] = "";
    const std::string status = Run();
    EXPECT_TRUE(Clean(status)) << status << Logs();
    EXPECT_NE(status.find("\"i64FilesBackedUp\":5,"), std::string::npos) << status;
    EXPECT_EQ(Restore(), expected);
}

TEST_P(OnlineWhatIsLeftOut, WithFilters) {
    // A size limit no file reaches: a filter that leaves every file in.
    sourceMembers = ",\"filter\":[{\"type\":1,\"value\":\"1000000000\"}]";
    CreateProfile();
    std::map<std::string, std::string> expected = AddEntriesLeftOut();
    if (GetParam().storage == Storage::kEncryptedNames) expected["nothing/"] = "";
    const std::string status = Run();
    EXPECT_TRUE(Clean(status)) << status << Logs();
    EXPECT_EQ(Restore(), expected);
}

// A source that is itself a link is not followed by a cloud backup: it is
// no regular file, so it counts as a failed file and nothing is stored.
TEST_P(OnlineWhatIsLeftOut, ASourceThatIsALinkIsAFailedFile) {
    CreateProfile();
    ASSERT_EQ(::rename((root / "src").c_str(), (root / "real").c_str()), 0);
    ASSERT_EQ(::symlink((root / "real").c_str(), (root / "src").c_str()), 0);
    const std::string status = Run();
    EXPECT_NE(status.find("\"iFilesErrors\":1,"), std::string::npos) << status;
    EXPECT_NE(status.find("\"i64FilesBackedUp\":0,"), std::string::npos) << status;
    EXPECT_NE(Logs().find("Skipped, not a regular file: " + root / "src"), std::string::npos) << Logs();
}

INSTANTIATE_TEST_SUITE_P(Services, OnlineWhatIsLeftOut,
                         ::testing::Values(Setup{kDropbox, Storage::kPlain}, Setup{kDropbox, Storage::kCompressed},
                                           Setup{kDropbox, Storage::kEncryptedNames}, Setup{kGoogle, Storage::kPlain},
                                           Setup{kOneDrive, Storage::kPlain}, Setup{kOneDrive, Storage::kVersioned}),
                         SetupName);

}  // namespace
