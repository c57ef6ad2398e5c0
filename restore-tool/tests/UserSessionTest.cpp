// The program as a user meets it: the dialog runs as the program runs it,
// under the test display's window manager, and is driven only with synthetic
// mouse and key presses (the X test extension) and activation and close
// requests through the window manager.
#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/frame.h>
#include <wx/stattext.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>

#include "DialogFixture.h"
#include "RestoreTexts.h"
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

    // Sends `key` once the frame of `window` is active and the toolkit has
    // its keyboard focus on an enabled window inside that frame (a frame
    // whose controls are all disabled takes it itself a moment after it
    // became active; a disabled control takes no key) and, unless
    // `focused` is 0, on the dialog's control `focused`.
    void KeyTo(wxWindow* window, int focused, int key, int modifiers = wxMOD_NONE) {
        wxWindow* frame = wxGetTopLevelParent(window);
        const auto focusInFrame = [&] {
            wxWindow* focus = wxWindow::FindFocus();
            return focus != nullptr && focus->IsEnabled() && wxGetTopLevelParent(focus) == frame;
        };
        // The window manager may hand the activation on (to the busy window
        // over the dialog) after it named the frame active: asked again.
        bool ready = false;
        for (int attempt = 0; attempt < 5 && !ready; ++attempt) {
            ASSERT_NO_FATAL_FAILURE(Activate(window));
            ready = PumpUntil(focusInFrame, std::chrono::milliseconds(6000));
        }
        ASSERT_TRUE(ready) << "the frame is active but nothing enabled in it has the focus: " << FocusDescription()
                           << "; the toolkit names the frame active " << static_cast<wxTopLevelWindow*>(frame)->IsActive()
                           << ", the window manager names " << ActiveXWindow() << " for " << XWindowOf(frame);
        if (focused != 0) {
            ASSERT_TRUE(PumpUntil([&] { return FocusedControl(dlg) == focused; }, std::chrono::milliseconds(3000)))
                << "the key is for " << focused << " but the focus is on " << FocusedControl(dlg);
        }
        m_input.Char(key, modifiers);
    }

    // Clicks `button` until `pressed` holds. A button counts a click only
    // once it has seen the pointer come in (one that was disabled or shown
    // under a resting pointer has not), so the pointer comes in from outside
    // it each time, from farther away on each attempt; a click is made again
    // only while `pressed` does not hold and the button is still enabled:
    // one that went disabled took its click. Where the button is is asked
    // again on each attempt, and the click is made only with the pointer on
    // it: a dialog that the window manager has just resized lays its
    // controls out again a moment later.
    void PressByClick(wxWindow* button, const std::function<bool()>& pressed) {
        ASSERT_TRUE(PumpUntil([&] { return button->IsShownOnScreen() && button->IsEnabled(); }))
            << "the button to click is not there or not enabled";
        ASSERT_NO_FATAL_FAILURE(Activate(button));
        auto* frame = wxGetTopLevelParent(button);
        std::string problem = "the button went disabled";
        for (int attempt = 0; attempt < 5 && !pressed() && button->IsEnabled(); ++attempt) {
            PumpUntilIdle();
            const wxPoint inside =
                button->ClientToScreen(wxPoint(button->GetClientSize().x / 2, button->GetClientSize().y / 2));
            const int away = 4 + 12 * attempt;
            wxPoint outside = button->ClientToScreen(wxPoint(-away, -away));
            outside = wxPoint(std::max(outside.x, 0), std::max(outside.y, 0));
            // Each move is waited for: the server may take it after what
            // follows it on another connection.
            if (!MovePointer(outside) || !MovePointer(inside)) {
                problem = "the pointer did not move";
                continue;
            }
            // A window that has just gone (the busy window) may still be on
            // the screen until the window manager has taken it down.
            if (!PumpUntil([&] { return ServerShowsAt(frame, inside.x, inside.y); }, std::chrono::milliseconds(5000))) {
                problem = "another window covered the button";
                continue;
            }
            // Clicked all the same when the hover never shows: whether the
            // click counted is what is waited for next.
            const bool over = PumpUntil([&] { return PointerIsOver(button); }, std::chrono::milliseconds(3000));
            if (!button->GetScreenRect().Contains(wxGetMousePosition())) {
                problem = "the button moved from under the pointer";
                continue;
            }
            m_input.MouseClick();
            problem = over ? "the click did nothing" : "the button did not see the pointer come in";
            PumpUntil([&] { return pressed() || !button->IsEnabled(); }, std::chrono::milliseconds(10000));
        }
        ASSERT_TRUE(PumpUntil(pressed)) << problem << "; the toolkit's button: " << ToolkitStateOf(button)
                                        << ", enabled " << button->IsEnabled() << ", window manager names "
                                        << ActiveXWindow() << " for " << XWindowOf(frame);
    }

    // What holds the toolkit's keyboard focus, for a failure's message.
    static std::string FocusDescription() {
        wxWindow* focus = wxWindow::FindFocus();
        if (focus == nullptr) return "nothing";
        std::string text = focus->GetClassInfo() ? wxString(focus->GetClassInfo()->GetClassName()).utf8_string() : "?";
        text += " " + std::to_string(focus->GetId()) + (focus->IsEnabled() ? ", enabled" : ", disabled");
        wxWindow* frame = wxGetTopLevelParent(focus);
        text += frame == nullptr ? ", in no frame" : ", in frame " + frame->GetLabel().utf8_string();
        return text;
    }

    // Moves the pointer to `to` (on the screen) and waits until the server
    // has it there; false when it never got there.
    bool MovePointer(wxPoint to) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            m_input.MouseMove(to);
            if (PumpUntil([&] { return wxGetMousePosition() == to; }, std::chrono::milliseconds(2000))) return true;
        }
        return false;
    }

    // Alt+F4, the window manager's key for closing the active window, once
    // the manager names the frame of `window` active; sent again while
    // `done` does not hold and the frame is still open (a key the manager
    // took while it was still setting its focus is lost).
    void AltF4(wxWindow* window, const std::function<bool()>& done) {
        wxWeakRef<wxWindow> frame(wxGetTopLevelParent(window));
        for (int attempt = 0; attempt < 3 && frame && frame->IsShown() && !done(); ++attempt) {
            ASSERT_NO_FATAL_FAILURE(Activate(frame.get()));
            m_input.KeyDown(WXK_F4, wxMOD_ALT);
            m_input.KeyUp(WXK_F4, wxMOD_ALT);
            PumpUntil([&] { return done() || !frame || !frame->IsShown(); }, std::chrono::milliseconds(10000));
        }
    }

    // The window manager's close of `window`, asked once the manager has
    // it (its request for a window it has not taken up yet is dropped).
    void CloseThroughWindowManager(wxWindow* window) {
        ASSERT_NO_FATAL_FAILURE(Activate(window));
        ASSERT_TRUE(AskWindowManagerToClose(window));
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
        ASSERT_NO_FATAL_FAILURE(CloseThroughWindowManager(dlg));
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

        // Its close through the window manager, which needs no focus on it;
        // then the wait is for the window to go.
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

TEST_F(UserSessionTest, ClosingTheBusyWindowDuringARestoreAsksThenStopsItThroughTheLibraryAndSaysSo) {
    RunProgram([&] {
        ASSERT_NO_FATAL_FAILURE(StartARestore());
        // No: the restore goes on and its busy window comes back.
        services.answers = {false};
        ASSERT_NO_FATAL_FAILURE(CloseThroughWindowManager(dlg->Busy().Popup()));
        EXPECT_TRUE(PumpUntil([&] { return services.questions.size() == 1; })) << "closed without asking";
        ASSERT_TRUE(PumpUntil([&] { return dlg->Busy().Popup() != nullptr && dlg->Busy().Popup()->IsShownOnScreen(); }))
            << "the busy window did not come back";
        PumpUntilIdle();
        EXPECT_TRUE(fake->Get(&FakeLibrary::models).empty());
        EXPECT_TRUE(dlg->RestoreRunning());
        EXPECT_TRUE(services.boxes.empty());

        // Yes: stopped through the library.
        services.answers = {true};
        ASSERT_NO_FATAL_FAILURE(CloseThroughWindowManager(dlg->Busy().Popup()));
        EXPECT_TRUE(PumpUntil([&] { return !services.boxes.empty(); })) << "the busy window stays";
        // The next restore may run once the stop has returned.
        EXPECT_TRUE(PumpUntil([&] { return fake->Get(&FakeLibrary::models).size() == 2; }));
        PumpUntilIdle();
        EXPECT_EQ(services.questions, (std::vector<int>{250, 250}));
        EXPECT_EQ(fake->Get(&FakeLibrary::models), (std::vector<int>{2, 0}));
        EXPECT_EQ(services.BoxIds(), std::vector<int>{249});
        EXPECT_EQ(dlg->Busy().Popup(), nullptr);
        EXPECT_TRUE(dlg->IsEnabled());
        EXPECT_FALSE(dlg->RestoreRunning());
        CloseTheDialog();
    });
}

TEST_F(UserSessionTest, EveryCloseOfTheDialogAndEveryEscapeDuringARestoreAsksEveryTime) {
    RunProgram([&] {
        ASSERT_NO_FATAL_FAILURE(StartARestore());
        wxWeakRef<wxWindow> open(dlg);
        services.answers = {false, false, false, false};
        size_t asked = 0;
        auto expectAsked = [&](const char* how) {
            ++asked;
            EXPECT_TRUE(PumpUntil([&] { return services.questions.size() == asked || !open; })) << how << " did not ask";
            PumpUntilIdle();
            ASSERT_TRUE(open) << how << " closed the program";
            EXPECT_TRUE(dlg->RestoreRunning()) << how;
            asked = services.questions.size();
        };
        // On the dialog itself, not on the busy window.
        ASSERT_NO_FATAL_FAILURE(AltF4(dlg, [&] { return services.questions.size() > asked; }));
        ASSERT_NO_FATAL_FAILURE(expectAsked("Alt+F4"));
        ASSERT_NO_FATAL_FAILURE(KeyTo(dlg, 0, WXK_ESCAPE));
        ASSERT_NO_FATAL_FAILURE(expectAsked("Escape"));
        // After a No the next Escape asks again.
        ASSERT_NO_FATAL_FAILURE(KeyTo(dlg, 0, WXK_ESCAPE));
        ASSERT_NO_FATAL_FAILURE(expectAsked("a second Escape"));
        ASSERT_NO_FATAL_FAILURE(CloseThroughWindowManager(dlg));
        ASSERT_NO_FATAL_FAILURE(expectAsked("the window manager's close"));
        EXPECT_EQ(services.questions, (std::vector<int>(4, 250)));
        EXPECT_TRUE(fake->Get(&FakeLibrary::models).empty());

        // Yes: stopped, told, and the program ends.
        services.answers = {true};
        ASSERT_NO_FATAL_FAILURE(KeyTo(dlg, 0, WXK_ESCAPE));
        EXPECT_TRUE(PumpUntil([&] { return !open || !open->IsShown(); }));
        EXPECT_EQ(services.questions.size(), 5u);
        EXPECT_EQ(fake->Get(&FakeLibrary::models), (std::vector<int>{2, 0}));
        EXPECT_EQ(services.BoxIds(), std::vector<int>{249});
    });
    EXPECT_EQ(fake->Get(&FakeLibrary::uninitializeCalls), 1);
}

TEST_F(UserSessionTest, ARestoreEndingWhileTheStopQuestionIsOpenGivesOneBoxAtATimeAndNoLaterQuit) {
    for (const char* locale : {"C", "de_DE"}) {
        SCOPED_TRACE(locale);
        ::setenv("LANGUAGE", locale, 1);
        services = RecordingServices{};
        fake.reset();
        fake = std::make_unique<FakeLibrary>();
        RunProgram([&] {
            ASSERT_NO_FATAL_FAILURE(StartARestore());
            wxWeakRef<wxWindow> open(dlg);
            std::atomic<bool> engineReturned{false};
            std::thread engine;
            size_t boxesWhileAsked = 99;
            // The restore ends while the user reads the question.
            services.whileAsked = [&](int) {
                const auto callback = fake->Get(&FakeLibrary::restoreStatus);
                void* context = fake->Get(&FakeLibrary::context);
                {
                    std::lock_guard<std::mutex> guard(fake->lock);
                    fake->restoreRunning = false;
                }
                engine = std::thread([&engineReturned, callback, context] {
                    callback(context, eRestoreStatusNotificationEnded, u"6669",
                             uR"({"iFilesErrors":0,"iLastError":0,"iProgress":100})");
                    engineReturned = true;
                });
                PumpUntil([&] { return !dlg->RestoreRunning(); });
                PumpUntilIdle();
                boxesWhileAsked = services.boxes.size();
            };
            services.answers = {true};
            ASSERT_NO_FATAL_FAILURE(KeyTo(dlg->Busy().Popup(), 0, WXK_ESCAPE));
            EXPECT_TRUE(PumpUntil([&] { return engineReturned.load() || !open; }));
            if (engine.joinable()) engine.join();
            PumpUntilIdle();
            services.whileAsked = {};
            ASSERT_TRUE(open) << "the program quit";
            EXPECT_EQ(services.questions, std::vector<int>{250});
            EXPECT_EQ(boxesWhileAsked, 0u) << "a box opened over the question";
            EXPECT_EQ(services.BoxIds(), std::vector<int>{245});
            // The Yes came after the end: nothing to stop.
            EXPECT_TRUE(fake->Get(&FakeLibrary::models).empty());

            // The next restore ends, and the dialog stays.
            ASSERT_NO_FATAL_FAILURE(FocusByClick(IDC_BACKUP_LIST));
            ASSERT_NO_FATAL_FAILURE(KeyTo(dlg, IDC_BACKUP_LIST, WXK_RETURN));
            ASSERT_TRUE(PumpUntil([&] { return fake->Get(&FakeLibrary::jobs).size() == 2; }));
            SendRestoreStatus(eRestoreStatusNotificationStarted);
            SendRestoreStatus(eRestoreStatusNotificationEnded, uR"({"iFilesErrors":0,"iLastError":0,"iProgress":100})");
            PumpUntilIdle();
            EXPECT_TRUE(open && open->IsShown()) << "the program quit after the next restore";
            EXPECT_EQ(services.BoxIds(), (std::vector<int>{245, 245}));
            if (open) CloseTheDialog();
        });
        ::unsetenv("LANGUAGE");
    }
}

TEST_F(UserSessionTest, EscapeDuringARestoreAsksThenStopsItWaitsForItsEndAndSaysSo) {
    RunProgram([&] {
        ASSERT_NO_FATAL_FAILURE(StartARestore());
        wxWeakRef<wxWindow> open(dlg);

        // No: the restore goes on.
        services.answers = {false};
        ASSERT_NO_FATAL_FAILURE(KeyTo(dlg, 0, WXK_ESCAPE));
        EXPECT_TRUE(PumpUntil([&] { return !services.questions.empty() || !open; }));
        PumpUntilIdle();
        ASSERT_TRUE(open) << "Escape closed the program";
        EXPECT_EQ(services.questions, std::vector<int>{250});
        EXPECT_TRUE(fake->Get(&FakeLibrary::models).empty());
        EXPECT_TRUE(dlg->RestoreRunning());

        // Yes: stopped through the library; the program ends once the end
        // has been told.
        services.answers = {true};
        ASSERT_NO_FATAL_FAILURE(KeyTo(dlg, 0, WXK_ESCAPE));
        EXPECT_TRUE(PumpUntil([&] { return !open || !open->IsShown(); }));
        EXPECT_EQ(services.questions, (std::vector<int>{250, 250}));
        EXPECT_EQ(fake->Get(&FakeLibrary::models), (std::vector<int>{2, 0}));
        EXPECT_EQ(services.BoxIds(), std::vector<int>{249});
    });
    EXPECT_EQ(fake->Get(&FakeLibrary::uninitializeCalls), 1);
}

TEST_F(UserSessionTest, TheDialogAndTheBusyWindowShowTheProgramsIcon) {
    const std::vector<std::pair<int, int>> sizes = {{16, 16}, {32, 32}, {48, 48}, {128, 128}};
    auto sorted = [](std::vector<std::pair<int, int>> shown) {
        std::sort(shown.begin(), shown.end());
        return shown;
    };
    RunProgram([&] {
        EXPECT_TRUE(PumpUntil([&] { return sorted(WindowIconSizes(dlg)) == sizes; }))
            << "the dialog's icons: " << WindowIconSizes(dlg).size();
        ASSERT_NO_FATAL_FAILURE(StartARestore());
        wxWindow* busy = dlg->Busy().Popup();
        EXPECT_TRUE(PumpUntil([&] { return sorted(WindowIconSizes(busy)) == sizes; }))
            << "the busy window's icons: " << WindowIconSizes(busy).size();
        SendRestoreStatus(eRestoreStatusNotificationEnded, uR"({"iFilesErrors":0,"iLastError":0,"iProgress":100})");
        PumpUntilIdle();
        CloseTheDialog();
    });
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
            ASSERT_NO_FATAL_FAILURE(KeyTo(dlg, before, WXK_TAB));
            PumpUntil([&] { return FocusedControl(dlg) != before; });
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
        ASSERT_NO_FATAL_FAILURE(KeyTo(dlg, IDC_BACKUP_LIST, WXK_RETURN));
        PumpUntilIdle();
        EXPECT_TRUE(fake->Get(&FakeLibrary::jobs).empty());
        ClickItem(0);

        // On the focused "Restore to" button: its folder picker, no restore.
        services.picks.push_back(Picked(target));
        ASSERT_NO_FATAL_FAILURE(FocusByClick(IDC_BACKUP_LIST));
        ASSERT_NO_FATAL_FAILURE(KeyTo(dlg, IDC_BACKUP_LIST, WXK_TAB));
        ASSERT_TRUE(PumpUntil([&] { return FocusedControl(dlg) == IDC_RESTORE_TO; }))
            << "focus on " << FocusedControl(dlg);
        ASSERT_NO_FATAL_FAILURE(KeyTo(dlg, IDC_RESTORE_TO, WXK_RETURN));
        EXPECT_TRUE(PumpUntil([&] { return !services.pickerCalls.empty(); }));
        PumpUntilIdle();
        EXPECT_TRUE(fake->Get(&FakeLibrary::jobs).empty());
        EXPECT_EQ(dlg->RestoreTo(), wxString::FromUTF8(target));

        // In the list: Go.
        ASSERT_NO_FATAL_FAILURE(FocusByClick(IDC_BACKUP_LIST));
        ASSERT_NO_FATAL_FAILURE(KeyTo(dlg, IDC_BACKUP_LIST, WXK_RETURN));
        ASSERT_TRUE(PumpUntil([&] { return fake->Get(&FakeLibrary::jobs).size() == 1; }));
        SendRestoreStatus(eRestoreStatusNotificationEnded, uR"({"iFilesErrors":0,"iLastError":0,"iProgress":100})");
        PumpUntilIdle();
        EXPECT_EQ(services.BoxIds(), std::vector<int>{245});

        // Escape with no restore running closes at once.
        wxWeakRef<wxWindow> open(dlg);
        ASSERT_NO_FATAL_FAILURE(FocusByClick(IDC_BACKUP_LIST));
        ASSERT_NO_FATAL_FAILURE(KeyTo(dlg, IDC_BACKUP_LIST, WXK_ESCAPE));
        EXPECT_TRUE(PumpUntil([&] { return !open || !open->IsShown(); }));
        EXPECT_TRUE(services.questions.empty());
    });
    EXPECT_EQ(fake->Get(&FakeLibrary::uninitializeCalls), 1);
}

TEST_F(UserSessionTest, ArrowKeysInTheTypeListActOnlyOnceTheChoiceIsCommitted) {
    const std::string source = m_root + "/b";
    RunProgram([&] {
        ASSERT_TRUE(PumpUntil([&] { return FocusedControl(dlg) == IDC_BACKUP_TYPE; }));
        {
            std::lock_guard<std::mutex> guard(fake->lock);
            fake->listText = R"({"AvailableBackups":[{"Set1":0}]})";
        }
        auto* types = static_cast<wxChoice*>(Control(IDC_BACKUP_TYPE));
        // Down to "Local" past every cloud type: none signs in.
        for (int i = 0; i < 6 && types->GetSelection() != 3; ++i) {
            const int before = types->GetSelection();
            ASSERT_NO_FATAL_FAILURE(KeyTo(dlg, IDC_BACKUP_TYPE, WXK_DOWN));
            ASSERT_TRUE(PumpUntil([&] { return types->GetSelection() != before; })) << "Down did not move the choice";
            PumpUntilIdle();
        }
        EXPECT_EQ(types->GetSelection(), 3);
        EXPECT_TRUE(fake->Get(&FakeLibrary::signInMedia).empty()) << "an arrow key started a sign-in";
        EXPECT_TRUE(services.pickerCalls.empty());
        EXPECT_TRUE(services.boxes.empty());

        // Enter commits it: the folder picker, then the list.
        services.picks.push_back(Picked(source));
        ASSERT_NO_FATAL_FAILURE(KeyTo(dlg, IDC_BACKUP_TYPE, WXK_RETURN));
        ASSERT_TRUE(PumpUntil([&] { return services.pickerCalls.size() == 1; }));
        WaitUntilNotBusy();
        EXPECT_EQ(ListedItems(), std::vector<wxString>{"Set1"});

        // "Local" again: the picker again.
        ASSERT_NO_FATAL_FAILURE(FocusByClick(IDC_BACKUP_LIST));
        ASSERT_NO_FATAL_FAILURE(KeyTo(dlg, IDC_BACKUP_LIST, WXK_TAB, wxMOD_SHIFT));
        ASSERT_TRUE(PumpUntil([&] { return FocusedControl(dlg) == IDC_BACKUP_TYPE; }, std::chrono::milliseconds(3000)))
            << "focus on " << FocusedControl(dlg);
        services.picks.push_back(Picked(source));
        ASSERT_NO_FATAL_FAILURE(KeyTo(dlg, IDC_BACKUP_TYPE, WXK_RETURN));
        EXPECT_TRUE(PumpUntil([&] { return services.pickerCalls.size() == 2; })) << "no picker for Local again";
        WaitUntilNotBusy();
        EXPECT_TRUE(fake->Get(&FakeLibrary::signInMedia).empty());
        CloseTheDialog();
    });
}

TEST_F(UserSessionTest, TheTypeShownPickedAgainWithTheMouseActsAgain) {
    const std::string source = m_root + "/b";
    RunProgram([&] {
        ListLocal(source, R"({"AvailableBackups":[{"Set1":0}]})");
        ASSERT_EQ(services.pickerCalls.size(), 1u);
        auto* types = static_cast<wxChoice*>(Control(IDC_BACKUP_TYPE));
        ASSERT_EQ(types->GetSelection(), 3);
        ASSERT_NO_FATAL_FAILURE(Activate(types));
        const wxPoint middle = types->ClientToScreen(wxPoint(types->GetClientSize().x / 2, types->GetClientSize().y / 2));
        // A click opens the list over the type shown; a click on that
        // type picks it again.
        ASSERT_TRUE(MovePointer(middle));
        m_input.MouseClick();
        ASSERT_TRUE(PumpUntil([&] { return ChoiceListIsOpen(types); })) << "the list did not open";
        PumpUntilIdle();
        services.picks.push_back(Picked(source));
        m_input.MouseClick();
        EXPECT_TRUE(PumpUntil([&] { return services.pickerCalls.size() == 2; })) << "no picker for Local again";
        WaitUntilNotBusy();
        EXPECT_FALSE(ChoiceListIsOpen(types));
        EXPECT_EQ(types->GetSelection(), 3);
        EXPECT_EQ(ListedItems(), std::vector<wxString>{"Set1"});

        // Opened and closed without a pick: the type stays, nothing is done.
        m_input.MouseClick();
        ASSERT_TRUE(PumpUntil([&] { return ChoiceListIsOpen(types); })) << "the list did not open again";
        PumpUntilIdle();
        m_input.Char(WXK_ESCAPE);
        ASSERT_TRUE(PumpUntil([&] { return !ChoiceListIsOpen(types); }));
        PumpUntilIdle();
        EXPECT_EQ(types->GetSelection(), 3);
        EXPECT_EQ(services.pickerCalls.size(), 2u);
        CloseTheDialog();
    });
}

TEST_F(UserSessionTest, TheSetsStandOneALineAndTheArrowKeysMoveFromOneToTheNext) {
    RunProgram([&] {
        ListLocal(m_root + "/b", R"({"AvailableBackups":[{"Set1":0},{"Set2":2},{"Set3":0}]})");
        wxListCtrl* list = List();
        wxRect first, second;
        ASSERT_TRUE(list->GetItemRect(0, first));
        ASSERT_TRUE(list->GetItemRect(1, second));
        EXPECT_EQ(second.x, first.x) << "the sets stand side by side";
        EXPECT_GE(second.y, first.y + first.height);
        EXPECT_GE(first.width, list->GetClientSize().x * 9 / 10) << "a set does not have the line";

        // The first set clicked, then the arrows.
        ASSERT_NO_FATAL_FAILURE(Activate(list));
        ASSERT_TRUE(MovePointer(list->ClientToScreen(wxPoint(first.x + first.width / 2, first.y + first.height / 2))));
        m_input.MouseClick();
        ASSERT_TRUE(PumpUntil([&] { return dlg->SelectedBackup() == "Set1"; }));
        struct Step {
            int key;
            const char* selected;
        };
        for (const Step step : {Step{WXK_DOWN, "Set2"}, Step{WXK_RIGHT, "Set2"}, Step{WXK_DOWN, "Set3"},
                                Step{WXK_LEFT, "Set3"}, Step{WXK_UP, "Set2"}}) {
            SCOPED_TRACE(step.key);
            ASSERT_NO_FATAL_FAILURE(KeyTo(dlg, IDC_BACKUP_LIST, step.key));
            EXPECT_TRUE(PumpUntil([&] { return dlg->SelectedBackup() == step.selected; },
                                  std::chrono::milliseconds(3000)))
                << dlg->SelectedBackup();
            // A key that moves nowhere has done all it does once its events ran.
            PumpUntilIdle();
            EXPECT_EQ(dlg->SelectedBackup(), step.selected);
        }
        EXPECT_TRUE(Control(IDC_PASSPHRASE)->IsEnabled()) << "the chosen set is the encrypted one";
        CloseTheDialog();
    });
}

TEST_F(UserSessionTest, AnEmptyPassPhraseGivesOneBox) {
    RunProgram([&] {
        ListLocal(m_root + "/b", R"({"AvailableBackups":[{"Set1":2}]})");
        ClickItem(0);
        ASSERT_NO_FATAL_FAILURE(FocusByClick(IDC_BACKUP_LIST));
        ASSERT_NO_FATAL_FAILURE(KeyTo(dlg, IDC_BACKUP_LIST, WXK_RETURN));
        EXPECT_TRUE(PumpUntil([&] { return !services.boxes.empty(); }));
        // What a second box would take to come.
        PumpUntil([&] { return services.boxes.size() > 1; }, std::chrono::milliseconds(1000));
        WaitUntilNotBusy();
        EXPECT_EQ(services.BoxIds(), std::vector<int>{229});
        EXPECT_TRUE(fake->Get(&FakeLibrary::passphrases).empty());
        EXPECT_TRUE(fake->Get(&FakeLibrary::jobs).empty());
        CloseTheDialog();
    });
}

TEST_F(UserSessionTest, TheEndBoxesCountFilesAsWordsOfTheLanguageAndSayWhereAndWhy) {
    struct Case {
        const char16_t* status;
        bool keyRefused;
        int box;
        std::string count;  // the text's count, in words
        int reason;
        bool restored;  // the box says where the files went
    };
    const Case cases[] = {
        {uR"({"i64FilesBackedUp":4,"iFilesErrors":1,"iLastError":0,"iProgress":100})", false, 255, "", 0, true},
        {uR"({"i64FilesBackedUp":9,"iFilesErrors":63,"iLastError":0,"iProgress":100})", false, 246, "63", 0, true},
        {uR"({"i64TotalProgress":5000,"iFilesErrors":0,"iLastError":107,"iProgress":40})", false, 247, "", 258, true},
        {uR"({"i64FilesBackedUp":2,"iFilesErrors":0,"iLastError":105,"iProgress":100})", false, 247, "", 260, true},
        // Nothing restored: no folder to name, only why.
        {uR"({"i64FilesBackedUp":0,"iFilesErrors":0,"iLastError":211,"iProgress":40})", true, 247, "", 257, false},
        {uR"({"i64FilesBackedUp":0,"i64TotalProgress":0,"iFilesErrors":8,"iLastError":112,"iProgress":100})", false,
         246, "8", 261, false},
        {uR"({"i64FilesBackedUp":0,"iFilesErrors":3,"iLastError":0,"iProgress":100})", false, 246, "3", 0, false},
    };
    for (const char* locale : {"C", "de_DE", "fr_FR", "es_ES"}) {
        SCOPED_TRACE(locale);
        ::setenv("LANGUAGE", locale, 1);
        services = RecordingServices{};
        fake.reset();
        fake = std::make_unique<FakeLibrary>();
        RunProgram([&] {
            // The focus the dialog starts with has settled.
            ASSERT_TRUE(PumpUntil([&] { return FocusedControl(dlg) == IDC_BACKUP_TYPE; }));
            ListLocal(m_root + "/b", R"({"AvailableBackups":[{"Set1":0}]})");
            ClickItem(0);
            const std::string folder = dlg->RestoreTo().utf8_string();
            size_t jobs = 0;
            for (const Case& c : cases) {
                SCOPED_TRACE(c.box);
                services.boxes.clear();
                services.boxTexts.clear();
                ASSERT_NO_FATAL_FAILURE(
                    PressByClick(Control(IDC_GO), [&] { return fake->Get(&FakeLibrary::jobs).size() == jobs + 1; }));
                ASSERT_TRUE(PumpUntil([&] { return fake->Get(&FakeLibrary::jobs).size() == jobs + 1; }));
                ++jobs;
                SendRestoreStatus(eRestoreStatusNotificationStarted);
                if (c.keyRefused) SendRestoreStatus(eRestoreStatusNotificationEncryptionKeyNeeded);
                SendRestoreStatus(eRestoreStatusNotificationEnded, c.status);
                PumpUntilIdle();
                ASSERT_FALSE(services.boxes.empty());
                EXPECT_EQ(services.boxes.back().textId, c.box);
                const std::string text = services.boxTexts.back().utf8_string();
                std::string first = LoadText(c.box);
                if (!c.count.empty()) first = FillIn(first, c.count);
                EXPECT_EQ(text.rfind(first, 0), 0u) << text;
                EXPECT_EQ(text.find(FillIn(LoadText(256), folder)) != std::string::npos, c.restored) << text;
                if (c.reason != 0) {
                    ASSERT_FALSE(LoadText(c.reason).empty()) << "no text " << c.reason;
                    EXPECT_NE(text.find(LoadText(c.reason)), std::string::npos) << text;
                }
            }
            CloseTheDialog();
        });
        ::unsetenv("LANGUAGE");
    }
}

TEST_F(UserSessionTest, LabelsAndButtonsHaveKeysAndGoIsTheDefault) {
    const std::string target = m_root + "/target";
    std::filesystem::create_directories(target);
    RunProgram([&] {
        ListLocal(m_root + "/b", R"({"AvailableBackups":[{"Set1":2}]})");
        ClickItem(0);
        EXPECT_EQ(dlg->GetDefaultItem(), Control(IDC_GO));
        // Every label and button has its own letter.
        std::string letters;
        for (int id : {IDC_TYPE_LABEL, IDC_PASSPHRASE_LABEL, IDC_RESTORE_TO_LABEL, IDC_RESTORE_TO, IDC_GO, IDC_FOUND_GROUP}) {
            const char letter = MnemonicOf(Control(id)->GetLabel().utf8_string());
            EXPECT_NE(letter, 0) << id << " has no key";
            EXPECT_EQ(letters.find(letter), std::string::npos) << id << " shares its key";
            letters += letter;
        }
        ASSERT_EQ(letters.size(), 6u);
        // The restore folder is a field of its own with a button beside it.
        ASSERT_TRUE(dynamic_cast<wxTextCtrl*>(Control(IDC_RESTORE_TO_FIELD)) != nullptr);
        EXPECT_EQ(Edit(IDC_RESTORE_TO_FIELD)->GetValue(), dlg->RestoreTo());
        EXPECT_FALSE(Edit(IDC_RESTORE_TO_FIELD)->IsEditable());

        // The pass phrase label's key: the focus in its box.
        ASSERT_NO_FATAL_FAILURE(FocusByClick(IDC_BACKUP_LIST));
        const int passKey = MnemonicOf(Control(IDC_PASSPHRASE_LABEL)->GetLabel().utf8_string());
        ASSERT_NO_FATAL_FAILURE(KeyTo(dlg, IDC_BACKUP_LIST, passKey, wxMOD_ALT));
        EXPECT_TRUE(PumpUntil([&] { return FocusedControl(dlg) == IDC_PASSPHRASE; }, std::chrono::milliseconds(3000)))
            << "focus on " << FocusedControl(dlg);
        // The group's key: the focus in its list of sets.
        ASSERT_NO_FATAL_FAILURE(KeyTo(dlg, IDC_PASSPHRASE,
                                      MnemonicOf(Control(IDC_FOUND_GROUP)->GetLabel().utf8_string()), wxMOD_ALT));
        EXPECT_TRUE(PumpUntil([&] { return FocusedControl(dlg) == IDC_BACKUP_LIST; }, std::chrono::milliseconds(3000)))
            << "focus on " << FocusedControl(dlg);
        ASSERT_NO_FATAL_FAILURE(KeyTo(dlg, IDC_BACKUP_LIST, passKey, wxMOD_ALT));
        ASSERT_TRUE(PumpUntil([&] { return FocusedControl(dlg) == IDC_PASSPHRASE; }, std::chrono::milliseconds(3000)));
        // The change button's key: the folder picker.
        services.picks.push_back(Picked(target));
        ASSERT_NO_FATAL_FAILURE(
            KeyTo(dlg, IDC_PASSPHRASE, MnemonicOf(Control(IDC_RESTORE_TO)->GetLabel().utf8_string()), wxMOD_ALT));
        EXPECT_TRUE(PumpUntil([&] { return services.pickerCalls.size() == 2; }, std::chrono::milliseconds(3000)));
        PumpUntilIdle();
        EXPECT_EQ(Edit(IDC_RESTORE_TO_FIELD)->GetValue(), wxString::FromUTF8(target));
        CloseTheDialog();
    });
}

}  // namespace
}  // namespace restoretool::testing
