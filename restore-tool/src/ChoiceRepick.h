// A drop-down list whose item already chosen can be chosen again with the
// mouse: the toolkit tells of no change then, so the list shows none chosen
// while it is open, and a pick of the item it showed is a change as well.
// Closed without a pick, it shows that item again and tells of nothing.
#pragma once

#include <wx/choice.h>
#include <wx/weakref.h>

namespace restoretool {

class ChoiceRepick {
public:
    explicit ChoiceRepick(wxChoice* choice);
    ~ChoiceRepick();
    ChoiceRepick(const ChoiceRepick&) = delete;
    ChoiceRepick& operator=(const ChoiceRepick&) = delete;

private:
    static void OnPopupShownChanged(void* widget, void* property, void* self);
    void PopupShownChanged();

    wxWeakRef<wxChoice> m_choice;
    unsigned long m_handler = 0;
    bool m_open = false;
    int m_shown = -1;  // the item chosen when the list opened
};

}  // namespace restoretool
