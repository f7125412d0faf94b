#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orvik::platform {

struct TrayMenuEntry {
    enum class Kind { Item, Separator };
    Kind kind = Kind::Item;
    std::string id;
    std::string text;
};

// A mouse event on the tray icon, as far as the tray host reports one.
struct TrayEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class State { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    State state = State::Up;
};

struct TrayIconSetup {
    std::string id;
    // The icon as PNG bytes (44 × 44 RGBA).
    std::string_view png;
    std::vector<TrayMenuEntry> menu;
    std::function<void(const std::string& item_id)> on_menu;
    std::function<void(const TrayEvent& event)> on_click;
};

// The notification-area icon. Handlers are called on the main thread;
// set_image may be called from any thread.
class Tray {
public:
    virtual ~Tray() = default;
    virtual Status build(TrayIconSetup setup) = 0;
    // False when no icon with that id exists.
    virtual bool set_image(std::string_view id, std::string_view png) = 0;
};

// The desktop's colour scheme, watched by the theme watcher thread.
class ThemeSource {
public:
    enum class Wait { Changed, Failed, Closed };
    virtual ~ThemeSource() = default;
    // True for dark, false for light, none when the setting cannot be read.
    virtual std::optional<bool> read_dark() = 0;
    // Blocks until the setting may have changed. Failed: nothing to watch
    // right now (retried later); Closed: the watcher should end.
    virtual Wait wait_for_change() = 0;
};

}  // namespace orvik::platform
