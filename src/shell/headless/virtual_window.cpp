/*
 * Keeps the whole window in one State value under a mutex; each setter changes it and each getter
 * reads it, so tests can inspect every effect through state(). Visibility, focus and closing
 * depend on one another: focus needs visibility, hiding and closing clear focus, and a closed
 * window cannot be shown again.
 */
#include "shell/headless/virtual_window.hpp"

#include <algorithm>

namespace orvik::shell::headless {

VirtualWindow::VirtualWindow(std::string label, platform::Monitor monitor)
    : label_(std::move(label)), monitor_(std::move(monitor)) {
    // Centres the default size on the monitor: on the default 1920x1080 monitor, x = (1920 - 1100)
    // / 2 = 410 and y = (1080 - 750) / 2 = 165.
    center();
}

platform::Monitor VirtualWindow::default_monitor() {
    return platform::Monitor{"headless-0", {0, 0}, {1920, 1080}, 1.0};
}

VirtualWindow::State VirtualWindow::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

Status VirtualWindow::show() {
    std::lock_guard lock(mutex_);
    // Nothing clears closed, so once closed the window stays hidden for good.
    if (state_.closed) return fail("window is closed");
    state_.visible = true;
    return {};
}

Status VirtualWindow::hide() {
    std::lock_guard lock(mutex_);
    state_.visible = false;
    state_.focused = false;
    return {};
}

Status VirtualWindow::set_focus() {
    std::lock_guard lock(mutex_);
    // Focusing a hidden window is ignored and still reports success.
    if (state_.visible) state_.focused = true;
    return {};
}

Result<bool> VirtualWindow::is_visible() const {
    std::lock_guard lock(mutex_);
    return state_.visible;
}

Result<bool> VirtualWindow::is_focused() const {
    std::lock_guard lock(mutex_);
    return state_.focused;
}

Status VirtualWindow::close() {
    std::lock_guard lock(mutex_);
    state_.closed = true;
    state_.visible = false;
    state_.focused = false;
    return {};
}

Status VirtualWindow::set_always_on_top(bool on_top) {
    std::lock_guard lock(mutex_);
    state_.always_on_top = on_top;
    return {};
}

Status VirtualWindow::set_size(platform::PhysicalSize size) {
    std::lock_guard lock(mutex_);
    if (state_.min_size) {
        // Each side is raised to the minimum separately: with a 700x500 minimum, a request of
        // 600x800 becomes 700x800.
        size.width = std::max(size.width, state_.min_size->width);
        size.height = std::max(size.height, state_.min_size->height);
    }
    state_.size = size;
    return {};
}

Status VirtualWindow::set_min_size(std::optional<platform::PhysicalSize> size) {
    std::lock_guard lock(mutex_);
    // Changing the minimum does not resize the window; only later set_size calls are clamped.
    state_.min_size = size;
    return {};
}

Status VirtualWindow::set_position(platform::PhysicalPosition position) {
    std::lock_guard lock(mutex_);
    state_.position = position;
    return {};
}

Status VirtualWindow::center() {
    std::lock_guard lock(mutex_);
    // The subtraction is done in int, so a window larger than the monitor gets a negative offset
    // and sits past the monitor's left or top edge.
    state_.position.x = monitor_.position.x + (int(monitor_.size.width) - int(state_.size.width)) / 2;
    state_.position.y = monitor_.position.y + (int(monitor_.size.height) - int(state_.size.height)) / 2;
    return {};
}

Result<platform::PhysicalPosition> VirtualWindow::outer_position() const {
    std::lock_guard lock(mutex_);
    return state_.position;
}

Result<platform::PhysicalSize> VirtualWindow::inner_size() const {
    std::lock_guard lock(mutex_);
    return state_.size;
}

Result<platform::PhysicalSize> VirtualWindow::outer_size() const { return inner_size(); }

// monitor_ is set only in the constructor, so these read it without the lock.
Result<double> VirtualWindow::scale_factor() const { return monitor_.scale_factor; }

Result<std::optional<platform::Monitor>> VirtualWindow::current_monitor() const {
    return std::optional<platform::Monitor>(monitor_);
}

Result<std::vector<platform::Monitor>> VirtualWindow::available_monitors() const {
    return std::vector<platform::Monitor>{monitor_};
}

Status VirtualWindow::set_shadow(bool shadow) {
    std::lock_guard lock(mutex_);
    state_.shadow = shadow;
    return {};
}

Status VirtualWindow::set_theme(std::optional<std::string> theme) {
    std::lock_guard lock(mutex_);
    state_.theme = std::move(theme);
    return {};
}

Status VirtualWindow::start_dragging() {
    std::lock_guard lock(mutex_);
    ++state_.drag_count;
    return {};
}

}  // namespace orvik::shell::headless
