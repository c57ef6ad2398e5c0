#include "ChoiceRepick.h"

#include <dlfcn.h>

#include <wx/choice.h>

namespace restoretool {

namespace {

// The toolkit's object calls, looked up in the running program (its
// headers are no part of the build); null where it has none.
using Callback = void (*)();
using ConnectFn = unsigned long (*)(void* instance, const char* signal, Callback handler, void* data,
                                    void (*destroy)(void*, void*), int flags);
using DisconnectFn = void (*)(void* instance, unsigned long handler);
using GetFn = void (*)(void* object, const char* property, ...);

ConnectFn Connect() { return reinterpret_cast<ConnectFn>(::dlsym(RTLD_DEFAULT, "g_signal_connect_data")); }
DisconnectFn Disconnect() {
    return reinterpret_cast<DisconnectFn>(::dlsym(RTLD_DEFAULT, "g_signal_handler_disconnect"));
}
GetFn Get() { return reinterpret_cast<GetFn>(::dlsym(RTLD_DEFAULT, "g_object_get")); }

}  // namespace

ChoiceRepick::ChoiceRepick(wxChoice* choice) : m_choice(choice) {
    const ConnectFn connect = Connect();
    if (choice == nullptr || choice->GetHandle() == nullptr || connect == nullptr || Get() == nullptr) return;
    m_handler = connect(choice->GetHandle(), "notify::popup-shown",
                        reinterpret_cast<Callback>(&ChoiceRepick::OnPopupShownChanged), this, nullptr, 0);
}

ChoiceRepick::~ChoiceRepick() {
    const DisconnectFn disconnect = Disconnect();
    if (m_handler != 0 && m_choice && disconnect != nullptr) disconnect(m_choice->GetHandle(), m_handler);
}

void ChoiceRepick::OnPopupShownChanged(void*, void*, void* self) { static_cast<ChoiceRepick*>(self)->PopupShownChanged(); }

void ChoiceRepick::PopupShownChanged() {
    if (!m_choice) return;
    int shown = 0;  // a gboolean
    Get()(m_choice->GetHandle(), "popup-shown", &shown, nullptr);
    if (shown != 0 && !m_open) {
        m_open = true;
        m_shown = m_choice->GetSelection();
        // Not told as a change: the list only shows none while it is open.
        m_choice->SetSelection(wxNOT_FOUND);
    } else if (shown == 0 && m_open) {
        m_open = false;
        // The toolkit closes the list before it takes the item picked: once
        // it has, a list still showing none was closed without a pick.
        m_choice->CallAfter([choice = m_choice, item = m_shown] {
            if (choice && choice->GetSelection() == wxNOT_FOUND) choice->SetSelection(item);
        });
    }
}

}  // namespace restoretool
