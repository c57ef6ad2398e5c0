#include <filesystem>

#include "DialogFixture.h"
#include "core/JsonValue.h"
#include "support/TempDir.h"
#include "RestoreTexts.h"
#include "StringTable.h"
#include "WxTestSupport.h"

namespace restoretool::testing {
namespace {

wxString Text(int id) { return wxString::FromUTF8(LoadText(id)); }

TEST_F(DialogTest, ACloudChoiceSignsInPollsUntilDoneAndLists) {
    {
        std::lock_guard<std::mutex> guard(fake->lock);
        fake->signIns[5] = {7, "https://auth.example/authorize?session=7"};
        fake->pollAnswers[7] = {35, 35, 0};
        fake->listText = R"({"AvailableBackups":[{"/Quillmere/Set1":1}]})";
    }
    Open();
    Choose(0);
    EXPECT_EQ(dlg->Media(), eMediaDropbox);
    EXPECT_EQ(Edit(IDC_ACCOUNT)->GetValue(), Text(241));
    EXPECT_EQ(Control(IDC_ACCOUNT_LABEL)->GetLabel(), Text(231));
    EXPECT_FALSE(Control(IDC_ACCOUNT)->IsThisEnabled());
    EXPECT_EQ(dlg->Busy().Caption(), Text(223));
    EXPECT_EQ(dlg->Busy().Text(), Text(241));
    ASSERT_TRUE(PumpUntil([&] { return dlg->AuthTimer().IsRunning(); }));
    EXPECT_EQ(dlg->AuthSession(), 7);
    EXPECT_EQ(dlg->AuthTimer().GetId(), 7);
    EXPECT_EQ(services.openedUrls, std::vector<wxString>{"https://auth.example/authorize?session=7"});
    EXPECT_NE(dlg->Busy().Popup(), nullptr);
    EXPECT_FALSE(dlg->IsEnabled());

    Poll(7);
    Poll(7);
    EXPECT_TRUE(dlg->AuthTimer().IsRunning());
    EXPECT_TRUE(dlg->AccountName().empty());
    EXPECT_TRUE(fake->Get(&FakeLibrary::listCalls).empty());

    Poll(7);
    EXPECT_FALSE(dlg->AuthTimer().IsRunning());
    EXPECT_EQ(dlg->AccountName(), "user@example.com");
    EXPECT_EQ(Edit(IDC_ACCOUNT)->GetValue(), "user@example.com");
    EXPECT_TRUE(Control(IDC_ACCOUNT)->IsThisEnabled());
    WaitUntilNotBusy();
    EXPECT_EQ(fake->Get(&FakeLibrary::polledSessions), (std::vector<int>{7, 7, 7}));
    const auto calls = fake->Get(&FakeLibrary::listCalls);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].media, eMediaDropbox);
    EXPECT_EQ(calls[0].accountName, "user@example.com");
    EXPECT_EQ(calls[0].authorizationResult, "refresh-token-secret");
    // Listed by its name; the job names its path.
    EXPECT_EQ(ListedItems(), std::vector<wxString>{"Set1"});
    EXPECT_TRUE(services.boxes.empty());
    EXPECT_TRUE(dlg->IsEnabled());
    EXPECT_EQ(LogText().find("refresh-token-secret"), std::string::npos);
}

TEST_F(DialogTest, OnlyTheNewestChoiceSignsIn) {
    {
        std::lock_guard<std::mutex> guard(fake->lock);
        fake->signIns[6] = {8, "https://auth.example/google"};
        fake->signIns[7] = {9, "https://auth.example/onedrive"};
        fake->pollAnswers[8] = {0};
        fake->pollAnswers[9] = {35};
    }
    Open();
    // The second choice comes before the first one's session is known.
    Choose(1);
    Choose(2);
    EXPECT_EQ(dlg->Busy().Caption(), Text(239));
    ASSERT_TRUE(PumpUntil([&] { return fake->Get(&FakeLibrary::signInMedia).size() == 2; }));
    ASSERT_TRUE(PumpUntil([&] { return dlg->AuthTimer().IsRunning(); }));
    PumpUntilIdle();
    EXPECT_EQ(dlg->AuthSession(), 9);
    EXPECT_EQ(dlg->AuthTimer().GetId(), 9);
    EXPECT_EQ(services.openedUrls, std::vector<wxString>{"https://auth.example/onedrive"});

    Poll(8);  // the older session's tick
    EXPECT_TRUE(fake->Get(&FakeLibrary::polledSessions).empty());
    Poll(9);
    EXPECT_EQ(fake->Get(&FakeLibrary::polledSessions), std::vector<int>{9});
    EXPECT_TRUE(dlg->AuthTimer().IsRunning());
    EXPECT_TRUE(dlg->AccountName().empty());

    // Choosing Local ends the sign-in.
    Choose(3);
    EXPECT_FALSE(dlg->AuthTimer().IsRunning());
    Poll(9);
    EXPECT_EQ(fake->Get(&FakeLibrary::polledSessions), std::vector<int>{9});
}

struct BadSignIn {
    const char* name;
    int session;
    std::string url;
};

class BadSignInTest : public DialogTest, public ::testing::WithParamInterface<BadSignIn> {};

TEST_P(BadSignInTest, ShowsBox233AndOpensNothing) {
    fake->signIns[5] = {GetParam().session, GetParam().url};
    Open();
    Choose(0);
    ASSERT_TRUE(PumpUntil([&] { return !services.boxes.empty(); }));
    WaitUntilNotBusy();
    EXPECT_EQ(services.boxes, (std::vector<RecordedBox>{{233, BoxIcon::Warning, 202, true}}));
    EXPECT_TRUE(services.openedUrls.empty());
    EXPECT_FALSE(dlg->AuthTimer().IsRunning());
    EXPECT_TRUE(dlg->IsEnabled());
    Poll(GetParam().session);
    EXPECT_TRUE(fake->Get(&FakeLibrary::polledSessions).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BadSignInTest,
    ::testing::Values(BadSignIn{"NoSession", -3, "https://auth.example/x"}, BadSignIn{"NoUrl", 4, ""},
                      BadSignIn{"PlainHttp", 4, "http://auth.example/x"},
                      BadSignIn{"OtherScheme", 4, "file:///etc/passwd"},
                      BadSignIn{"SchemeOnly", 4, "https://"}),
    [](const ::testing::TestParamInfo<BadSignIn>& info) { return std::string(info.param.name); });

TEST_F(DialogTest, ALibraryWithoutSignInShowsBox233) {
    BackupExports exports = FakeLibrary::Exports();
    exports.GetAuthorizationURL = nullptr;
    exports.GetAuthorizationResult = nullptr;
    RecordingServices own;
    auto* dialog = new CQuillmereBackupRestoreDlg(exports, own, DialogOptions{});
    ASSERT_TRUE(dialog->OnInitDialog());
    auto* choice = static_cast<wxChoice*>(dialog->FindWindow(IDC_BACKUP_TYPE));
    choice->SetSelection(2);
    wxCommandEvent event(wxEVT_CHOICE, IDC_BACKUP_TYPE);
    choice->ProcessWindowEvent(event);
    ASSERT_TRUE(PumpUntil([&] { return !own.boxes.empty(); }));
    EXPECT_EQ(own.BoxIds(), std::vector<int>{233});
    EXPECT_TRUE(own.openedUrls.empty());
    dialog->Close();
    PumpUntilIdle();
}

TEST_F(DialogTest, ACloudTypeWithoutItsSettingsIsRefusedNamingTheSettingsFile) {
    struct Case {
        const char* name;
        const char* settings;  // null: no file
        int choice;
    };
    const Case cases[] = {
        {"no file", nullptr, 0},
        {"not JSON", "DropboxAppKey=x", 0},
        {"no application id", R"({"GoogleClientId":"g","TokenRelayHost":"relay.example"})", 0},
        {"an empty one", R"({"GoogleClientId":"","TokenRelayHost":"relay.example"})", 1},
        {"no token relay", R"({"MicrosoftClientId":"m"})", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(SettingsPath());
        if (c.settings != nullptr) testsupport::WriteFile(SettingsPath(), c.settings);
        fake->signInMedia.clear();
        services.boxes.clear();
        services.boxTexts.clear();
        Open();
        Choose(c.choice);
        PumpUntilIdle();
        EXPECT_EQ(services.BoxIds(), std::vector<int>{251});
        ASSERT_EQ(services.boxTexts.size(), 1u);
        EXPECT_NE(services.boxTexts[0].Find(wxString::FromUTF8(SettingsPath())), wxNOT_FOUND) << services.boxTexts[0];
        EXPECT_TRUE(fake->Get(&FakeLibrary::signInMedia).empty());
        EXPECT_EQ(dlg->Busy().Popup(), nullptr);
        EXPECT_TRUE(dlg->IsEnabled());
        Close();
    }
}

TEST_F(DialogTest, TheSettingsFileReachesTheLibrary) {
    testsupport::WriteFile(SettingsPath(), R"({"TokenRelayHost":"relay.example","DropboxAppKey":"app-key",)"
                                           R"("ProxyPort":3128,"UserName":"someone@example.com"})");
    Open();
    const std::string configuration = fake->Get(&FakeLibrary::configuration);
    const JsonValue root = JsonValue::Parse(configuration);
    ASSERT_EQ(root.mValueType, JsonValue::ObjectVal) << configuration;
    EXPECT_EQ(root.mObjectValue.Find("DropboxAppKey").mStringValue, "app-key");
    EXPECT_EQ(root.mObjectValue.Find("TokenRelayHost").mStringValue, "relay.example");
    EXPECT_EQ(root.mObjectValue.Find("ProxyPort").mIntValue, 3128);
    EXPECT_EQ(root.mObjectValue.Find("UserName").mStringValue, "someone@example.com");
    EXPECT_EQ(root.mObjectValue.Find("RemoteBackupWarnMissingLevel").mIntValue, 2);
}

TEST_F(DialogTest, ABrowserThatDoesNotStartEndsTheWaitWithTheToolsOwnMessage) {
    fake->signIns[5] = {7, "https://auth.example/authorize?session=7"};
    services.browserStarts = false;
    ::setenv("LANGUAGE", "de_DE", 1);
    Open();
    ::unsetenv("LANGUAGE");
    Choose(0);
    ASSERT_TRUE(PumpUntil([&] { return !services.boxes.empty(); }));
    WaitUntilNotBusy();
    EXPECT_EQ(services.BoxIds(), std::vector<int>{252});
    EXPECT_EQ(services.boxTexts[0], wxString::FromUTF8(LoadText(eLangGerman, 252)));
    EXPECT_EQ(services.boxTexts[0].Find("https"), wxNOT_FOUND);
    EXPECT_FALSE(dlg->AuthTimer().IsRunning());
    EXPECT_TRUE(dlg->IsEnabled());
}

}  // namespace
}  // namespace restoretool::testing
