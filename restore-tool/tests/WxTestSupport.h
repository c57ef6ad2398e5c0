// Helpers for tests that drive wx windows on the test program's main thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class wxWindow;

namespace restoretool::testing {

// Runs posted calls, window events and idle work until `done` holds or the
// time limit passes; true when `done` held. The limit is generous: a busy
// machine and its window manager may take seconds to pass an event on.
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::milliseconds(30000));
// Runs what is pending until nothing is left (for at most 5 s).
void PumpUntilIdle();

// The X window of a top-level window (0 before it has one).
unsigned long XWindowOf(wxWindow* window);
// The window the window manager names active (_NET_ACTIVE_WINDOW), 0 for none.
unsigned long ActiveXWindow();
bool WindowManagerSaysActive(wxWindow* window);
// The server's keyboard focus is on the top-level `window` or below it: keys
// sent now reach it.
bool ServerFocusIsIn(wxWindow* window);
// The server shows `frame` (a top-level window, in its window manager's
// frame) at screen point (x, y), no other window over it.
bool ServerShowsAt(wxWindow* frame, int x, int y);
// The toolkit has seen the pointer come into `window` (its hover state).
bool PointerIsOver(wxWindow* window);
// What the toolkit holds of `window` (its state flags, whether it takes
// input, whether some widget grabs the input), for a failure's message.
std::string ToolkitStateOf(wxWindow* window);
// The toolkit shows the drop-down list of the choice `choice` open.
bool ChoiceListIsOpen(wxWindow* choice);
// The window manager's activation of `window`, as a task bar asks it.
bool AskWindowManagerToActivate(wxWindow* window);
// The window manager's close of `window` (_NET_CLOSE_WINDOW), as its close
// button or a task bar asks it.
bool AskWindowManagerToClose(wxWindow* window);
// The window manager's resize of `window` to so much wider and taller, as a
// user's drag of its border asks it.
bool AskWindowManagerToGrow(wxWindow* window, int wider, int taller);

// A window as the window manager shows it: its title, and the width and
// title bar of the frame it put around it.
struct FramedWindow {
    unsigned long id = 0;
    std::string title;  // _NET_WM_NAME, UTF-8
    int frameWidth = 0;
    int titleBarHeight = 0;
};
// The window the window manager names active (id 0 for none), whether or
// not the toolkit lists it (a native message box).
FramedWindow ActiveFramedWindow();
// The sizes (width, height) of the icons the top-level `window` gives the
// window manager (_NET_WM_ICON), in the order given.
std::vector<std::pair<int, int>> WindowIconSizes(wxWindow* window);
bool AskWindowManagerToClose(unsigned long id);

}  // namespace restoretool::testing
