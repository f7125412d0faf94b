#pragma once

#include <memory>

#include "platform/shell_services.hpp"

namespace orvik::shell::gtk {

// The tray icon through the desktop's StatusNotifier host (libayatana-appindicator).
std::shared_ptr<platform::Tray> make_indicator_tray(std::shared_ptr<platform::MainThread> main);

}  // namespace orvik::shell::gtk
