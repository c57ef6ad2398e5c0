// What the window manager itself says and does, over a connection of the
// test's own to the X server.
#include <dlfcn.h>

#include <string_view>

#include <wx/utils.h>
#include <wx/window.h>

#include "WxTestSupport.h"

// After every wx header: Xlib's macros clash with their names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace restoretool::testing {

namespace {

// The toolkit's calls, looked up in the running program: its headers are no
// part of the build.
using WidgetWindowFn = void* (*)(void*);
using XidFn = unsigned long (*)(void*);
using StateFlagsFn = unsigned (*)(void*);
// The hover flag of the toolkit's widget states.
constexpr unsigned kStatePrelight = 1u << 1;

struct Connection {
    Display* display = ::XOpenDisplay(nullptr);
    ~Connection() {
        if (display != nullptr) ::XCloseDisplay(display);
    }
};

// A request to the window manager about `id`, as a pager or task bar sends
// it (source 2: a user's own request, never refused as focus stealing).
bool AskWindowManager(unsigned long id, const char* what) {
    Connection c;
    if (id == 0 || c.display == nullptr) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = ::XInternAtom(c.display, what, False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = CurrentTime;
    // _NET_CLOSE_WINDOW has the time first and the source second.
    if (std::string_view(what) == "_NET_CLOSE_WINDOW") {
        event.xclient.data.l[0] = CurrentTime;
        event.xclient.data.l[1] = 2;
    }
    const Status sent = ::XSendEvent(c.display, DefaultRootWindow(c.display), False,
                                     SubstructureRedirectMask | SubstructureNotifyMask, &event);
    ::XSync(c.display, False);
    return sent != 0;
}

}  // namespace

unsigned long XWindowOf(wxWindow* window) {
    static const auto widgetWindow = reinterpret_cast<WidgetWindowFn>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
    static const auto xid = reinterpret_cast<XidFn>(::dlsym(RTLD_DEFAULT, "gdk_x11_window_get_xid"));
    if (window == nullptr || widgetWindow == nullptr || xid == nullptr || window->GetHandle() == nullptr) return 0;
    void* gdkWindow = widgetWindow(window->GetHandle());
    return gdkWindow == nullptr ? 0 : xid(gdkWindow);
}

unsigned long ActiveXWindow() {
    Connection c;
    if (c.display == nullptr) return 0;
    const Atom active = ::XInternAtom(c.display, "_NET_ACTIVE_WINDOW", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long id = 0;
    if (::XGetWindowProperty(c.display, DefaultRootWindow(c.display), active, 0, 1, False, XA_WINDOW, &type, &format,
                             &count, &after, &data) == Success &&
        data != nullptr) {
        if (count == 1 && format == 32) id = *reinterpret_cast<unsigned long*>(data);
    }
    if (data != nullptr) ::XFree(data);
    return id;
}

bool WindowManagerSaysActive(wxWindow* window) {
    const unsigned long id = XWindowOf(window);
    return id != 0 && ActiveXWindow() == id;
}

bool ServerFocusIsIn(wxWindow* window) {
    const unsigned long id = XWindowOf(window);
    Connection c;
    if (id == 0 || c.display == nullptr) return false;
    Window focus = None;
    int revert = 0;
    ::XGetInputFocus(c.display, &focus, &revert);
    // The focus may sit on the window or on a window of its own below it.
    for (Window at = focus; at != None && at != PointerRoot;) {
        if (at == id) return true;
        Window rootOf = None, parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        if (!::XQueryTree(c.display, at, &rootOf, &parent, &children, &count)) return false;
        if (children != nullptr) ::XFree(children);
        if (parent == rootOf) return false;
        at = parent;
    }
    return false;
}

std::string ToolkitStateOf(wxWindow* window) {
    using SensitiveFn = int (*)(void*);
    using GrabFn = void* (*)();
    static const auto stateFlags = reinterpret_cast<StateFlagsFn>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_state_flags"));
    static const auto sensitive = reinterpret_cast<SensitiveFn>(::dlsym(RTLD_DEFAULT, "gtk_widget_is_sensitive"));
    static const auto grab = reinterpret_cast<GrabFn>(::dlsym(RTLD_DEFAULT, "gtk_grab_get_current"));
    if (window == nullptr || window->GetHandle() == nullptr || stateFlags == nullptr || sensitive == nullptr ||
        grab == nullptr) {
        return "unknown";
    }
    void* const grabbing = grab();
    // Whether some client (the window manager) holds the pointer: a grab
    // of our own then fails.
    std::string pointer = "unknown";
    Connection c;
    if (c.display != nullptr) {
        const int status = ::XGrabPointer(c.display, DefaultRootWindow(c.display), False, ButtonPressMask, GrabModeAsync,
                                          GrabModeAsync, None, None, CurrentTime);
        if (status == GrabSuccess) ::XUngrabPointer(c.display, CurrentTime);
        pointer = status == GrabSuccess ? "free" : status == AlreadyGrabbed ? "grabbed by another client" : "not grabbable";
        ::XSync(c.display, False);
    }
    // Where the pointer is, and what wx and the toolkit each see under it.
    const wxPoint at = wxGetMousePosition();
    const wxRect rect = window->GetScreenRect();
    std::string under = "nothing";
    if (wxWindow* found = wxFindWindowAtPoint(at)) {
        under = found->GetClassInfo() ? std::string(wxString(found->GetClassInfo()->GetClassName()).utf8_string()) : "?";
        under += " " + std::to_string(found->GetId());
    }
    using AtPointerFn = void* (*)(int*, int*);
    using UserDataFn = void (*)(void*, void**);
    using TypeNameFn = const char* (*)(void*);
    static const auto atPointer = reinterpret_cast<AtPointerFn>(::dlsym(RTLD_DEFAULT, "gdk_window_at_pointer"));
    static const auto userData = reinterpret_cast<UserDataFn>(::dlsym(RTLD_DEFAULT, "gdk_window_get_user_data"));
    static const auto typeName = reinterpret_cast<TypeNameFn>(::dlsym(RTLD_DEFAULT, "g_type_name_from_instance"));
    std::string toolkitUnder = "unknown";
    if (atPointer != nullptr && userData != nullptr && typeName != nullptr) {
        int wx = 0, wy = 0;
        void* gdkWindow = atPointer(&wx, &wy);
        void* widget = nullptr;
        if (gdkWindow != nullptr) userData(gdkWindow, &widget);
        toolkitUnder = gdkWindow == nullptr ? "no window of ours"
                       : widget == window->GetHandle() ? "the window itself"
                       : widget == nullptr             ? "a window with no widget"
                                                       : std::string("a ") + typeName(widget);
        toolkitUnder += " at " + std::to_string(wx) + "," + std::to_string(wy);
    }
    return "pointer at " + std::to_string(at.x) + "," + std::to_string(at.y) + ", window's rect " +
           std::to_string(rect.x) + "," + std::to_string(rect.y) + " " + std::to_string(rect.width) + "x" +
           std::to_string(rect.height) + ", wx finds " + under + " there, the toolkit " + toolkitUnder +
           "; state flags " + std::to_string(stateFlags(window->GetHandle())) + ", sensitive " +
           std::to_string(sensitive(window->GetHandle())) + ", grab " +
           (grabbing == nullptr ? std::string("none") : grabbing == window->GetHandle() ? "on it" : "elsewhere") +
           ", the server's pointer " + pointer;
}

bool PointerIsOver(wxWindow* window) {
    static const auto stateFlags = reinterpret_cast<StateFlagsFn>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_state_flags"));
    if (window == nullptr || stateFlags == nullptr || window->GetHandle() == nullptr) return false;
    return (stateFlags(window->GetHandle()) & kStatePrelight) != 0;
}

bool ChoiceListIsOpen(wxWindow* choice) {
    using GetFn = void (*)(void*, const char*, ...);
    static const auto get = reinterpret_cast<GetFn>(::dlsym(RTLD_DEFAULT, "g_object_get"));
    if (choice == nullptr || choice->GetHandle() == nullptr || get == nullptr) return false;
    int shown = 0;
    get(choice->GetHandle(), "popup-shown", &shown, nullptr);
    return shown != 0;
}

bool ServerShowsAt(wxWindow* frame, int x, int y) {
    const unsigned long id = XWindowOf(frame);
    Connection c;
    if (id == 0 || c.display == nullptr) return false;
    const Window root = DefaultRootWindow(c.display);
    // The topmost window on the screen at the point: a window manager's
    // frame, or a window of its own (a tooltip, a menu).
    Window top = None;
    int childX = 0, childY = 0;
    if (!::XTranslateCoordinates(c.display, root, root, x, y, &childX, &childY, &top) || top == None) return false;
    // The window's own ancestor among the screen's windows.
    Window at = id;
    for (;;) {
        Window rootOf = None, parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        if (!::XQueryTree(c.display, at, &rootOf, &parent, &children, &count)) return false;
        if (children != nullptr) ::XFree(children);
        if (parent == root || parent == None) break;
        at = parent;
    }
    return at == top;
}

bool AskWindowManagerToActivate(wxWindow* window) { return AskWindowManager(XWindowOf(window), "_NET_ACTIVE_WINDOW"); }

bool AskWindowManagerToClose(wxWindow* window) { return AskWindowManager(XWindowOf(window), "_NET_CLOSE_WINDOW"); }

bool AskWindowManagerToClose(unsigned long id) { return AskWindowManager(id, "_NET_CLOSE_WINDOW"); }

bool AskWindowManagerToGrow(wxWindow* window, int wider, int taller) {
    const unsigned long id = XWindowOf(window);
    Connection c;
    if (id == 0 || c.display == nullptr) return false;
    Window root = None;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!::XGetGeometry(c.display, id, &root, &x, &y, &width, &height, &border, &depth)) return false;
    // _NET_MOVERESIZE_WINDOW: the window's own gravity, width and height
    // given, asked by a user's tool (source 2), as a pager's resize is.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = ::XInternAtom(c.display, "_NET_MOVERESIZE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (1L << 10) | (1L << 11) | (2L << 12);
    event.xclient.data.l[3] = static_cast<long>(width) + wider;
    event.xclient.data.l[4] = static_cast<long>(height) + taller;
    const Status sent = ::XSendEvent(c.display, DefaultRootWindow(c.display), False,
                                     SubstructureRedirectMask | SubstructureNotifyMask, &event);
    ::XSync(c.display, False);
    return sent != 0;
}

std::vector<std::pair<int, int>> WindowIconSizes(wxWindow* window) {
    std::vector<std::pair<int, int>> sizes;
    const unsigned long id = XWindowOf(window);
    Connection c;
    if (id == 0 || c.display == nullptr) return sizes;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (::XGetWindowProperty(c.display, id, ::XInternAtom(c.display, "_NET_WM_ICON", False), 0, 1L << 20, False,
                             XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data != nullptr && format == 32) {
        // Width, height, then width x height pixels, icon after icon; Xlib
        // hands 32-bit items out as longs.
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long at = 0; at + 2 <= count;) {
            const unsigned long width = items[at], height = items[at + 1];
            if (width == 0 || height == 0 || width * height > count - at - 2) break;
            sizes.emplace_back(static_cast<int>(width), static_cast<int>(height));
            at += 2 + width * height;
        }
    }
    if (data != nullptr) ::XFree(data);
    return sizes;
}

FramedWindow ActiveFramedWindow() {
    FramedWindow shown;
    shown.id = ActiveXWindow();
    Connection c;
    if (shown.id == 0 || c.display == nullptr) return shown;
    XWindowAttributes attributes{};
    if (!::XGetWindowAttributes(c.display, shown.id, &attributes)) return FramedWindow{};
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom utf8 = ::XInternAtom(c.display, "UTF8_STRING", False);
    if (::XGetWindowProperty(c.display, shown.id, ::XInternAtom(c.display, "_NET_WM_NAME", False), 0, 1024, False, utf8,
                             &type, &format, &count, &after, &data) == Success &&
        data != nullptr && format == 8) {
        shown.title.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data != nullptr) ::XFree(data);
    data = nullptr;
    // Left, right, top, bottom: the top one is the title bar.
    long extents[4] = {0, 0, 0, 0};
    if (::XGetWindowProperty(c.display, shown.id, ::XInternAtom(c.display, "_NET_FRAME_EXTENTS", False), 0, 4, False,
                             XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data != nullptr && format == 32 && count == 4) {
        for (int i = 0; i < 4; ++i) extents[i] = reinterpret_cast<long*>(data)[i];
    }
    if (data != nullptr) ::XFree(data);
    shown.frameWidth = attributes.width + static_cast<int>(extents[0] + extents[1]);
    shown.titleBarHeight = static_cast<int>(extents[2]);
    return shown;
}

}  // namespace restoretool::testing
