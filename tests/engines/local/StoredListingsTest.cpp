// Listings made ahead of the scan are the ones the scan would have made,
// whether the threads were idle or busy when a folder was asked for, taken
// in another order than asked or left out.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "drives/LocalDrive.h"
#include "engines/local/StoredListings.h"
#include "support/TempDir.h"

namespace {

std::string Describe(const LocalItemList& items) {
    std::string text;
    for (const LOCALITEM& item : items)
        text += item.name + (item.directory ? "/" : " " + std::to_string(item.filesize)) + "\n";
    return text;
}

}  // namespace

TEST(StoredListings, EveryFolderListedAheadIsWhatTheScanWouldList) {
    testsupport::TempDir root;
    constexpr int kFolders = 60;
    for (int f = 0; f < kFolders; ++f) {
        const std::string folder = root / ("f" + std::to_string(f));
        std::filesystem::create_directories(folder + "/sub");
        for (int i = 0; i <= f % 7; ++i)
            testsupport::WriteFile(folder + "/file" + std::to_string(i), std::string(static_cast<size_t>(i * 10 + f), 'x'));
    }
    CLocalDrive scan;
    scan.SetRoot(root.path());

    for (const int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        CStoredListings listings(threads, [&root](CLocalDrive& drive, const std::function<void()>& body) {
            drive.SetRoot(root.path());
            body();
        });
        // Asked for in a burst, more than the threads can take at once.
        for (int f = 0; f < kFolders; ++f) listings.Ahead("/f" + std::to_string(f));
        // Taken from the last, so some are done, some running and some not
        // begun; every third is left out.
        for (int f = kFolders - 1; f >= 0; --f) {
            const std::string rel = "/f" + std::to_string(f);
            if (f % 3 == 0) {
                listings.Forget(rel);
                continue;
            }
            LocalItemList ahead, direct;
            ASSERT_TRUE(listings.List(scan, rel, ahead)) << rel;
            ASSERT_TRUE(scan.ListDirectory(rel, direct)) << rel;
            EXPECT_EQ(Describe(ahead), Describe(direct)) << rel;
        }
        // A folder asked for again after it was taken is listed again.
        listings.Ahead("/f1");
        LocalItemList again, direct;
        ASSERT_TRUE(listings.List(scan, "/f1", again));
        ASSERT_TRUE(scan.ListDirectory("/f1", direct));
        EXPECT_EQ(Describe(again), Describe(direct));
    }
}
