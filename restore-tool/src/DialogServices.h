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
    // A modal box with an OK button showing `text`, the text of string id
    // `textId` with its blanks filled in; `captionId` is a string id.
    virtual void ShowMessage(wxWindow* owner, int textId, BoxIcon icon, int captionId, const wxString& text) = 0;
    // A modal question with Yes and No buttons: true for Yes.
    virtual bool Ask(wxWindow* owner, int textId, int captionId) = 0;
    virtual FolderPick PickFolder(wxWindow* owner, const wxString& title, const wxString& startFolder) = 0;
    // Opens the URL in the user's browser; false when no browser started.
    // Tells the user nothing itself.
    virtual bool OpenBrowser(const wxString& url) = 0;
};

// The desktop's own boxes, the folder chooser and the default browser.
class WxDialogServices : public IDialogServices {
public:
    void ShowMessage(wxWindow* owner, int textId, BoxIcon icon, int captionId, const wxString& text) override;
    bool Ask(wxWindow* owner, int textId, int captionId) override;
    FolderPick PickFolder(wxWindow* owner, const wxString& title, const wxString& startFolder) override;
    bool OpenBrowser(const wxString& url) override;
};

}  // namespace restoretool
