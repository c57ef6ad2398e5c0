// The program's icon, in the sizes the desktop installs, for its windows.
#pragma once

#include <wx/iconbndl.h>

namespace restoretool {

// Every size of the icon; empty should none be readable.
const wxIconBundle& AppIcons();

}  // namespace restoretool
