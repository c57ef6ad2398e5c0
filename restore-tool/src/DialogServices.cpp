#include "DialogServices.h"

#include <wx/dirdlg.h>
#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include "StringTable.h"

namespace restoretool {

void WxDialogServices::ShowMessage(wxWindow* owner, int, BoxIcon icon, int captionId, const wxString& text) {
    long style = wxOK;
    switch (icon) {
        case BoxIcon::Information: style |= wxICON_INFORMATION; break;
        case BoxIcon::Warning: style |= wxICON_WARNING; break;
        case BoxIcon::Error: style |= wxICON_ERROR; break;
    }
    wxMessageDialog box(owner, text, wxString::FromUTF8(LoadText(captionId)), style);
    box.ShowModal();
}

bool WxDialogServices::Ask(wxWindow* owner, int textId, int captionId) {
    wxMessageDialog box(owner, wxString::FromUTF8(LoadText(textId)), wxString::FromUTF8(LoadText(captionId)),
                        wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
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
