#include "shell/gtk/desktop.hpp"

namespace orvik::shell::gtk {

int run_desktop(int, char**) { return -1; }

}  // namespace orvik::shell::gtk
