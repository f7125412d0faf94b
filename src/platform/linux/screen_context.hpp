#pragma once

#include <memory>

#include "platform/shortcuts.hpp"

namespace orvik::platform {

// The first display the X server lists, saved under the app data folder
// and read with Tesseract.
std::shared_ptr<ScreenContext> make_x11_screen_context();

}  // namespace orvik::platform
