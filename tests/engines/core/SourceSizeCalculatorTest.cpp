#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "engines/core/SourceSizeCalculator.h"
#include "support/TempDir.h"

using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// src/            a.txt (10)  skip.tmp (100, filtered)  link -> ../outside
//   sub/          b.bin (20)  empty (0)
//   excluded/     c.bin (1000)
//   deep/1/2/     d.bin (5)
// single.bin (7), a source of its own; outside/ big.bin (100000) reached only by links
class SourceSize : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"src", "src/sub", "src/excluded", "src/deep", "src/deep/1", "src/deep/1/2", "outside"})
            ASSERT_EQ(::mkdir((root / d).c_str(), 0755), 0);
        WriteFile(root / "src/a.txt", std::string(10, 'a'));
        WriteFile(root / "src/skip.tmp", std::string(100, 's'));
        WriteFile(root / "src/sub/b.bin", std::string(20, 'b'));
        WriteFile(root / "src/sub/empty", "");
        WriteFile(root / "src/excluded/c.bin", std::string(1000, 'c'));
        WriteFile(root / "src/deep/1/2/d.bin", std::string(5, 'd'));
        WriteFile(root / "single.bin", std::string(7, 'e'));
        WriteFile(root / "outside/big.bin", std::string(100000, 'x'));
        ASSERT_EQ(::symlink("../outside", (root / "src/link").c_str()), 0);
        ASSERT_EQ(::symlink((root / "outside").c_str(), (root / "linked-source").c_str()), 0);

        profile.sourceItems = {root / "src", root / "single.bin", root / "missing", root / "linked-source"};
        profile.excludes = {root / "src/excluded"};
        profile.filters = {{3, "tmp"}};
    }

    TempDir root;
    BACKUPPROFILE profile;
};

}  // namespace

TEST_F(SourceSize, SumsFilesWithoutLinksExclusionsOrFilteredFiles) {
    CSourceSizeCalculator calc;
    EXPECT_EQ(calc.Run(profile), 0);
    EXPECT_TRUE(calc.IsDone());
    EXPECT_EQ(calc.TotalSize(), 10 + 20 + 0 + 5 + 7);
    EXPECT_EQ(calc.FileCount(), 5);
}

TEST_F(SourceSize, ExclusionsCompareExactly) {
    profile.excludes = {root / "src/Excluded", root / "src/excluded/"};
    CSourceSizeCalculator calc;
    EXPECT_EQ(calc.Run(profile), 0);
    EXPECT_EQ(calc.TotalSize(), 10 + 20 + 0 + 5 + 7 + 1000);
    EXPECT_EQ(calc.FileCount(), 6);
}

TEST_F(SourceSize, ItsThreadReportsTheSameTotals) {
    CSourceSizeCalculator calc;
    calc.Start(profile);
    calc.Join();
    EXPECT_TRUE(calc.IsDone());
    EXPECT_EQ(calc.ExitCode(), 0);
    EXPECT_EQ(calc.TotalSize(), 42);
}

TEST_F(SourceSize, CancellingWhilePausedEndsWithMinusOneAndNotDone) {
    // Pausing holds the walk; the pause's sleep cancels it.
    CSourceSizeCalculator* self = nullptr;
    std::atomic<int> sleeps{0};
    CSourceSizeCalculator calc([&](uint32_t ms) {
        EXPECT_EQ(ms, 100u);
        if (++sleeps == 3) self->Stop();
    });
    self = &calc;
    calc.Pause();
    EXPECT_EQ(calc.Run(profile), -1);
    EXPECT_EQ(sleeps, 3);
    EXPECT_FALSE(calc.IsDone());
}
