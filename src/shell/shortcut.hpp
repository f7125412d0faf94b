#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app_state.hpp"
#include "core/result.hpp"
#include "platform/shortcuts.hpp"

namespace orvik::shell {

// Where the page last placed the palette, in logical pixels.
struct WindowAnchor {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
};

// The palette's size and place in physical pixels for a monitor scale.
struct AnchorGeometry {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::int32_t left = 0;
    std::int32_t top = 0;
    bool operator==(const AnchorGeometry&) const = default;
};

AnchorGeometry anchor_geometry(const WindowAnchor& anchor, double scale);

// Keeps the anchor when all four numbers are finite and w, h are at least 1.
void store_window_anchor(double x, double y, double w, double h);
std::optional<WindowAnchor> last_window_anchor();
void forget_window_anchor();  // tests

// The stored accelerator ("globalShortcut" in config-store.json), or the default.
std::string load_global_shortcut();

Status register_global_shortcut(const std::shared_ptr<commands::AppState>& state,
                                const std::string& accelerator);

// The start-up step: a failure is logged and kept as the message the page shows.
void register_startup_shortcut(const std::shared_ptr<commands::AppState>& state);

// The command's body: registers, rolls back on failure, stores on success.
Status set_global_shortcut(const std::shared_ptr<commands::AppState>& state, std::string_view accelerator);

std::optional<std::string> hotkey_startup_error(commands::AppState& state);

// The shortcut fired (a press; releases do nothing).
void on_global_shortcut(const std::shared_ptr<commands::AppState>& state, const std::string& accelerator,
                        platform::KeyState key);

// Sends the recognised text as "screenshot-context"; an empty text sends nothing.
void emit_screenshot_context(const platform::ShellServices& services, const Result<std::string>& text);

// Writes the capture, recognises it and sends the text: the recognition thread's body.
void recognise_capture(const platform::ShellServices& services, const platform::RgbaImage& image);

}  // namespace orvik::shell
