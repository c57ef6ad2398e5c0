#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include <wx/display.h>
#include <wx/image.h>

#include "DialogFixture.h"
#include "WxTestSupport.h"

namespace restoretool::testing {
namespace {

// The whole screen as the X server shows it.
bool CaptureScreen(const std::string& path) {
    std::filesystem::remove(path);
    const std::string command = "import -window root '" + path + "'";
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::filesystem::exists(path);
}

TEST_F(DialogTest, TheScreenshotShowsTheDialogOnItsBackgroundColour) {
    Open();
    dlg->Move(40, 40);
    dlg->Raise();
    dlg->Update();
    PumpUntilIdle();
    // Inside the dialog, left of the group box: no control covers it. Taken
    // afresh each time: the window manager places the window when it gets to it.
    wxPoint probe;
    const wxRect screen = wxDisplay(0u).GetGeometry();
    // In the test's own folder: runs side by side never share the file.
    const std::string path = m_root + "/restore-dialog.png";
    wxImage::AddHandler(new wxPNGHandler);  // owned by wx's handler list

    // The server draws when it gets to it: look again until it has.
    wxImage shot;
    const bool drawn = PumpUntil(
        [&] {
            probe = dlg->ClientToScreen(dlg->ConvertDialogToPixels(wxPoint(8, 40)));
            if (!CaptureScreen(path) || !shot.LoadFile(path, wxBITMAP_TYPE_PNG)) return false;
            return shot.GetRed(probe.x, probe.y) == 244 && shot.GetGreen(probe.x, probe.y) == 246 &&
                   shot.GetBlue(probe.x, probe.y) == 250;
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(shot.IsOk()) << "no screenshot at " << path;
    EXPECT_EQ(shot.GetWidth(), screen.width);
    EXPECT_EQ(shot.GetHeight(), screen.height);
    EXPECT_TRUE(drawn) << "pixel at " << probe.x << "," << probe.y << " is " << int(shot.GetRed(probe.x, probe.y))
                       << "," << int(shot.GetGreen(probe.x, probe.y)) << "," << int(shot.GetBlue(probe.x, probe.y));
}

}  // namespace
}  // namespace restoretool::testing
