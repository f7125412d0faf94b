#pragma once

namespace orvik::shell::gtk {

// Runs the desktop program on the GTK main loop; returns the exit code, or -1
// when the desktop shell cannot start here (no display).
int run_desktop(int argc, char** argv);

}  // namespace orvik::shell::gtk
