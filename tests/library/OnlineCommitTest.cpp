// What a run over the services calls stored: a file read whole, and a
// removal the service confirmed.
#include <fcntl.h>
#include <sys/stat.h>

#include "OnlineEndToEndFixture.h"

namespace {

// Where the bytes of a chunk request start in the file, whichever service;
// -1 for a request that carries none.
int64_t ChunkStart(const fakecloud::FakeRequest& r) {
    const std::string range = r.Header("Content-Range");
    if (range.rfind("bytes ", 0) == 0) return std::atoll(range.c_str() + 6);
    const std::string arg = r.Header("Dropbox-API-Arg");
    const size_t at = arg.find("\"offset\":");
    return at == std::string::npos ? -1 : std::atoll(arg.c_str() + at + 9);
}

class OnlineChangedWhileSent : public OnlineBackupEndToEnd {
protected:
    // Rewrites the source from the fake while its second chunk is in
    // flight, for the next `reads` reads: in place keeping its size (its
    // time set apart from the open's, which a write within one clock tick
    // may share), or replaced by a rename.
    void ChangeWhileSent(int reads) {
        auto left = std::make_shared<std::atomic<int>>(reads);
        auto number = std::make_shared<std::atomic<int>>(0);
        auto previous = std::make_shared<std::atomic<int64_t>>(-1);
        const std::string path = root / "src/big.bin";
        const auto rewrite = [left, number, previous, path](const fakecloud::FakeRequest& r,
                                                            fakecloud::FakeResponse&) {
            // The second piece of a read: the first that starts past 0.
            const int64_t start = ChunkStart(r);
            if (start < 0) return;
            const bool second = start > 0 && previous->exchange(start) == 0;
            if (start == 0) previous->store(0);
            if (!second || left->fetch_sub(1) <= 0) return;
            const int n = ++*number;
            const std::string bytes(kSize, static_cast<char>('A' + n));
            if (n % 2 == 1) {
                const int fd = ::open(path.c_str(), O_WRONLY);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
                const struct timespec times[2] = {{0, UTIME_OMIT}, {1400000000 + n, 0}};
                ASSERT_EQ(::futimens(fd, times), 0);
                ::close(fd);
            } else {
                WriteFile(path + ".new", bytes);
                ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
            }
        };
        fake->RewriteAnswers(EndpointHost::DropboxContent, "POST", ".*", rewrite);
        fake->RewriteAnswers(EndpointHost::GoogleApi, "PUT", "/upload/.*", rewrite);
        fake->RewriteAnswers(EndpointHost::OneDriveApi, "PUT", ".*", rewrite);
    }
    static constexpr size_t kSize = 3 * 1048576 + 7;
};

// A file rewritten while its second chunk is on its way is sent again, and
// stored as it is then; one that changes on every read is a failed file
// whose earlier copy stays. Never a copy half old, half new.
TEST_P(OnlineChangedWhileSent, IsSentAgainOrFailsKeepingTheEarlierCopy) {
    WriteFile(root / "src/big.bin", "earlier");
    CreateProfile();
    ASSERT_TRUE(Clean(Run())) << Logs();
    std::string first(kSize, '\0');
    for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>((i * 2654435761u) >> 13);
    WriteFile(root / "src/big.bin", first);

    ChangeWhileSent(2);
    const std::string failed = Run();
    EXPECT_NE(failed.find("\"iFilesErrors\":1,"), std::string::npos) << failed << Logs();
    auto expected = Tree(root / "src");
    expected["big.bin"] = "earlier";
    EXPECT_EQ(Restore(), expected);

    fake->ClearAnswerRewrites();
    WriteFile(root / "src/big.bin", first);
    ChangeWhileSent(1);
    const std::string again = Run();
    EXPECT_TRUE(Clean(again)) << again << Logs();
    EXPECT_EQ(Restore(), Tree(root / "src"));
}

INSTANTIATE_TEST_SUITE_P(Services, OnlineChangedWhileSent,
                         ::testing::Values(Setup{kDropbox, Storage::kPlain}, Setup{kGoogle, Storage::kPlain},
                                           Setup{kOneDrive, Storage::kPlain}),
                         SetupName);

using OnlineRefusedRemoval = OnlineBackupEndToEnd;

// A removal the service refuses is a failed file, and the run after removes
// the copy: a restore never brings back what the user deleted.
TEST_P(OnlineRefusedRemoval, IsRemovedByTheNextRun) {
    CreateProfile();
    ASSERT_TRUE(Clean(Run())) << Logs();
    fs::remove(root / "src/a.txt");
    if (Svc().media == 5)
        fake->AddFault(EndpointHost::DropboxApi, Fault::Status(503).On("POST", "/2/files/delete.*").Times(-1));
    else
        fake->AddFault(EndpointHost::GoogleApi, Fault::Status(503).On("DELETE", "/drive/v2/files/.*").Times(-1));
    const std::string refused = Run();
    EXPECT_FALSE(Clean(refused)) << refused;
    fake->ClearFaults();
    const std::string next = Run();
    EXPECT_TRUE(Clean(next)) << next << Logs();
    EXPECT_EQ(Restore(), Tree(root / "src"));
}

INSTANTIATE_TEST_SUITE_P(Services, OnlineRefusedRemoval,
                         ::testing::Values(Setup{kDropbox, Storage::kPlain}, Setup{kGoogle, Storage::kPlain}),
                         SetupName);

}  // namespace
