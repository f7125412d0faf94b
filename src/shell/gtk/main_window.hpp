/*
 * Declares the GTK side of the single window "main" and the registry that hands it out. Each
 * window operation returns a Status or Result and, per the class rule, runs on the main loop. A
 * page view records the last button press on its content here, so a later start_dragging has a
 * press to move the frameless window from.
 */
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <memory>

#include "platform/shell_services.hpp"
#include "shell/app_context.hpp"

namespace orvik::shell::gtk {

// The window "main" over a GtkWindow. Every operation runs on the main loop
// (inline when called there); geometry is in physical pixels.
class MainWindow final : public platform::Window, public std::enable_shared_from_this<MainWindow> {
public:
    MainWindow(const MainWindowSettings& settings, std::shared_ptr<platform::MainThread> main);
    ~MainWindow() override;

    GtkWindow* widget() const { return window_; }
    // Atomic, so any thread may ask without going through the main loop.
    bool destroyed() const { return destroyed_.load(); }
    // The last button press on the content, for dragging the frameless window.
    void remember_press(const GdkEventButton* event);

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
    // Runs `work` on the main loop and hands its return value back to the caller.
    template <class F>
    auto main(F&& work) const -> decltype(work());
    Status alive() const;
    int scale() const;

    std::string label_;
    std::shared_ptr<platform::MainThread> main_;
    GtkWindow* window_ = nullptr;  // main loop only
    // Atomic because destroyed() reads it off the main loop.
    std::atomic<bool> destroyed_{false};
    // Holds the button, root coordinates and timestamp of the press: the values a GTK window
    // move-drag takes.
    struct Press {
        guint button = 0;
        gint x_root = 0;
        gint y_root = 0;
        guint32 time = 0;
    } last_press_;
};

// Serves window lookups from one shared MainWindow.
class MainWindows final : public platform::Windows {
public:
    explicit MainWindows(std::shared_ptr<MainWindow> window) : window_(std::move(window)) {}
    std::shared_ptr<platform::Window> get(std::string_view label) override;

private:
    // The one window this registry can return; ownership is shared with whoever built it.
    std::shared_ptr<MainWindow> window_;
};

}  // namespace orvik::shell::gtk
