#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/shell_services.hpp"

namespace orvik::shell {

inline constexpr std::string_view kTrayIconId = "main";

// The tray menu, top to bottom.
std::vector<platform::TrayMenuEntry> tray_menu();

// The built-in glyph as PNG: white for a dark desktop, black for a light one.
std::string_view tray_icon_png(bool dark);

// Builds the tray icon "main" with its menu and handlers.
Status create_tray(const platform::ShellServices& services);

void on_tray_menu_event(const platform::ShellServices& services, std::string_view id);
void on_tray_icon_click(const platform::ShellServices& services, const platform::TrayEvent& event);

// The image the tray is built with, before the watcher has read the setting.
inline constexpr bool kTrayStartsDark = true;

// How long the writes of one theme switch take to settle.
inline constexpr std::chrono::milliseconds kThemeSettle{200};
// How long the watcher waits before it tries again to watch the setting.
inline constexpr std::chrono::seconds kThemeRetry{30};

// Body of the theme watcher thread: swaps the tray image when the desktop
// flips between light and dark. An unreadable setting counts as dark.
// Returns only when the source closes.
void watch_system_theme(platform::ThemeSource& source, const std::function<bool(bool dark)>& set_image,
                        const std::function<void(std::chrono::milliseconds)>& sleep);

// Starts the watcher on a thread of its own over the shell's theme source.
void start_theme_watcher(const platform::ShellServices& services);

}  // namespace orvik::shell
