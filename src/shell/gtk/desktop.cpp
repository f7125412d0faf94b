#include "shell/gtk/desktop.hpp"

namespace orvik::shell::gtk {

// The GTK shell is not built yet: report no display so start-up runs headless.
bool display_available() { return false; }

int run_desktop(int, char**, DesktopHooks) { return 1; }

}  // namespace orvik::shell::gtk
