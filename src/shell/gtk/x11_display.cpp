// Kept apart: Xlib's macros ("Status", "None") clash with the program's names.
#include <X11/Xlib.h>

#include <cstdlib>

namespace orvik::shell::gtk {

bool display_available() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return false;
    Display* connection = XOpenDisplay(nullptr);
    if (connection == nullptr) return false;
    XCloseDisplay(connection);
    return true;
}

}  // namespace orvik::shell::gtk
