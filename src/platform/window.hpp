#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orvik::platform {

struct PhysicalPosition {
    int x = 0;
    int y = 0;
};

struct PhysicalSize {
    unsigned width = 0;
    unsigned height = 0;
};

struct Monitor {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
};

// One window of the program. Geometry is in physical pixels. The desktop
// shell implements it over GTK; the headless shell records it.
class Window {
public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;

    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status set_focus() = 0;
    virtual Result<bool> is_visible() const = 0;
    virtual Result<bool> is_focused() const = 0;
    virtual Status close() = 0;

    virtual Status set_always_on_top(bool on_top) = 0;
    virtual Status set_size(PhysicalSize size) = 0;
    virtual Status set_min_size(std::optional<PhysicalSize> size) = 0;
    virtual Status set_position(PhysicalPosition position) = 0;
    virtual Status center() = 0;
    virtual Result<PhysicalPosition> outer_position() const = 0;
    virtual Result<PhysicalSize> inner_size() const = 0;
    virtual Result<PhysicalSize> outer_size() const = 0;
    virtual Result<double> scale_factor() const = 0;
    virtual Result<std::optional<Monitor>> current_monitor() const = 0;
    virtual Result<std::vector<Monitor>> available_monitors() const = 0;
    virtual Status set_shadow(bool shadow) = 0;
    // "light", "dark" or none (follow the system).
    virtual Status set_theme(std::optional<std::string> theme) = 0;
    virtual Status start_dragging() = 0;
};

// Windows by label; the program has one, "main".
class Windows {
public:
    virtual ~Windows() = default;
    virtual std::shared_ptr<Window> get(std::string_view label) = 0;
};

}  // namespace orvik::platform
