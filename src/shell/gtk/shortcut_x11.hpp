#pragma once

#include <memory>

#include "platform/shortcuts.hpp"

namespace orvik::shell::gtk {

// Global shortcuts through X11 key grabs (keybinder). Only a fresh press
// reaches the handler as Pressed: auto-repeats are dropped, and a release
// is reported as Released.
std::shared_ptr<platform::ShortcutFacility> make_x11_shortcuts();

}  // namespace orvik::shell::gtk
