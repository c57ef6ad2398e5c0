// The write-out a restore runs beside its copies: it starts on the nearest
// folder that is there, and stopping it never waits out its step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "drives/LocalWriteOut.h"
#include "support/TempDir.h"

using localfs::BackgroundWriteOut;
using testsupport::TempDir;

namespace {

// Long enough that a stop that waited for the step would time the test out.
constexpr std::chrono::hours kLongStep{1};

TEST(BackgroundWriteOutTest, StartsOnTheNearestFolderThatIsThere) {
    TempDir root;
    ASSERT_EQ(::mkdir((root / "made").c_str(), 0755), 0);
    ASSERT_EQ(::close(::creat((root / "file").c_str(), 0644)), 0);
    const struct {
        const char* name;
        std::string folder;
        bool running;
    } cases[] = {
        {"a folder that is there", root / "made", true},
        {"folders the run is still to make", root / "made/not/yet", true},
        {"below a file", root / "file/below", false},
        {"no folder named", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackgroundWriteOut writeOut(c.folder, kLongStep);
        EXPECT_EQ(writeOut.Running(), c.running);
    }
}

TEST(BackgroundWriteOutTest, StopsAtOnceFromAnyThreadAnyNumberOfTimes) {
    TempDir root;
    {
        // Stopped only by going: the destructor does not wait out the step.
        BackgroundWriteOut writeOut(root.path(), kLongStep);
        ASSERT_TRUE(writeOut.Running());
    }
    BackgroundWriteOut writeOut(root.path(), kLongStep);
    ASSERT_TRUE(writeOut.Running());
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { writeOut.Stop(); });
    for (std::thread& t : stoppers) t.join();
    EXPECT_FALSE(writeOut.Running());
    writeOut.Stop();
    EXPECT_FALSE(writeOut.Running());
}

}  // namespace
