// The dialog's layout in every language the tool has: no label overlaps its
// neighbour or is cut, and it fits a small screen and can be made larger.
#include <cstdlib>
#include <map>

#include <wx/stattext.h>

#include "DialogFixture.h"
#include "StringTable.h"
#include "WxTestSupport.h"

namespace restoretool::testing {
namespace {

// A locale name of each language slot.
const std::map<eLanguage, const char*> kLocales = {
    {eLangDefault, "C"},       {eLangArabic, "ar_EG"},    {eLangChineseTaiwan, "zh_TW"}, {eLangDanish, "da_DK"},
    {eLangGerman, "de_DE"},    {eLangFrench, "fr_FR"},    {eLangItalian, "it_IT"},       {eLangDutch, "nl_NL"},
    {eLangNorwegian, "nb_NO"}, {eLangBrazilian, "pt_BR"}, {eLangSwedish, "sv_SE"},       {eLangVietnamese, "vi_VN"},
    {eLangChinesePrc, "zh_CN"}, {eLangPortuguese, "pt_PT"}, {eLangSpanish, "es_ES"},
};

class LayoutTest : public DialogTest {
protected:
    // Every shown control but the group box, which holds the others.
    std::vector<wxWindow*> Controls() const {
        std::vector<wxWindow*> controls;
        for (wxWindow* child : dlg->GetChildren()) {
            if (child->IsShown() && !child->IsTopLevel() && child->GetId() != IDC_FOUND_GROUP) controls.push_back(child);
        }
        return controls;
    }

    void ExpectLaidOut(const std::string& state) {
        SCOPED_TRACE(state);
        const wxRect client(wxPoint(0, 0), dlg->GetClientSize());
        const std::vector<wxWindow*> controls = Controls();
        for (size_t i = 0; i < controls.size(); ++i) {
            const wxRect rect = controls[i]->GetRect();
            EXPECT_TRUE(client.Contains(rect)) << controls[i]->GetId() << " lies outside the dialog";
            if (auto* label = dynamic_cast<wxStaticText*>(controls[i])) {
                EXPECT_GE(rect.width, label->GetTextExtent(label->GetLabelText()).x)
                    << controls[i]->GetId() << " cuts \"" << label->GetLabelText().utf8_string() << "\"";
            }
            for (size_t j = i + 1; j < controls.size(); ++j) {
                EXPECT_FALSE(rect.Intersects(controls[j]->GetRect()))
                    << controls[i]->GetId() << " overlaps " << controls[j]->GetId();
            }
        }
        wxWindow* group = Control(IDC_FOUND_GROUP);
        EXPECT_GT(group->GetSize().x, group->GetTextExtent(group->GetLabel()).x);
        // It fits a 1024x768 work area, its frame included.
        EXPECT_LE(dlg->GetSize().x, 1024);
        EXPECT_LE(dlg->GetSize().y, 768);
    }

    // Made larger, the dialog grows and its list with it.
    void ExpectResizable() {
        const wxSize dialog = dlg->GetSize();
        const wxSize list = List()->GetSize();
        // A request the manager took before it had set the window up is
        // made again.
        const auto grown = [&] { return dlg->GetSize().x > dialog.x && dlg->GetSize().y > dialog.y; };
        for (int attempt = 0; attempt < 10 && !grown(); ++attempt) {
            ASSERT_TRUE(AskWindowManagerToGrow(dlg, 150, 100));
            PumpUntil(grown, std::chrono::milliseconds(3000));
        }
        EXPECT_TRUE(grown()) << "the window manager did not make the dialog larger";
        // The toolkit lays the controls out again once it has the new size.
        EXPECT_TRUE(PumpUntil([&] { return List()->GetSize().x > list.x && List()->GetSize().y > list.y; }))
            << "the list did not grow";
        PumpUntilIdle();
        ExpectLaidOutInside();
    }

    void ExpectLaidOutInside() {
        const wxRect client(wxPoint(0, 0), dlg->GetClientSize());
        for (wxWindow* control : Controls()) {
            EXPECT_TRUE(client.Contains(control->GetRect())) << control->GetId() << " lies outside the dialog";
        }
    }
};

TEST_F(LayoutTest, NoLabelOverlapsItsNeighbourOrIsCutInAnyLanguage) {
    for (eLanguage language : kLanguageSlots) {
        const char* locale = kLocales.at(language);
        SCOPED_TRACE(locale);
        ::setenv("LANGUAGE", locale, 1);
        Open();
        ::unsetenv("LANGUAGE");
        ExpectLaidOut("at start");
        // The account label's other texts.
        Choose(3);
        PumpUntilIdle();
        ExpectLaidOut("Local chosen");
        {
            std::lock_guard<std::mutex> guard(fake->lock);
            fake->signIns[5] = {7, "https://auth.example/authorize?session=7"};
        }
        Choose(0);
        PumpUntilIdle();
        ExpectLaidOut("a cloud type chosen");
        ExpectResizable();
        Close();
        services.boxes.clear();
    }
}

}  // namespace
}  // namespace restoretool::testing
