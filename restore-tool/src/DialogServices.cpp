#include "DialogServices.h"

#include <wx/dirdlg.h>
#include <wx/filefn.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include "StringTable.h"

namespace restoretool {

namespace {

// A message box at least as wide as its title bar needs for its caption: a
// window manager cuts a title longer than the window, and the toolkit's own
// box is only as wide as its text. Its buttons are still the desktop's
// stock ones, in the desktop's language.
class CaptionWideBox : public wxGenericMessageDialog {
public:
    using wxGenericMessageDialog::wxGenericMessageDialog;

protected:
    // Called while the box lays itself out, with its outermost sizer.
    void AddMessageDialogCheckBox(wxSizer* sizer) override {
        const wxFont bold = GetFont().Bold();
        int width = 0, height = 0;
        GetTextExtent(GetTitle(), &width, &height, nullptr, nullptr, &bold);
        // Beside the title: the window's icon, its buttons and margins,
        // each about a title bar high.
        sizer->Add(width + 6 * height, 0);
    }
};

}  // namespace

void WxDialogServices::ShowMessage(wxWindow* owner, int, BoxIcon icon, int captionId, const wxString& text) {
    long style = wxOK;
    switch (icon) {
        case BoxIcon::Information: style |= wxICON_INFORMATION; break;
        case BoxIcon::Warning: style |= wxICON_WARNING; break;
        case BoxIcon::Error: style |= wxICON_ERROR; break;
    }
    CaptionWideBox box(owner, text, wxString::FromUTF8(LoadText(captionId)), style);
    box.ShowModal();
}

bool WxDialogServices::Ask(wxWindow* owner, int textId, int captionId) {
    CaptionWideBox box(owner, wxString::FromUTF8(LoadText(textId)), wxString::FromUTF8(LoadText(captionId)),
                       wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
    // Escape and the window's close are No: the toolkit's box would take
    // its first button, Yes, for them.
    box.SetEscapeId(wxID_NO);
    return box.ShowModal() == wxID_YES;
}

FolderPick WxDialogServices::PickFolder(wxWindow* owner, const wxString& title, const wxString& startFolder) {
    // Without a start folder the picker opens in the current folder.
    const wxString start = startFolder.empty() ? wxGetCwd() : startFolder;
    wxDirDialog picker(owner, title, start, wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
    FolderPick pick;
    if (picker.ShowModal() != wxID_OK) return pick;
    pick.path = picker.GetPath();
    pick.outcome = pick.path.empty() ? FolderPick::NoPath : FolderPick::Picked;
    return pick;
}

bool WxDialogServices::OpenBrowser(const wxString& url) {
    // The toolkit's own error names the whole address in English: the
    // dialog says it in the user's language instead.
    wxLogNull quiet;
    return wxLaunchDefaultBrowser(url);
}

}  // namespace restoretool
