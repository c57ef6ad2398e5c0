// The busy window: a small tool window floating on its owner with a text
// line, an activity indicator and a pulsing bar, shown while the dialog waits
// for a sign-in, the backup list or a running restore. The owner is disabled
// while it shows.
//
// wx allows windows on the main thread only, so the window lives there; every
// operation may be called from any thread and runs on the main thread (posted
// when called elsewhere).
#pragma once

#include <functional>
#include <memory>

#include <wx/dc.h>
#include <wx/gdicmn.h>
#include <wx/string.h>

class wxWindow;
class wxFrame;

namespace restoretool {

// The window's size in pixels on a screen of `dpi` pixels per inch:
// 500 x 200 at 96, scaled and truncated.
wxSize BusyWindowPixels(int dpi);

// `text` cut to one line of at most `width` pixels in the font selected into
// `dc`, ending with an ellipsis when it had to be cut.
wxString EllipsizeLine(const wxString& text, const wxDC& dc, int width);

class CUniversalProgressBar {
public:
    explicit CUniversalProgressBar(wxWindow* owner = nullptr);
    ~CUniversalProgressBar();
    CUniversalProgressBar(const CUniversalProgressBar&) = delete;
    CUniversalProgressBar& operator=(const CUniversalProgressBar&) = delete;

    void SetCaption(const wxString& caption);
    void SetText(const wxString& text);
    // Shows the window (or brings it forward) and disables the owner; a
    // non-null `owner` replaces the one given before.
    void Start(wxWindow* owner = nullptr);
    // Main thread: while set, the owner itself stays enabled (its close
    // button, Alt+F4 and its keys still reach it) and its controls are
    // disabled instead. Takes effect at once when the window shows.
    void SetOwnerStaysClosable(bool closable);
    // Enables the owner and closes the window.
    void Stop();
    // Main thread: runs on the main thread after the user closed the window
    // (its close button, Alt+F4, the window manager), once the owner is
    // enabled again; not after Stop.
    void SetOnUserClose(std::function<void()> onUserClose);

    // What the main thread shows now (tests).
    wxFrame* Popup() const;
    wxString Caption() const;
    wxString Text() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace restoretool
