// The desktop's own message boxes, as the tool shows them, under the test
// display's window manager: what its title bar shows of them.
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/dcscreen.h>
#include <wx/font.h>
#include <wx/uiaction.h>

#include "DialogFixture.h"
#include "StringTable.h"
#include "WxTestSupport.h"

namespace restoretool::testing {
namespace {

class MessageBoxTest : public DialogTest {
protected:
    // Shows a box through `show` and reads what the window manager shows of
    // it once it is up; then closes it through the window manager. Neither
    // the dialog (its title may be the caption) nor a box closed before and
    // still named active for a while is taken for it.
    FramedWindow Shown(const wxString& caption, const std::function<void()>& show) {
        FramedWindow shown;
        bool up = false;
        wxTheApp->CallAfter([&] {
            up = PumpUntil([&] {
                shown = ActiveFramedWindow();
                return shown.id != m_closed && shown.id != XWindowOf(dlg) && shown.title == caption.utf8_string();
            });
            if (up) {
                m_closed = shown.id;
                AskWindowManagerToClose(shown.id);
            } else {
                // Whatever holds the focus: the box, if it showed at all.
                m_input.Char(WXK_ESCAPE);
            }
        });
        show();
        EXPECT_TRUE(up) << "no box titled \"" << caption.utf8_string() << "\" became active";
        return shown;
    }

    unsigned long m_closed = 0;
    wxUIActionSimulator m_input;
    WxDialogServices desktop;
};

// A title bar cuts a caption longer than its window (with an ellipsis).
TEST_F(MessageBoxTest, EveryBoxIsWideEnoughForItsCaptionInEveryLanguage) {
    Open();
    // The boxes' owner is up and active first, as when the tool shows them.
    ASSERT_TRUE(PumpUntil([&] { return WindowManagerSaysActive(dlg); }));
    // The window manager's title font (openbox: sans, 8 points, bold).
    wxScreenDC screen;
    screen.SetFont(wxFont(wxFontInfo(8).FaceName("sans").Bold()));
    const eLanguage before = CurrentLanguage();
    for (eLanguage language : kLanguageSlots) {
        SCOPED_TRACE(language);
        SetCurrentLanguage(language);
        const wxString caption = wxString::FromUTF8(LoadText(202));
        const FramedWindow message = Shown(caption, [&] {
            desktop.ShowMessage(dlg, 245, BoxIcon::Information, 202, wxString::FromUTF8(LoadText(245)));
        });
        const FramedWindow question = Shown(caption, [&] { desktop.Ask(dlg, 250, 202); });
        // Beside the title: the window's icon and three buttons, each about
        // as wide as the bar is high, and the bar's margins.
        const int wanted = screen.GetTextExtent(caption).x + 5 * message.titleBarHeight;
        EXPECT_GT(message.titleBarHeight, 0);
        EXPECT_GE(message.frameWidth, wanted) << "\"" << caption.utf8_string() << "\" is cut in the box";
        EXPECT_GE(question.frameWidth, wanted) << "\"" << caption.utf8_string() << "\" is cut in the question";
    }
    SetCurrentLanguage(before);
}

// Escape on a question is its No, as its window manager's close is: a
// question that stops something never does it on Escape.
TEST_F(MessageBoxTest, EscapeOrACloseOnAQuestionAnswersNo) {
    Open();
    ASSERT_TRUE(PumpUntil([&] { return WindowManagerSaysActive(dlg); }));
    const wxString caption = wxString::FromUTF8(LoadText(202));
    struct Case {
        const char* how;
        bool escape;
    };
    for (const Case c : {Case{"Escape", true}, Case{"the window manager's close", false}}) {
        SCOPED_TRACE(c.how);
        bool up = false;
        bool closedByKey = false;
        wxTheApp->CallAfter([&] {
            FramedWindow shown;
            up = PumpUntil([&] {
                shown = ActiveFramedWindow();
                return shown.id != m_closed && shown.id != XWindowOf(dlg) && shown.title == caption.utf8_string();
            });
            if (!up) return;
            m_closed = shown.id;
            // The box takes keys once the toolkit has its focus too.
            PumpUntil([&] {
                wxWindow* focus = wxWindow::FindFocus();
                return focus != nullptr && wxGetTopLevelParent(focus) != dlg;
            }, std::chrono::milliseconds(5000));
            PumpUntilIdle();
            wxDialog* box = nullptr;
            for (wxWindow* window : wxTopLevelWindows) {
                auto* open = dynamic_cast<wxDialog*>(window);
                if (open != nullptr && open != dlg && open->IsModal()) box = open;
            }
            if (c.escape) {
                m_input.Char(WXK_ESCAPE);
                closedByKey = box != nullptr && PumpUntil([&] { return !box->IsShown(); }, std::chrono::seconds(10));
                if (closedByKey) return;
            }
            // Closed all the same, so that the case ends.
            AskWindowManagerToClose(shown.id);
        });
        const bool yes = desktop.Ask(dlg, 250, 202);
        ASSERT_TRUE(up) << "no question became active";
        if (c.escape) {
            EXPECT_TRUE(closedByKey) << "Escape did not close the question";
        }
        EXPECT_FALSE(yes) << c.how << " answered Yes";
    }
}

}  // namespace
}  // namespace restoretool::testing
