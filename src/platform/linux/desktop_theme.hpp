#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/tray.hpp"

namespace orvik::platform {

// The desktop's colour scheme: the settings portal's
// "org.freedesktop.appearance" "color-scheme", else GNOME's GSettings key.
// Used from the theme watcher thread only.
std::shared_ptr<ThemeSource> make_desktop_theme_source();

// Portal values: 1 prefers dark, 2 prefers light, 0 no preference (light).
std::optional<bool> dark_from_portal_value(unsigned value);
// GSettings values: "prefer-dark"; "prefer-light" and "default" are light.
std::optional<bool> dark_from_gsettings_value(std::string_view value);

}  // namespace orvik::platform
