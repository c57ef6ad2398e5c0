// A continuous online run stores what changes while it watches: a new file
// and a changed one reach the service and restore equal, on every service,
// through the library over the services' fakes.
#include "OnlineEndToEndFixture.h"
#include "support/WaitFor.h"

namespace {

using OnlineContinuousRun = OnlineBackupEndToEnd;

TEST_P(OnlineContinuousRun, ANewFileAndAChangedFileAreStoredAndRestoreEqual) {
    const std::string src = root / "src";
    if (Svc().media != kGoogle.media) fake->Account("alice").SetCaseFolding(true);
    profileMembers = ",\"schedule\":{\"type\":1}";
    CreateProfile();
    Open();
    ASSERT_EQ(StartBackupProfileImpl(u"e2e"), 0);
    auto received = [&](const std::string& bytes) {
        return testsupport::WaitFor([&] {
            for (const auto& r : fake->Requests())
                if (CarriesFileBytes(Svc().media, r) && r.body.find(bytes) != std::string::npos) return true;
            return false;
        });
    };
    // Stored by the first walk (watched from before it on).
    ASSERT_TRUE(received("deep down\n")) << Logs();
    ASSERT_TRUE(received("alpha\n")) << Logs();

    // New files at the top and below a folder of the first walk, and changed
    // ones; each comes whole, so that no read meets it half-written.
    struct Change {
        const char* path;
        const char* bytes;
    };
    const Change changes[] = {
        {"new.txt", "a new file at the top\n"},
        {"sub/deep/new.txt", "a new file below\n"},
        {"a.txt", "alpha, changed and longer\n"},
        {"sub/deep/c.txt", "deep down, changed\n"},
    };
    for (const Change& c : changes) {
        WriteFile(root / "staged", c.bytes);
        fs::rename(root / "staged", src + "/" + c.path);
    }
    for (const Change& c : changes) {
        if (received(c.bytes)) continue;
        ADD_FAILURE() << c.path << " never reached the service\n" << Logs();
        break;
    }
    UninitializeLibrary();
    std::string ended;
    ASSERT_TRUE(WaitForStatus(true, ended));
    EXPECT_NE(ended.find("\"iFilesErrors\":0,"), std::string::npos) << ended;

    EXPECT_EQ(Restore(), Tree(src)) << Logs();
}

INSTANTIATE_TEST_SUITE_P(Services, OnlineContinuousRun,
                         ::testing::Values(Setup{kDropbox, Storage::kPlain}, Setup{kGoogle, Storage::kPlain},
                                           Setup{kOneDrive, Storage::kPlain}),
                         SetupName);

}  // namespace

