// Every stored name of an online backup belongs to one source path and every
// remote set to one profile: a twin new in a continuous run, a left-out name
// beside a kept one, and a second profile of the same name on one account,
// through the library over the services' fakes (Dropbox and OneDrive fold
// case; Google Drive does not, but the run's caches do).
#include "OnlineEndToEndFixture.h"
#include "support/WaitFor.h"

namespace {

using OnlineClaims = OnlineBackupEndToEnd;

class OnlineClaimsRun : public OnlineClaims {
protected:
    void SetUp() override {
        OnlineClaims::SetUp();
        if (Svc().media != kGoogle.media) fake->Account("alice").SetCaseFolding(true);
    }
    // Whether the service received a request carrying these bytes.
    bool Received(const std::string& bytes) {
        for (const auto& r : fake->Requests())
            if (r.body.find(bytes) != std::string::npos) return true;
        return false;
    }
    // The profile as CreateProfile makes it, with other members of "source".
    void ChangeProfile(const std::string& members) {
        sourceMembers = members;
        CreateProfile();
    }
};

using OnlineClaimsContinuous = OnlineClaimsRun;

// A twin new while a continuous run watches is a counted failed file: the
// stored name's copy keeps its bytes on every service, nothing replaces or
// deletes it.
TEST_P(OnlineClaimsContinuous, ATwinNewInAContinuousRunIsCountedAndTheStoredCopyKeepsItsBytes) {
    const std::string src = root / "src";
    WriteFile(src + "/c.txt", "lower c\n");
    profileMembers = ",\"schedule\":{\"type\":1}";
    CreateProfile();
    Open();
    ASSERT_EQ(StartBackupProfileImpl(u"e2e"), 0);
    // Stored by the first walk (watched from before it on).
    ASSERT_TRUE(testsupport::WaitFor([&] { return Received("lower c\n"); })) << Logs();
    WriteFile(src + "/C.txt", "UPPER C, longer\n");
    // Changes are taken in order: once the last is sent, the twin was seen.
    // It comes whole, so that no read meets it half-written.
    WriteFile(root / "z.txt", "the last change of the run\n");
    fs::rename(root / "z.txt", src + "/z.txt");
    EXPECT_TRUE(testsupport::WaitFor([&] { return Received("the last change of the run\n"); })) << Logs();
    UninitializeLibrary();
    std::string ended;
    ASSERT_TRUE(WaitForStatus(true, ended));
    EXPECT_NE(ended.find("\"iFilesErrors\":1,"), std::string::npos) << ended;

    std::map<std::string, std::string> want = Tree(src);
    want.erase("C.txt");
    EXPECT_EQ(Restore(), want) << Logs();
}

// A left-out name equal but for case to a kept one is no failed file: in
// sync mode its stored copy goes, and the kept one is stored under its own
// name with its own bytes.
TEST_P(OnlineClaimsRun, ALeftOutNameGivesWayToItsTwinAndSyncRemovesItsCopy) {
    const std::string src = root / "src";
    WriteFile(src + "/Note.txt", "the note, left out later\n");
    CreateProfile();
    ASSERT_TRUE(Clean(Run())) << Logs();

    WriteFile(src + "/note.txt", "the wanted note\n");
    ChangeProfile(",\"exclude\":[{\"path\":\"" + src + "/Note.txt\"}]");
    const std::string second = Run();
    EXPECT_TRUE(Clean(second)) << second << Logs();

    std::map<std::string, std::string> want = Tree(src);
    want.erase("Note.txt");
    EXPECT_EQ(Restore(), want) << Logs();
}

INSTANTIATE_TEST_SUITE_P(Services, OnlineClaimsRun,
                         ::testing::Values(Setup{kDropbox, Storage::kPlain}, Setup{kGoogle, Storage::kPlain},
                                           Setup{kOneDrive, Storage::kPlain}),
                         SetupName);

// The continuous runs: a Dropbox continuous run stores no change over the
// fake yet (the first walk's folders are not in its cache), so it is left
// out here.

INSTANTIATE_TEST_SUITE_P(Services, OnlineClaimsContinuous,
                         ::testing::Values(Setup{kGoogle, Storage::kPlain}, Setup{kOneDrive, Storage::kPlain}),
                         SetupName);

// A second profile whose runs would write into the first one's remote
// folder on the same account is refused with a clear error; another name,
// another account, or a change of the first one itself is taken.
TEST_P(OnlineClaims, ASecondProfileOfTheSameNameOnOneAccountIsRefused) {
    CreateProfile();
    auto json = [&](const std::string& id, const std::string& name, const std::string& account) {
        return "{\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"usersid\":\"S-1-22-1-" +
               std::to_string(::getuid()) + "\",\"source\":{\"item\":[{\"path\":\"" + root / "src" +
               "\"}]},\"destination\":{\"media\":" + std::to_string(Svc().media) +
               ",\"online\":\"/$DeviceName/$UserName/$ProfileName\",\"accountname\":\"" + Encrypt(account) +
               "\",\"authorizationresult\":\"" + Encrypt(Svc().refresh) + "\"},\"settings\":{\"syncmode\":true}}";
    };
    Open();
    EXPECT_EQ(CreateBackupProfileImpl(u"second", W(json("second", "Docs", "alice")).c_str()), 7);
    EXPECT_EQ(CreateBackupProfileImpl(u"second", W(json("second", "docs", "alice")).c_str()), 7)
        << "the service folds the folder's name";
    EXPECT_NE(Logs().find("remote folder of profile e2e"), std::string::npos) << Logs();
    EXPECT_EQ(CreateBackupProfileImpl(u"e2e", W(json("e2e", "Docs", "alice")).c_str()), 0);
    EXPECT_EQ(CreateBackupProfileImpl(u"other", W(json("other", "Docs", "bob")).c_str()), 0);
    EXPECT_EQ(CreateBackupProfileImpl(u"third", W(json("third", "Papers", "alice")).c_str()), 0);
    char16_t* listed = nullptr;
    EXPECT_EQ(ListBackupProfilesImpl(&listed), 0);
    const std::string profiles = TakeText(listed);
    EXPECT_EQ(profiles.find("\"second\""), std::string::npos) << profiles;
    EXPECT_NE(profiles.find("\"other\""), std::string::npos) << profiles;
    UninitializeLibrary();
}

INSTANTIATE_TEST_SUITE_P(Services, OnlineClaims,
                         ::testing::Values(Setup{kDropbox, Storage::kPlain}, Setup{kGoogle, Storage::kPlain},
                                           Setup{kOneDrive, Storage::kPlain}),
                         SetupName);

}  // namespace
