#include "UniversalProgressBar.h"

#include <mutex>
#include <utility>
#include <vector>

#include <wx/activityindicator.h>
#include <wx/app.h>
#include <wx/control.h>
#include <wx/dcclient.h>
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/thread.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include "AppIcon.h"

namespace restoretool {

namespace {

constexpr int kBaseWidth = 500;
constexpr int kBaseHeight = 200;
constexpr int kPulseMilliseconds = 100;
// GTK lays windows out in logical pixels of 96 per inch and scales whole
// windows by an integer factor itself.
constexpr int kLogicalDpi = 96;

class BusyFrame;

}  // namespace

wxSize BusyWindowPixels(int dpi) {
    return wxSize(kBaseWidth * dpi / 96, kBaseHeight * dpi / 96);
}

wxString EllipsizeLine(const wxString& text, const wxDC& dc, int width) {
    return wxControl::Ellipsize(text, dc, wxELLIPSIZE_END, width, wxELLIPSIZE_FLAGS_NONE);
}

struct CUniversalProgressBar::State : std::enable_shared_from_this<CUniversalProgressBar::State> {
    // Guards the two texts; the window reads them while it paints.
    mutable std::mutex lockText;
    wxString caption;
    wxString text;

    // Main thread only.
    wxWeakRef<wxWindow> owner;
    BusyFrame* popup = nullptr;
    std::function<void()> onUserClose;
    bool ownerClosable = false;
    // The owner's controls this window disabled, enabled again at its end.
    std::vector<wxWeakRef<wxWindow>> disabledControls;

    wxString CopyText() const {
        std::lock_guard<std::mutex> guard(lockText);
        return text;
    }
    wxString CopyCaption() const {
        std::lock_guard<std::mutex> guard(lockText);
        return caption;
    }
    void EnableOwner() {
        for (wxWeakRef<wxWindow>& control : disabledControls) {
            if (control) control->Enable();
        }
        disabledControls.clear();
        if (owner) owner->Enable();
    }
    void DisableOwner() {
        if (!owner) return;
        if (!ownerClosable) {
            owner->Disable();
            return;
        }
        owner->Enable();
        for (wxWindow* child : owner->GetChildren()) {
            if (child->IsTopLevel() || !child->IsThisEnabled()) continue;
            child->Disable();
            disabledControls.emplace_back(child);
        }
    }
    void StartOnMain(wxWindow* newOwner);
    void StopOnMain();
    void PopupClosed() {
        popup = nullptr;
        EnableOwner();
        if (onUserClose) {
            // Copied: the call may replace it.
            const std::function<void()> tell = onUserClose;
            tell();
        }
    }
    void RefreshText();
    void RefreshCaption();
};

namespace {

class BusyFrame : public wxFrame {
public:
    BusyFrame(wxWindow* owner, const std::shared_ptr<CUniversalProgressBar::State>& state)
        : wxFrame(owner, wxID_ANY, state->CopyCaption(), wxDefaultPosition, wxDefaultSize,
                  wxCAPTION | wxCLOSE_BOX | wxFRAME_TOOL_WINDOW | (owner ? wxFRAME_FLOAT_ON_PARENT : 0) |
                      wxCLIP_CHILDREN),
          m_state(state),
          m_timer(this) {
        SetIcons(AppIcons());
        SetClientSize(BusyWindowPixels(kLogicalDpi));
        PlaceOnWorkArea(owner);

        m_panel = new wxPanel(this, wxID_ANY);
        m_panel->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));
        const wxSize client = GetClientSize();
        m_rcText = wxRect(wxPoint(16, client.y - 128), wxPoint(client.x - 16 - 1, client.y - 80 - 1));
        m_indicator = new wxActivityIndicator(m_panel, wxID_ANY, wxPoint(16, 16),
                                              wxSize(client.x - 32, client.y - 128 - 32));
        m_gauge = new wxGauge(m_panel, wxID_ANY, 100, wxPoint(16, client.y - 64), wxSize(client.x - 32, 48));
        m_font = wxFont(wxFontInfo(9).Weight(wxFONTWEIGHT_SEMIBOLD));

        m_panel->Bind(wxEVT_PAINT, &BusyFrame::OnPaint, this);
        Bind(wxEVT_CLOSE_WINDOW, &BusyFrame::OnClose, this);
        Bind(wxEVT_TIMER, &BusyFrame::OnPulse, this);
        // Nothing in it takes the keyboard focus of its own accord: while
        // the window is active its panel holds it, so that Escape there
        // reaches the owner's question and is not left with a control the
        // owner has disabled. Looked at each time it has handled its events
        // (its pulse brings some), since the toolkit tells of the window's
        // activation before it moves the focus.
        Bind(wxEVT_IDLE, [this](wxIdleEvent& event) {
            event.Skip();
            if (!IsActive()) return;
            wxWindow* focus = FindFocus();
            if (focus == nullptr || wxGetTopLevelParent(focus) != this) m_panel->SetFocus();
        });
    }

    void Begin() {
        m_indicator->Start();
        m_gauge->Pulse();
        m_timer.Start(kPulseMilliseconds);
        ShowWithoutActivating();
    }

    void End() {
        m_timer.Stop();
        m_indicator->Stop();
        Destroy();
    }

    void RedrawText() { m_panel->Refresh(false); }

private:
    void PlaceOnWorkArea(wxWindow* owner) {
        int index = owner ? wxDisplay::GetFromWindow(owner) : wxNOT_FOUND;
        if (index == wxNOT_FOUND) index = 0;
        const wxRect area = wxDisplay(static_cast<unsigned>(index)).GetClientArea();
        const wxSize size = GetSize();
        Move(area.x + (area.width - size.x) / 2, area.y + (area.height - size.y) / 2);
    }

    void OnPaint(wxPaintEvent&) {
        wxPaintDC dc(m_panel);
        dc.SetFont(m_font);
        dc.SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNTEXT));
        dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
        const auto state = m_state.lock();
        if (!state) return;
        const wxString line = EllipsizeLine(state->CopyText(), dc, m_rcText.width);
        dc.DrawLabel(line, m_rcText, wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL);
    }

    void OnClose(wxCloseEvent&) {
        // The user closed it: the owner is usable again and a later Stop
        // finds nothing to close.
        m_timer.Stop();
        m_indicator->Stop();
        Hide();
        const auto state = m_state.lock();
        Destroy();
        if (state && state->popup == this) state->PopupClosed();
    }

    void OnPulse(wxTimerEvent&) { m_gauge->Pulse(); }

    // The window may outlive the object that opened it until wx deletes it.
    std::weak_ptr<CUniversalProgressBar::State> m_state;
    wxTimer m_timer;
    wxPanel* m_panel = nullptr;
    wxActivityIndicator* m_indicator = nullptr;
    wxGauge* m_gauge = nullptr;
    wxFont m_font;
    wxRect m_rcText;
};

// Runs `work` on the main thread: at once when called there, else posted.
// A post keeps the state alive until it has run.
template <class Work>
void OnMainThread(const std::shared_ptr<CUniversalProgressBar::State>& state, Work work) {
    if (wxIsMainThread()) {
        work(*state);
        return;
    }
    if (wxTheApp == nullptr) return;
    wxTheApp->CallAfter([state, work]() { work(*state); });
}

}  // namespace

void CUniversalProgressBar::State::StartOnMain(wxWindow* newOwner) {
    if (newOwner != nullptr) owner = newOwner;
    if (popup != nullptr) {
        popup->Raise();
        return;
    }
    DisableOwner();
    popup = new BusyFrame(owner.get(), shared_from_this());  // owned by wx: destroyed through Destroy()
    popup->Begin();
}

void CUniversalProgressBar::State::StopOnMain() {
    EnableOwner();
    if (popup != nullptr) {
        BusyFrame* closing = popup;
        popup = nullptr;
        closing->End();
    }
}

void CUniversalProgressBar::State::RefreshText() {
    if (popup != nullptr) popup->RedrawText();
}

void CUniversalProgressBar::State::RefreshCaption() {
    if (popup != nullptr) popup->SetTitle(CopyCaption());
}

CUniversalProgressBar::CUniversalProgressBar(wxWindow* owner) : m_state(std::make_shared<State>()) {
    m_state->owner = owner;
}

CUniversalProgressBar::~CUniversalProgressBar() {
    OnMainThread(m_state, [](State& s) { s.StopOnMain(); });
}

void CUniversalProgressBar::SetCaption(const wxString& caption) {
    {
        std::lock_guard<std::mutex> guard(m_state->lockText);
        m_state->caption = caption;
    }
    OnMainThread(m_state, [](State& s) { s.RefreshCaption(); });
}

void CUniversalProgressBar::SetText(const wxString& text) {
    {
        std::lock_guard<std::mutex> guard(m_state->lockText);
        m_state->text = text;
    }
    OnMainThread(m_state, [](State& s) { s.RefreshText(); });
}

void CUniversalProgressBar::Start(wxWindow* owner) {
    OnMainThread(m_state, [owner](State& s) { s.StartOnMain(owner); });
}

void CUniversalProgressBar::Stop() {
    OnMainThread(m_state, [](State& s) { s.StopOnMain(); });
}

void CUniversalProgressBar::SetOwnerStaysClosable(bool closable) {
    if (m_state->ownerClosable == closable) return;
    if (m_state->popup != nullptr) m_state->EnableOwner();
    m_state->ownerClosable = closable;
    if (m_state->popup != nullptr) m_state->DisableOwner();
}

void CUniversalProgressBar::SetOnUserClose(std::function<void()> onUserClose) {
    m_state->onUserClose = std::move(onUserClose);
}

wxFrame* CUniversalProgressBar::Popup() const { return m_state->popup; }
wxString CUniversalProgressBar::Caption() const { return m_state->CopyCaption(); }
wxString CUniversalProgressBar::Text() const { return m_state->CopyText(); }

}  // namespace restoretool
