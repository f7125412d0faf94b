/*
 * Declares the virtual window: one State value holds everything a caller can observe, a mutex
 * guards it, and the label and monitor are fixed at construction. The defaults describe a hidden
 * 1100x750 window with a 700x500 minimum, placed where center puts it on a 1920x1080 monitor.
 */
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/window.hpp"

namespace orvik::shell::headless {

// Stands in for the window "main" without pixels: every operation is recorded
// so window commands behave as they would with a real window.
class VirtualWindow : public platform::Window {
public:
    // Returned by value from state(), so a caller gets a consistent copy that later calls do not
    // change.
    struct State {
        bool visible = false;
        bool focused = false;
        bool closed = false;
        bool always_on_top = false;
        bool shadow = true;
        std::optional<std::string> theme;
        platform::PhysicalPosition position{410, 165};
        platform::PhysicalSize size{1100, 750};
        std::optional<platform::PhysicalSize> min_size = platform::PhysicalSize{700, 500};
        // Counts start_dragging calls, since there is nothing to drag.
        int drag_count = 0;
    };

    // The constructor centres the window on the given monitor, so the starting position follows
    // that monitor rather than the default position here.
    explicit VirtualWindow(std::string label, platform::Monitor monitor = default_monitor());

    static platform::Monitor default_monitor();
    State state() const;

    std::string label() const override { return label_; }
    Status show() override;
    Status hide() override;
    Status set_focus() override;
    Result<bool> is_visible() const override;
    Result<bool> is_focused() const override;
    Status close() override;
    Status set_always_on_top(bool on_top) override;
    Status set_size(platform::PhysicalSize size) override;
    Status set_min_size(std::optional<platform::PhysicalSize> size) override;
    Status set_position(platform::PhysicalPosition position) override;
    Status center() override;
    Result<platform::PhysicalPosition> outer_position() const override;
    Result<platform::PhysicalSize> inner_size() const override;
    Result<platform::PhysicalSize> outer_size() const override;
    Result<double> scale_factor() const override;
    Result<std::optional<platform::Monitor>> current_monitor() const override;
    Result<std::vector<platform::Monitor>> available_monitors() const override;
    Status set_shadow(bool shadow) override;
    Status set_theme(std::optional<std::string> theme) override;
    Status start_dragging() override;

private:
    std::string label_;
    platform::Monitor monitor_;
    mutable std::mutex mutex_;
    State state_;
};

}  // namespace orvik::shell::headless
