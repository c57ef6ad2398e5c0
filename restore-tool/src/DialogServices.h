// What the dialog asks of the desktop: message boxes, folder pickers and the
// browser. Tests put a recorder in its place.
#pragma once

#include <wx/string.h>

class wxWindow;

namespace restoretool {

enum class BoxIcon { Information, Warning, Error };

struct FolderPick {
    enum Outcome { Cancelled, Picked, NoPath };
    Outcome outcome = Cancelled;
    wxString path;
};

class IDialogServices {
public:
    virtual ~IDialogServices() = default;
    // A modal box with an OK button; `textId` and `captionId` are string ids.
    virtual void ShowMessage(wxWindow* owner, int textId, BoxIcon icon, int captionId) = 0;
    virtual FolderPick PickFolder(wxWindow* owner, const wxString& title, const wxString& startFolder) = 0;
    // Opens the URL in the user's browser.
    virtual void OpenBrowser(const wxString& url) = 0;
};

// The desktop's own boxes, the folder chooser and the default browser.
class WxDialogServices : public IDialogServices {
public:
    void ShowMessage(wxWindow* owner, int textId, BoxIcon icon, int captionId) override;
    FolderPick PickFolder(wxWindow* owner, const wxString& title, const wxString& startFolder) override;
    void OpenBrowser(const wxString& url) override;
};

}  // namespace restoretool
