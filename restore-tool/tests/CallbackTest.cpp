#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "DialogFixture.h"
#include "StatusCallbacks.h"
#include "RestoreTexts.h"
#include "StringTable.h"
#include "WxTestSupport.h"
#include "support/TempDir.h"

namespace restoretool::testing {
namespace {

wxString Text(int id) { return wxString::FromUTF8(LoadText(id)); }

using StatusCallback = int (*)(void*, int, const char16_t*, const char16_t*);

TEST_F(DialogTest, RestoreNotificationsRunOnTheMainThreadAndEndedShows245) {
    Open();
    // Calls the callback on a thread of its own, as an engine does.
    auto FromEngineThread = [&](StatusCallback callback, void* context, int type) {
        int answer = -1;
        EXPECT_TRUE(FromEngine([&] { answer = callback(context, type, u"6669", u"{\"progress\":5}"); }));
        return answer;
    };
    const auto callback = fake->Get(&FakeLibrary::restoreStatus);
    void* context = fake->Get(&FakeLibrary::context);
    ASSERT_NE(callback, nullptr);

    EXPECT_EQ(FromEngineThread(callback, context, eRestoreStatusNotificationStarted), 3);
    ASSERT_TRUE(PumpUntil([&] { return dlg->Busy().Popup() != nullptr; }));
    EXPECT_EQ(dlg->Busy().Text(), Text(215));
    EXPECT_FALSE(dlg->IsEnabled());

    EXPECT_EQ(FromEngineThread(callback, context, eRestoreStatusNotificationProgress), 3);
    EXPECT_EQ(FromEngineThread(callback, context, eRestoreStatusNotificationEnded), 3);
    PumpUntilIdle();
    EXPECT_EQ(dlg->Busy().Popup(), nullptr);
    EXPECT_TRUE(dlg->IsEnabled());
    EXPECT_EQ(services.boxes, (std::vector<RecordedBox>{{245, BoxIcon::Information, 202, true}}));
    EXPECT_NE(LogText().find("| Ferrowick:RestoreStatusCallbackService: status=4, profileId=6669, "
                             "statusJson={\"progress\":5}\r\n"),
              std::string::npos)
        << LogText();
}

struct Notification {
    bool restore;  // else a backup notification
    int type;
    std::vector<RecordedBox> boxes;
};

TEST_F(DialogTest, EachNotificationShowsItsBox) {
    const Notification table[] = {
        {true, eRestoreStatusNotificationUndefined, {{233, BoxIcon::Warning, 202, true}}},
        {true, eRestoreStatusNotificationAuthorizeNeeded, {{212, BoxIcon::Warning, 202, true}}},
        {true, eRestoreStatusNotificationEncryptionKeyNeeded, {{216, BoxIcon::Error, 202, true}}},
        {true, eRestoreStatusNotificationProgress, {}},
        {true, 17, {}},
        {false, eBackupStatusNotificationEnded, {{225, BoxIcon::Information, 202, true}}},
        {false, eBackupStatusNotificationAuthorizeNeeded, {{212, BoxIcon::Warning, 202, true}}},
        {false, eBackupStatusNotificationSourceMissing, {{210, BoxIcon::Error, 202, true}}},
        {false, eBackupStatusNotificationDestinationMissing, {{244, BoxIcon::Error, 202, true}}},
        {false, eBackupStatusNotificationBadEncryptionPwd, {{216, BoxIcon::Error, 202, true}}},
        {false, eBackupStatusNotificationStarted, {}},
        {false, 8, {}},
    };
    Open();
    void* context = fake->Get(&FakeLibrary::context);
    for (const Notification& n : table) {
        SCOPED_TRACE(::testing::Message() << (n.restore ? "restore " : "backup ") << n.type);
        services.boxes.clear();
        const auto callback = n.restore ? fake->Get(&FakeLibrary::restoreStatus) : fake->Get(&FakeLibrary::backupStatus);
        int answer = -1;
        EXPECT_TRUE(FromEngine([&] { answer = callback(context, n.type, u"6669", u"{}"); }));
        EXPECT_EQ(answer, 3);
        PumpUntilIdle();
        EXPECT_EQ(services.boxes, n.boxes);
    }
    EXPECT_NE(LogText().find("| Ferrowick:BackupStatusCallbackService: status=9, profileId=6669, "),
              std::string::npos);
}

TEST_F(DialogTest, AnEndedRunWithFailedFilesOrAnErrorSaysItDidNotComplete) {
    struct Step {
        int type;
        const char16_t* status;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<int> boxes;
        // The count the last box names.
        const char* count = nullptr;
    };
    constexpr int kStarted = eRestoreStatusNotificationStarted, kEnded = eRestoreStatusNotificationEnded;
    const Case cases[] = {
        {"all files restored", {{kStarted, u"{}"}, {kEnded, uR"({"iFilesErrors":0,"iProgress":100})"}}, {245}},
        {"failed files", {{kStarted, u"{}"}, {kEnded, uR"({"iFilesErrors":63,"iProgress":100})"}}, {246}, "63"},
        {"an error", {{kStarted, u"{}"}, {kEnded, uR"({"iFilesErrors":0,"iLastError":5,"iProgress":100})"}}, {247}},
        {"cut short", {{kStarted, u"{}"}, {kEnded, uR"({"iFilesErrors":0,"iProgress":0})"}}, {247}},
        {"no status text", {{kStarted, u"{}"}, {kEnded, u""}}, {245}},
        {"the key did not work",
         {{kStarted, u"{}"},
          {eRestoreStatusNotificationEncryptionKeyNeeded, u"{}"},
          {kEnded, uR"({"iFilesErrors":0,"iProgress":100})"}},
         {216, 247}},
        {"a later run starts afresh",
         {{eRestoreStatusNotificationAuthorizeNeeded, u"{}"},
          {kEnded, uR"({"iProgress":0})"},
          {kStarted, u"{}"},
          {kEnded, uR"({"iFilesErrors":1,"iProgress":100})"}},
         {212, 247, 255}},
    };
    Open();
    const auto callback = fake->Get(&FakeLibrary::restoreStatus);
    void* context = fake->Get(&FakeLibrary::context);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        services.boxes.clear();
        for (const Step& step : c.steps) {
            EXPECT_TRUE(FromEngine([&] { EXPECT_EQ(callback(context, step.type, u"6669", step.status), 3); }));
        }
        PumpUntilIdle();
        EXPECT_EQ(services.BoxIds(), c.boxes);
        if (c.count != nullptr) {
            ASSERT_FALSE(services.boxTexts.empty());
            // The count first, then where the files went.
            EXPECT_TRUE(services.boxTexts.back().StartsWith(wxString::FromUTF8(FillIn(LoadText(246), c.count))))
                << services.boxTexts.back();
        }
        EXPECT_EQ(dlg->Busy().Popup(), nullptr);
    }
}

TEST_F(DialogTest, BoxesShowOneAtATimeInOrderAndTheCallbackWaitsForItsBox) {
    Open();
    const auto callback = fake->Get(&FakeLibrary::restoreStatus);
    void* context = fake->Get(&FakeLibrary::context);
    int open = 0;
    int mostOpen = 0;
    std::atomic<bool> keyToldReturned{false};
    bool returnedWhileShown = false;
    std::atomic<bool> endedReturned{false};
    std::thread runner;
    services.whileShown = [&](int id) {
        mostOpen = std::max(mostOpen, ++open);
        if (id == 216) {
            returnedWhileShown = keyToldReturned;
            // The runner's Ended comes while the user reads the first box.
            runner = std::thread([&] {
                callback(context, eRestoreStatusNotificationEnded, u"6669", uR"({"iFilesErrors":0,"iProgress":3})");
                endedReturned = true;
            });
            PumpUntil([&] { return dlg->QueuedBoxes() == 1 || services.boxes.size() > 1; });
            returnedWhileShown = returnedWhileShown || keyToldReturned || endedReturned;
        }
        --open;
    };
    std::thread feeder([&] {
        callback(context, eRestoreStatusNotificationEncryptionKeyNeeded, u"6669", u"{}");
        keyToldReturned = true;
    });
    EXPECT_TRUE(PumpUntil([&] { return keyToldReturned && endedReturned; }));
    feeder.join();
    if (runner.joinable()) runner.join();
    PumpUntilIdle();
    EXPECT_EQ(services.BoxIds(), (std::vector<int>{216, 247}));
    EXPECT_EQ(mostOpen, 1) << "a box opened on top of another";
    EXPECT_FALSE(returnedWhileShown) << "a callback went on before its box was closed";
}

TEST_F(DialogTest, ARefusedPassPhraseLeavesNoEmptySetFolderAndNothingElseGoes) {
    struct Case {
        const char* name;
        bool before;  // the set's folder was there before the restore
        bool file;    // the restore wrote a file into it
        bool kept;
    };
    const Case cases[] = {
        {"empty folders the restore made", false, false, false},
        {"a file inside", false, true, true},
        {"a folder that was there before", true, false, true},
    };
    const std::string target = m_root + "/target";
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(target);
        std::filesystem::create_directories(target);
        if (c.before) std::filesystem::create_directories(target + "/Set1");
        services.picks.push_back(Picked(target));
        Press(IDC_RESTORE_TO);
        ListLocal(m_root + "/b", R"({"AvailableBackups":[{"Set1":2}]})");
        ClickItem(0);
        Edit(IDC_PASSPHRASE)->ChangeValue("not the pass phrase");
        const size_t jobs = fake->Get(&FakeLibrary::jobs).size();
        Press(IDC_GO);
        ASSERT_TRUE(PumpUntil([&] { return fake->Get(&FakeLibrary::jobs).size() == jobs + 1; }));
        // What the engine makes before it finds the key wrong.
        std::filesystem::create_directories(target + "/Set1/Dokumente/Fotos");
        if (c.file) testsupport::WriteFile(target + "/Set1/Dokumente/a.txt", "a");
        EXPECT_TRUE(FromEngine([&] {
            fake->Get(&FakeLibrary::restoreStatus)(fake->Get(&FakeLibrary::context),
                                                    eRestoreStatusNotificationEncryptionKeyNeeded, u"6669", u"{}");
            fake->Get(&FakeLibrary::restoreStatus)(fake->Get(&FakeLibrary::context),
                                                    eRestoreStatusNotificationEnded, u"6669",
                                                    uR"({"iFilesErrors":0,"iProgress":0})");
        }));
        PumpUntilIdle();
        EXPECT_EQ(std::filesystem::exists(target + "/Set1"), c.kept);
        EXPECT_TRUE(std::filesystem::exists(target));
        EXPECT_EQ(Edit(IDC_PASSPHRASE)->GetValue(), "");
    }
}

TEST_F(DialogTest, TheLibrarysLogLinesGoToTheToolsLog) {
    Open();
    const auto log = fake->Get(&FakeLibrary::logCallback);
    EXPECT_TRUE(FromEngine([&] { log(fake->Get(&FakeLibrary::context), u"Engine line \u00fc\u65e5", 1); }));
    EXPECT_NE(LogText().find("| Engine line \xc3\xbc\xe6\x97\xa5\r\n"), std::string::npos) << LogText();
}

TEST_F(DialogTest, ClosingUninitializesAndDropsLaterPosts) {
    Open();
    const auto callback = fake->Get(&FakeLibrary::restoreStatus);
    void* context = fake->Get(&FakeLibrary::context);
    // Posted and not yet run when the dialog closes.
    std::thread engine([&] { EXPECT_EQ(callback(context, eRestoreStatusNotificationStarted, u"6669", u"{}"), 3); });
    engine.join();
    Close();
    EXPECT_EQ(fake->Get(&FakeLibrary::uninitializeCalls), 1);
    PumpUntilIdle();
    EXPECT_TRUE(services.boxes.empty());
}

}  // namespace
}  // namespace restoretool::testing
