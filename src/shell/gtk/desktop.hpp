#pragma once

#include <functional>

#include "core/result.hpp"
#include "platform/shell_services.hpp"
#include "shell/request_handler.hpp"

namespace orvik::shell::gtk {

struct DesktopHooks {
    // Called once on the main loop when the window "main" exists; an error
    // ends the process ("Failed to setup app: ").
    std::function<Status(platform::ShellServices)> setup;
    // Program commands and page-side shell operations from the page.
    RequestHandler handle;
};

// True when an X11 display can be opened, so the desktop shell can start.
bool display_available();

// Runs the desktop program on the GTK main loop and returns its exit code.
int run_desktop(int argc, char** argv, DesktopHooks hooks);

}  // namespace orvik::shell::gtk
