#include <thread>

#include <gtest/gtest.h>
#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>

#include "UniversalProgressBar.h"
#include "WxTestSupport.h"

namespace restoretool {
namespace {

using testing::PumpUntil;
using testing::PumpUntilIdle;

int OpenBusyWindows() {
    int count = 0;
    for (wxWindow* window : wxTopLevelWindows) {
        if (window->IsShown() && !window->IsBeingDeleted() && window->GetParent() != nullptr) ++count;
    }
    return count;
}

class BusyWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        owner = new wxFrame(nullptr, wxID_ANY, "owner");
        owner->Show();
        PumpUntilIdle();
    }
    void TearDown() override {
        owner->Destroy();
        PumpUntilIdle();
    }
    wxFrame* owner = nullptr;
};

TEST_F(BusyWindowTest, StartTwiceShowsOneWindowAndOneStopEnablesTheOwner) {
    CUniversalProgressBar busy;
    busy.SetCaption("Quillmere Local Backup");
    busy.SetText("Searching for backups...");
    busy.Start(owner);
    wxFrame* first = busy.Popup();
    busy.Start(owner);
    PumpUntilIdle();

    ASSERT_NE(first, nullptr);
    EXPECT_EQ(busy.Popup(), first);
    EXPECT_EQ(OpenBusyWindows(), 1);
    EXPECT_EQ(first->GetTitle(), "Quillmere Local Backup");
    EXPECT_FALSE(owner->IsEnabled());

    busy.Stop();
    PumpUntilIdle();
    EXPECT_EQ(busy.Popup(), nullptr);
    EXPECT_EQ(OpenBusyWindows(), 0);
    EXPECT_TRUE(owner->IsEnabled());
}

TEST_F(BusyWindowTest, StopWithoutStartOnlyEnablesTheOwner) {
    owner->Disable();
    CUniversalProgressBar busy(owner);
    busy.Stop();
    EXPECT_TRUE(owner->IsEnabled());
    EXPECT_EQ(busy.Popup(), nullptr);
    EXPECT_EQ(OpenBusyWindows(), 0);
}

TEST_F(BusyWindowTest, AUserCloseEnablesTheOwnerAndALaterStopIsHarmless) {
    CUniversalProgressBar busy;
    busy.Start(owner);
    ASSERT_NE(busy.Popup(), nullptr);
    busy.Popup()->Close();
    PumpUntilIdle();
    EXPECT_EQ(busy.Popup(), nullptr);
    EXPECT_EQ(OpenBusyWindows(), 0);
    EXPECT_TRUE(owner->IsEnabled());

    busy.Stop();
    PumpUntilIdle();
    EXPECT_TRUE(owner->IsEnabled());

    // The next start shows a window again.
    busy.Start(owner);
    EXPECT_NE(busy.Popup(), nullptr);
    busy.Stop();
    PumpUntilIdle();
}

TEST_F(BusyWindowTest, CallsFromAnotherThreadActOnTheMainThread) {
    CUniversalProgressBar busy;
    std::thread([&] {
        busy.SetText("Restoring files ...");
        busy.Start(owner);
    }).join();
    // Nothing was touched off the main thread.
    EXPECT_EQ(busy.Popup(), nullptr);
    EXPECT_TRUE(owner->IsEnabled());

    ASSERT_TRUE(PumpUntil([&] { return busy.Popup() != nullptr; }));
    EXPECT_FALSE(owner->IsEnabled());
    EXPECT_EQ(busy.Text(), "Restoring files ...");

    std::thread([&] { busy.Stop(); }).join();
    ASSERT_TRUE(PumpUntil([&] { return busy.Popup() == nullptr && owner->IsEnabled(); }));
}

TEST_F(BusyWindowTest, DestroyingTheObjectClosesItsWindow) {
    {
        CUniversalProgressBar busy;
        busy.Start(owner);
        PumpUntilIdle();
        EXPECT_EQ(OpenBusyWindows(), 1);
    }
    PumpUntilIdle();
    EXPECT_EQ(OpenBusyWindows(), 0);
    EXPECT_TRUE(owner->IsEnabled());
}

TEST(BusyWindowLayout, SizeScalesWithTheScreensDpi) {
    EXPECT_EQ(BusyWindowPixels(96), wxSize(500, 200));
    EXPECT_EQ(BusyWindowPixels(144), wxSize(750, 300));
    EXPECT_EQ(BusyWindowPixels(120), wxSize(625, 250));
    EXPECT_EQ(BusyWindowPixels(97), wxSize(505, 202));
}

TEST(BusyWindowLayout, ALongLineEndsWithAnEllipsisWithinItsWidth) {
    wxBitmap bitmap(600, 100);
    wxMemoryDC dc(bitmap);
    dc.SetFont(wxFont(wxFontInfo(9).Weight(wxFONTWEIGHT_SEMIBOLD)));
    const int width = 200;

    const wxString shortText = "Restoring files ...";
    ASSERT_LT(dc.GetTextExtent(shortText).x, width);
    EXPECT_EQ(EllipsizeLine(shortText, dc, width), shortText);

    const wxString longText =
        "Restoring /home/someone/Documents/a folder with a rather long name/and a file inside it.txt";
    const wxString cut = EllipsizeLine(longText, dc, width);
    wxString kept;
    ASSERT_TRUE(cut.EndsWith("...", &kept)) << cut;
    EXPECT_LE(dc.GetTextExtent(cut).x, width);
    EXPECT_FALSE(kept.empty());
    EXPECT_TRUE(longText.StartsWith(kept)) << cut;
}

}  // namespace
}  // namespace restoretool
