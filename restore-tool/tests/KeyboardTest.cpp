/*
 * Checks with simulated key presses that Enter starts a restore only once a set is chosen, and
 * that Escape closes the dialog and releases the library.
 */
#include <wx/uiaction.h>

#include "DialogFixture.h"
#include "WxTestSupport.h"

namespace restoretool::testing {
namespace {

TEST_F(DialogTest, EnterRestoresTheChosenSetAndEscapeCloses) {
    Open();
    ListLocal(m_root + "/b", R"({"AvailableBackups":[{"Set1":0}]})");
    wxUIActionSimulator keyboard;
    dlg->Raise();
    List()->SetFocus();
    // Simulated keys go to whichever window has the focus, and the focus may arrive late, so it is
    // awaited before typing.
    ASSERT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == List(); }));

    // Enter does nothing before a set is chosen.
    keyboard.Char(WXK_RETURN);
    PumpUntilIdle();
    EXPECT_TRUE(fake->Get(&FakeLibrary::jobs).empty());

    ClickItem(0);
    keyboard.Char(WXK_RETURN);
    ASSERT_TRUE(PumpUntil([&] { return fake->Get(&FakeLibrary::jobs).size() == 1; }));
    PumpUntilIdle();

    dlg->Busy().Stop();  // as the restore's end would
    List()->SetFocus();
    ASSERT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == List(); }));
    keyboard.Char(WXK_ESCAPE);
    ASSERT_TRUE(PumpUntil([&] { return fake->Get(&FakeLibrary::uninitializeCalls) == 1; }));
    dlg = nullptr;  // it destroys itself
    PumpUntilIdle();
}

}  // namespace
}  // namespace restoretool::testing
