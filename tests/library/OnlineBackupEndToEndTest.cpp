// Online backups run whole through the library: StartBackupProfile over the
// loopback HTTPS fakes of the three services, with an account seeded in the
// fake, and the backup read back through CreateRestoreProfile.
#include "OnlineEndToEndFixture.h"

namespace {

// A first backup reads back equal to its sources; a second run of the
// unchanged sources sends nothing.
TEST_P(OnlineBackupEndToEnd, FirstBackupRestoresEqualAndASecondRunUploadsNothing) {
    CreateProfile();
    const std::string first = Run();
    EXPECT_TRUE(Clean(first)) << first << Logs();
    EXPECT_NE(first.find("\"i64FilesBackedUp\":4,"), std::string::npos) << first;
    EXPECT_EQ(Restore(), Tree(root / "src"));

    fake->ClearRequests();
    const std::string second = Run();
    EXPECT_TRUE(Clean(second)) << second << Logs();
    EXPECT_NE(second.find("\"i64FilesBackedUp\":0,"), std::string::npos) << second;
    EXPECT_EQ(Uploads(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Services, OnlineBackupEndToEnd,
    ::testing::Values(Setup{kDropbox, Storage::kPlain}, Setup{kDropbox, Storage::kCompressed},
                      Setup{kDropbox, Storage::kEncryptedNames}, Setup{kGoogle, Storage::kPlain},
                      Setup{kGoogle, Storage::kCompressed}, Setup{kGoogle, Storage::kEncryptedNames},
                      Setup{kOneDrive, Storage::kPlain}, Setup{kOneDrive, Storage::kCompressed},
                      Setup{kOneDrive, Storage::kEncryptedNames}, Setup{kDropbox, Storage::kVersioned},
                      Setup{kGoogle, Storage::kVersioned}, Setup{kOneDrive, Storage::kVersioned}),
    SetupName);

using OnlineBackupSync = OnlineBackupEndToEnd;

// A sync-mode run removes from the destination what left the sources: a
// file and a folder with its content.
TEST_P(OnlineBackupSync, DeletedFilesAndFoldersGoFromTheDestination) {
    CreateProfile();
    ASSERT_TRUE(Clean(Run())) << Logs();
    fs::remove(root / "src/a.txt");
    fs::remove_all(root / "src/sub/deep");
    const std::string status = Run();
    EXPECT_TRUE(Clean(status)) << status << Logs();
    EXPECT_EQ(Restore(), Tree(root / "src"));
}

INSTANTIATE_TEST_SUITE_P(Services, OnlineBackupSync,
                         ::testing::Values(Setup{kDropbox, Storage::kEncryptedNames},
                                           Setup{kGoogle, Storage::kEncryptedNames},
                                           Setup{kOneDrive, Storage::kEncryptedNames}),
                         SetupName);

using OnlineBackupCutUpload = OnlineBackupEndToEnd;

// An upload cut in the middle of its session is neither counted nor taken
// for done: the next run sends the whole file again from its start.
TEST_P(OnlineBackupCutUpload, IsNotCountedAndGoesWholeNextRun) {
    CreateProfile();
    ASSERT_TRUE(Clean(Run())) << Logs();
    // A chunk and a little: the second request of its session is cut.
    std::string big(kBigSize, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    WriteFile(root / "src/big.bin", big);
    switch (Svc().media) {
    case 5:
        fake->AddFault(EndpointHost::DropboxContent,
                       Fault::CutRequest(1000).On("POST", "/2/files/upload_session/(append_v2|finish)").Times(-1));
        break;
    case 6:
        fake->AddFault(EndpointHost::GoogleApi, Fault::CutRequest(1000).On("PUT", "/upload/.*").Nth(2).Times(-1));
        break;
    default:
        fake->AddFault(EndpointHost::OneDriveApi,
                       Fault::CutRequest(1000).On("PUT", "/upload/sessions/.*").Nth(2).Times(-1));
        break;
    }
    const std::string cut = Run();
    EXPECT_NE(cut.find("\"i64FilesBackedUp\":0,"), std::string::npos) << cut;
    EXPECT_FALSE(Clean(cut)) << cut;

    fake->ClearFaults();
    fake->ClearRequests();
    const std::string whole = Run();
    EXPECT_TRUE(Clean(whole)) << whole << Logs();
    EXPECT_NE(whole.find("\"i64FilesBackedUp\":1,"), std::string::npos) << whole;
    // Nothing but the file went up, all of it, once.
    EXPECT_EQ(UploadedBytes(), kBigSize);
    EXPECT_EQ(Restore(), Tree(root / "src"));
}

INSTANTIATE_TEST_SUITE_P(Services, OnlineBackupCutUpload,
                         ::testing::Values(Setup{kDropbox, Storage::kPlain}, Setup{kGoogle, Storage::kPlain},
                                           Setup{kOneDrive, Storage::kPlain}),
                         SetupName);

using OnlineBackupForeignChanges = OnlineBackupEndToEnd;

// A file another client put into the backup's folder is removed by the
// next run, which reads the service's change log first.
TEST_P(OnlineBackupForeignChanges, AForeignFileIsUndoneNextRun) {
    CreateProfile();
    ASSERT_TRUE(Clean(Run())) << Logs();
    const std::string set = RemoteRoot();
    ASSERT_FALSE(set.empty());
    std::string googleFolder;
    if (Svc().media == 5) {
        dropbox->Plant("alice", set + "/src/sub/foreign.txt", "not ours");
    } else {
        googleFolder = fakecloud::FakeGoogle::kRootId;
        // The drive's "/" is a folder of its own in the account's root.
        for (const std::string& name : SplitPath("/" + std::string(CGoogleDrive::kRootTitle) + set + "/src/sub")) {
            const auto child = google->FindChild(googleFolder, name);
            ASSERT_TRUE(child) << name;
            googleFolder = child->id;
        }
        google->Add("foreign.txt", googleFolder, "not ours");
    }
    const std::string status = Run();
    EXPECT_TRUE(Clean(status)) << status << Logs();
    if (Svc().media == 5) EXPECT_FALSE(fake->Account("alice").Get(set + "/src/sub/foreign.txt"));
    else EXPECT_FALSE(google->FindChild(googleFolder, "foreign.txt"));
    EXPECT_EQ(Restore(), Tree(root / "src"));
}

INSTANTIATE_TEST_SUITE_P(Services, OnlineBackupForeignChanges,
                         ::testing::Values(Setup{kDropbox, Storage::kPlain}, Setup{kGoogle, Storage::kPlain}),
                         SetupName);

// A restore job keeps its token in the machine-bound text form, which gives
// a text back up to its first zero code unit: a token holding one would be
// read back as another, so the job is refused and nothing is kept.
class OnlineRestoreJobToken : public OnlineBackupEndToEnd {};

TEST_P(OnlineRestoreJobToken, ATokenHoldingAZeroIsRefused) {
    relay->AddRefreshToken(Svc().tokenType, std::string("refresh\0tail", 12), "alice");
    const std::string json = "{\"source\":{\"media\":" + std::to_string(Svc().media) +
                             ",\"item\":[]},\"destination\":{\"location\":\"" + root / "restored" +
                             "\",\"accountname\":\"alice\",\"authorizationresult\":\"refresh\\u0000tail\"}}";
    Open();
    EXPECT_NE(CreateRestoreProfileImpl(u"job", W(json).c_str()), 0);
    UninitializeLibrary();
    for (const auto& e : fs::recursive_directory_iterator(root.path()))
        EXPECT_NE(e.path().filename(), "job.json") << e.path();
    std::lock_guard<std::mutex> g(cap->lock);
    EXPECT_TRUE(cap->restores.empty());
}

INSTANTIATE_TEST_SUITE_P(Services, OnlineRestoreJobToken, ::testing::Values(Setup{kDropbox, Storage::kPlain}),
                         SetupName);

}  // namespace
