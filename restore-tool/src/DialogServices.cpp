#include "DialogServices.h"

#include <wx/dirdlg.h>
#include <wx/filefn.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include "StringTable.h"

namespace restoretool {

void WxDialogServices::ShowMessage(wxWindow* owner, int textId, BoxIcon icon, int captionId) {
    long style = wxOK;
    switch (icon) {
        case BoxIcon::Information: style |= wxICON_INFORMATION; break;
        case BoxIcon::Warning: style |= wxICON_WARNING; break;
        case BoxIcon::Error: style |= wxICON_ERROR; break;
    }
    wxMessageDialog box(owner, wxString::FromUTF8(LoadText(textId)), wxString::FromUTF8(LoadText(captionId)), style);
    box.ShowModal();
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

void WxDialogServices::OpenBrowser(const wxString& url) { wxLaunchDefaultBrowser(url); }

}  // namespace restoretool
