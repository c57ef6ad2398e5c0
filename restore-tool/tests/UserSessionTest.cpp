// The program as a user meets it: the dialog runs as the program runs it,
// under the test display's window manager, and is driven only with synthetic
// mouse and key presses (the X test extension) and activation and close requests
// through the window manager.
#include <clocale>
#include <cstdlib>
#include <filesystem>

#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/frame.h>
#include <wx/stattext.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>

#include "DialogFixture.h"
#include "RestoreToolApp.h"
#include "StringTable.h"
#include "StatusCallbacks.h"
#include "WxTestSupport.h"

namespace restoretool::testing {
namespace {

// Which of the dialog's controls holds the keyboard focus.
int FocusedControl(wxWindow* dialog) {
    wxWindow* focus = wxWindow::FindFocus();
    for (int id : {IDC_BACKUP_TYPE, IDC_ACCOUNT, IDC_BACKUP_LIST, IDC_PASSPHRASE, IDC_RESTORE_TO, IDC_GO, IDC_OK}) {
        wxWindow* control = dialog->FindWindow(id);
        for (wxWindow* w = focus; w != nullptr; w = w->GetParent()) {
            if (w == control) return id;
        }
    }
    return 0;
}

class UserSessionTest : public DialogTest {
protected:
    // Runs the program's body over the fake with `script` inside its event
    // loop. The script ends the program; should it not, the dialog is
    // closed for it so that the case ends.
    void RunProgram(const std::function<void()>& script) {
        wxTheApp->CallAfter([this, script] {
            ASSERT_TRUE(PumpUntil([&] { return FindDialog() != nullptr && FindDialog()->IsShownOnScreen(); }));
            dlg = FindDialog();
            PumpUntilIdle();
            script();
            wxWeakRef<wxWindow> open(FindDialog());
            if (open && open->IsShown()) {
                ADD_FAILURE() << "the dialog is still open";
                open->Close(true);
            }
        });
        DialogOptions options;
        options.userName = "tester@example.com";
        options.pollMilliseconds = 3600 * 1000;
        EXPECT_EQ(RunRestoreTool(FakeLibrary::Exports(), services, options), 0);
        dlg = nullptr;
        PumpUntilIdle();
    }

    static CQuillmereBackupRestoreDlg* FindDialog() {
        for (wxWindow* window : wxTopLevelWindows) {
            auto* found = dynamic_cast<CQuillmereBackupRestoreDlg*>(window);
            if (found != nullptr && !found->IsBeingDeleted() && found->IsShown()) return found;
        }
        return nullptr;
    }

    // Gives the frame of `window` the focus through the window manager, as a
    // task bar does, and waits until the window manager, the server and the
    // toolkit all have it there: keys sent after this reach it. A request
    // the manager took before it had set the frame up is made again.
    void Activate(wxWindow* window) {
        auto* frame = static_cast<wxTopLevelWindow*>(wxGetTopLevelParent(window));
        const auto focused = [&] { return frame->IsActive() && WindowManagerSaysActive(frame) && ServerFocusIsIn(frame); };
        bool active = false;
        for (int attempt = 0; attempt < 10 && !active; ++attempt) {
            if (!focused()) AskWindowManagerToActivate(frame);
            active = PumpUntil(focused, std::chrono::milliseconds(3000));
        }
        ASSERT_TRUE(active) << "the frame did not become active: toolkit says " << frame->IsActive()
                            << ", window manager names " << ActiveXWindow() << " for " << XWindowOf(frame)
                            << ", server focus in it " << ServerFocusIsIn(frame);
        PumpUntilIdle();
    }

    // Clicks the dialog's control `id` until it holds the keyboard focus, its
    // frame made active first.
    void FocusByClick(int id) {
        wxWindow* control = Control(id);
        ASSERT_NO_FATAL_FAILURE(Activate(control));
        const wxPoint middle(control->GetClientSize().x / 2, control->GetClientSize().y / 2);
        for (int attempt = 0; attempt < 5 && FocusedControl(dlg) != id; ++attempt) {
            m_input.MouseMove(control->ClientToScreen(middle));
            m_input.MouseClick();
            PumpUntil([&] { return FocusedControl(dlg) == id; }, std::chrono::milliseconds(3000));
        }
        ASSERT_EQ(FocusedControl(dlg), id) << "the click did not focus the control";
        PumpUntilIdle();
    }

    void SendRestoreStatus(int type, const char16_t* status = u"{}") {
        const auto callback = fake->Get(&FakeLibrary::restoreStatus);
        void* context = fake->Get(&FakeLibrary::context);
        EXPECT_TRUE(FromEngine([&] { callback(context, type, u"6669", status); }));
    }

    // Lists a folder with one set, clicks it and presses Go; the restore
    // starts and the busy window shows.
    void StartARestore() {
        ListLocal(m_root + "/b", R"({"AvailableBackups":[{"Set1":0}]})");
        ClickItem(0);
        Press(IDC_GO);
        ASSERT_TRUE(PumpUntil([&] { return fake->Get(&FakeLibrary::jobs).size() == 1; }));
        SendRestoreStatus(eRestoreStatusNotificationStarted);
        ASSERT_TRUE(PumpUntil([&] { return dlg->Busy().Popup() != nullptr && dlg->Busy().Popup()->IsShownOnScreen(); }));
        PumpUntilIdle();
    }

    void CloseTheDialog() {
        wxWeakRef<wxWindow> open(dlg);
        ASSERT_TRUE(AskWindowManagerToClose(dlg));
        EXPECT_TRUE(PumpUntil([&] { return !open || !open->IsShown(); }));
    }

    wxUIActionSimulator m_input;
};

TEST_F(UserSessionTest, ClosingTheBusyWindowEndsASignInWaitAndGivesTheDialogBack) {
    {
        std::lock_guard<std::mutex> guard(fake->lock);
        fake->signIns[5] = {7, "https://auth.example/authorize?session=7"};
    }
    RunProgram([&] {
        Choose(0);
        ASSERT_TRUE(PumpUntil([&] { return dlg->AuthTimer().IsRunning(); }));
        ASSERT_TRUE(PumpUntil([&] { return dlg->Busy().Popup() != nullptr && dlg->Busy().Popup()->IsShownOnScreen(); }));
        EXPECT_FALSE(dlg->IsEnabled());

        // Its close through the window manager, which needs no focus on it.
        ASSERT_TRUE(AskWindowManagerToClose(dlg->Busy().Popup()));
        EXPECT_TRUE(PumpUntil([&] { return dlg->Busy().Popup() == nullptr; })) << "the busy window stays";
        EXPECT_TRUE(dlg->IsEnabled());
        EXPECT_FALSE(dlg->AuthTimer().IsRunning());
        EXPECT_TRUE(services.boxes.empty());
        dlg->Busy().Stop();
        PumpUntilIdle();
        CloseTheDialog();
    });
    EXPECT_EQ(fake->Get(&FakeLibrary::uninitializeCalls), 1);
}

TEST_F(UserSessionTest, ClosingTheBusyWindowDuringARestoreStopsItThroughTheLibraryAndSaysSo) {
    RunProgram([&] {
        ASSERT_NO_FATAL_FAILURE(StartARestore());
        // Its close through the window manager, which needs no focus on it.
        ASSERT_TRUE(AskWindowManagerToClose(dlg->Busy().Popup()));
        EXPECT_TRUE(PumpUntil([&] { return !services.boxes.empty(); })) << "the busy window stays";
        // The next restore may run once the stop has returned.
        EXPECT_TRUE(PumpUntil([&] { return fake->Get(&FakeLibrary::models).size() == 2; }));
        PumpUntilIdle();
        EXPECT_EQ(fake->Get(&FakeLibrary::models), (std::vector<int>{2, 0}));
        EXPECT_EQ(services.BoxIds(), std::vector<int>{249});
        EXPECT_EQ(dlg->Busy().Popup(), nullptr);
        EXPECT_TRUE(dlg->IsEnabled());
        EXPECT_FALSE(dlg->RestoreRunning());
        dlg->Busy().Stop();
        PumpUntilIdle();
        CloseTheDialog();
    });
}

TEST_F(UserSessionTest, EscapeDuringARestoreAsksThenStopsItWaitsForItsEndAndSaysSo) {
    RunProgram([&] {
        ASSERT_NO_FATAL_FAILURE(StartARestore());
        wxWeakRef<wxWindow> open(dlg);

        // No: the restore goes on.
        services.answers = {false};
        ASSERT_NO_FATAL_FAILURE(Activate(dlg->Busy().Popup()));
        m_input.Char(WXK_ESCAPE);
        EXPECT_TRUE(PumpUntil([&] { return !services.questions.empty() || !open; }));
        PumpUntilIdle();
        ASSERT_TRUE(open) << "Escape closed the program";
        EXPECT_EQ(services.questions, std::vector<int>{250});
        EXPECT_TRUE(fake->Get(&FakeLibrary::models).empty());
        EXPECT_TRUE(dlg->RestoreRunning());

        // Yes: stopped through the library; the program ends once the end
        // has been told.
        services.answers = {true};
        ASSERT_NO_FATAL_FAILURE(Activate(dlg->Busy().Popup()));
        m_input.Char(WXK_ESCAPE);
        EXPECT_TRUE(PumpUntil([&] { return !open || !open->IsShown(); }));
        EXPECT_EQ(services.questions, (std::vector<int>{250, 250}));
        EXPECT_EQ(fake->Get(&FakeLibrary::models), (std::vector<int>{2, 0}));
        EXPECT_EQ(services.BoxIds(), std::vector<int>{249});
    });
    EXPECT_EQ(fake->Get(&FakeLibrary::uninitializeCalls), 1);
}

TEST_F(UserSessionTest, TheProgramTakesItsLocaleFromTheEnvironment) {
    // The one locale besides C every system has.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    ::setenv("LC_ALL", "C.UTF-8", 1);
    std::string during;
    RunProgram([&] {
        during = std::setlocale(LC_CTYPE, nullptr);
        CloseTheDialog();
    });
    ::unsetenv("LC_ALL");
    std::setlocale(LC_ALL, before.c_str());
    EXPECT_EQ(during, "C.UTF-8");
}

// Not a check: screenshots.sh runs it to photograph the program's
// stages in a language (RESTORE_TOOL_SCREENSHOTS names the folder).
TEST_F(UserSessionTest, DISABLED_PhotographsEachStage) {
    const char* folder = std::getenv("RESTORE_TOOL_SCREENSHOTS");
    if (folder == nullptr) GTEST_SKIP() << "RESTORE_TOOL_SCREENSHOTS names no folder";
    std::filesystem::create_directories(folder);
    int shots = 0;
    auto shoot = [&](const std::string& name) {
        PumpUntilIdle();
        const std::string path = std::string(folder) + "/" + std::to_string(++shots) + "-" + name + ".png";
        const std::string command = "import -window root '" + path + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << path;
    };
    // Each box as the toolkit draws it, photographed while it shows.
    services.whileShown = [&](int textId) {
        const RecordedBox& told = services.boxes.back();
        const long style = wxOK | (told.icon == BoxIcon::Information ? wxICON_INFORMATION
                                   : told.icon == BoxIcon::Warning  ? wxICON_WARNING
                                                                    : wxICON_ERROR);
        wxGenericMessageDialog box(dlg, services.boxTexts.back(), wxString::FromUTF8(LoadText(told.captionId)), style);
        box.CallAfter([&] {
            PumpUntil([&] { return box.IsShownOnScreen(); });
            shoot("box-" + std::to_string(textId));
            box.EndModal(wxID_OK);
        });
        box.ShowModal();
    };
    RunProgram([&] {
        shoot("start");
        ListLocal(m_root + "/b", R"({"AvailableBackups":[{"Fotos 2025":0},{"Dokumente":3}]})");
        shoot("list");
        ClickItem(1);
        Edit(IDC_PASSPHRASE)->ChangeValue("a pass phrase");
        Edit(IDC_PASSPHRASE)->SetFocus();
        shoot("passphrase");
        Press(IDC_GO);
        ASSERT_TRUE(PumpUntil([&] { return fake->Get(&FakeLibrary::jobs).size() == 1; }));
        SendRestoreStatus(eRestoreStatusNotificationStarted);
        PumpUntil([&] { return dlg->Busy().Popup() != nullptr && dlg->Busy().Popup()->IsShownOnScreen(); });
        shoot("busy");
        SendRestoreStatus(eRestoreStatusNotificationEnded, uR"({"iFilesErrors":0,"iLastError":0,"iProgress":100})");
        ClickItem(0);
        Press(IDC_GO);
        ASSERT_TRUE(PumpUntil([&] { return fake->Get(&FakeLibrary::jobs).size() == 2; }));
        SendRestoreStatus(eRestoreStatusNotificationStarted);
        SendRestoreStatus(eRestoreStatusNotificationEnded, uR"({"iFilesErrors":63,"iLastError":0,"iProgress":100})");
        CloseTheDialog();
    });
}

TEST_F(UserSessionTest, FocusStartsOnTheTypeAndTabFollowsTheLayoutFromTopToBottom) {
    RunProgram([&] {
        EXPECT_TRUE(PumpUntil([&] { return FocusedControl(dlg) == IDC_BACKUP_TYPE; }))
            << "focus on " << FocusedControl(dlg);
        // Signed in, an encrypted set chosen: every control takes part.
        SignInAndList(R"({"AvailableBackups":[{"Set1":2}]})");
        ClickItem(0);
        ASSERT_NO_FATAL_FAILURE(FocusByClick(IDC_BACKUP_LIST));
        std::vector<int> order;
        for (int i = 0; i < 6; ++i) {
            const int before = FocusedControl(dlg);
            m_input.Char(WXK_TAB);
            PumpUntil([&] { return FocusedControl(dlg) != before; }, std::chrono::milliseconds(2000));
            order.push_back(FocusedControl(dlg));
        }
        EXPECT_EQ(order, (std::vector<int>{IDC_PASSPHRASE, IDC_RESTORE_TO, IDC_GO, IDC_BACKUP_TYPE, IDC_ACCOUNT,
                                           IDC_BACKUP_LIST}));
        CloseTheDialog();
    });
}

TEST_F(UserSessionTest, EnterPressesTheFocusedButtonAndGoOnlyWhereFocusIsElsewhere) {
    const std::string target = m_root + "/target";
    std::filesystem::create_directories(target);
    RunProgram([&] {
        ListLocal(m_root + "/b", R"({"AvailableBackups":[{"Set1":0}]})");
        // Enter does nothing before a set is chosen.
        ASSERT_NO_FATAL_FAILURE(FocusByClick(IDC_BACKUP_LIST));
        m_input.Char(WXK_RETURN);
        PumpUntilIdle();
        EXPECT_TRUE(fake->Get(&FakeLibrary::jobs).empty());
        ClickItem(0);

        // On the focused "Restore to" button: its folder picker, no restore.
        services.picks.push_back(Picked(target));
        ASSERT_NO_FATAL_FAILURE(FocusByClick(IDC_BACKUP_LIST));
        m_input.Char(WXK_TAB);
        ASSERT_TRUE(PumpUntil([&] { return FocusedControl(dlg) == IDC_RESTORE_TO; }))
            << "focus on " << FocusedControl(dlg);
        m_input.Char(WXK_RETURN);
        EXPECT_TRUE(PumpUntil([&] { return !services.pickerCalls.empty(); }));
        PumpUntilIdle();
        EXPECT_TRUE(fake->Get(&FakeLibrary::jobs).empty());
        EXPECT_EQ(dlg->RestoreTo(), wxString::FromUTF8(target));

        // In the list: Go.
        ASSERT_NO_FATAL_FAILURE(FocusByClick(IDC_BACKUP_LIST));
        m_input.Char(WXK_RETURN);
        ASSERT_TRUE(PumpUntil([&] { return fake->Get(&FakeLibrary::jobs).size() == 1; }));
        SendRestoreStatus(eRestoreStatusNotificationEnded, uR"({"iFilesErrors":0,"iLastError":0,"iProgress":100})");
        PumpUntilIdle();
        EXPECT_EQ(services.BoxIds(), std::vector<int>{245});

        // Escape with no restore running closes at once.
        wxWeakRef<wxWindow> open(dlg);
        ASSERT_NO_FATAL_FAILURE(FocusByClick(IDC_BACKUP_LIST));
        m_input.Char(WXK_ESCAPE);
        EXPECT_TRUE(PumpUntil([&] { return !open || !open->IsShown(); }));
        EXPECT_TRUE(services.questions.empty());
    });
    EXPECT_EQ(fake->Get(&FakeLibrary::uninitializeCalls), 1);
}

}  // namespace
}  // namespace restoretool::testing
