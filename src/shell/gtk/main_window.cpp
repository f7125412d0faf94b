/*
 * Wraps the single top-level GTK window behind the platform window interface. Each public
 * operation is marshalled onto the main loop through main() and first checks that the window still
 * exists. Operations convert between the caller's physical pixels and GTK's logical ones using the
 * window's integer scale factor. The destroy handler clears window_ and sets destroyed_, after
 * which operations fail with "window is closed" and MainWindows::get returns nullptr. Dragging
 * relies on the last press stored by remember_press.
 */
#include "shell/gtk/main_window.hpp"

#include <gdk/gdkx.h>
// Xlib names a type "Status" by macro; ours is the one meant below.
#undef Status

#include <algorithm>
#include <cmath>

#include "shell/gtk/main_loop.hpp"

namespace orvik::shell::gtk {
namespace {

platform::Monitor monitor_record(GdkMonitor* monitor) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    // The scale is clamped to at least 1 and multiplies the geometry: a 1920x1080 logical monitor
    // at scale 2 is reported as 3840x2160, with its position doubled too.
    int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    const char* model = gdk_monitor_get_model(monitor);
    return platform::Monitor{model ? model : "",
                             {area.x * scale, area.y * scale},
                             {unsigned(area.width * scale), unsigned(area.height * scale)},
                             double(scale)};
}

// Integer division truncates: 1001 physical pixels at scale 2 give 500 logical.
int to_logical(long physical, int scale) { return int(physical / std::max(1, scale)); }

}  // namespace

MainWindow::MainWindow(const MainWindowSettings& settings, std::shared_ptr<platform::MainThread> main)
    : label_(settings.label), main_(std::move(main)) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, settings.title.c_str());
    // Settings sizes are passed to GTK as logical units, unlike set_size, which takes physical
    // pixels.
    gtk_window_set_default_size(window_, int(settings.width), int(settings.height));
    GdkGeometry hints{};
    hints.min_width = int(settings.min_width);
    hints.min_height = int(settings.min_height);
    // Only the minimum size is hinted; no maximum or aspect constraint is set.
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(window_, settings.decorations);
    gtk_window_set_resizable(window_, settings.resizable);
    gtk_window_set_skip_taskbar_hint(window_, settings.skip_taskbar);
    gtk_window_set_accept_focus(window_, settings.focus);
    if (settings.centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    if (settings.transparent) {
        // Without a compositor there is no alpha visual; the window is then opaque.
        GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
            gtk_widget_set_visual(GTK_WIDGET(window_), visual);
            gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
        }
    }
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<MainWindow*>(data);
                         // Cleared on destroy, so later calls fail through alive() instead of
                         // touching a freed widget.
                         self->window_ = nullptr;
                         self->destroyed_ = true;
                     }),
                     this);
}

MainWindow::~MainWindow() = default;

template <class F>
auto MainWindow::main(F&& work) const -> decltype(work()) {
    return on_main(*main_, std::forward<F>(work));
}

Status MainWindow::alive() const {
    if (window_ == nullptr) return fail("window is closed");
    return {};
}

// Every caller invokes this inside main() work after alive() has passed, since it reads the
// widget.
int MainWindow::scale() const { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_))); }

void MainWindow::remember_press(const GdkEventButton* event) {
    // Keeps the button, root coordinates and event time that start_dragging needs; start_dragging
    // treats button 0 as no press seen.
    last_press_ = {event->button, gint(event->x_root), gint(event->y_root), event->time};
}

Status MainWindow::show() {
    return main([&]() -> Status {
        ORVIK_TRY(alive());
        gtk_widget_show(GTK_WIDGET(window_));
        return {};
    });
}

Status MainWindow::hide() {
    return main([&]() -> Status {
        ORVIK_TRY(alive());
        gtk_widget_hide(GTK_WIDGET(window_));
        return {};
    });
}

Status MainWindow::set_focus() {
    return main([&]() -> Status {
        ORVIK_TRY(alive());
        // The server's time, so focus-stealing prevention sees a fresh request.
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
        guint32 time = GDK_CURRENT_TIME;
        // Off X11 the time stays GDK_CURRENT_TIME.
        if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window))
            time = gdk_x11_get_server_time(gdk_window);
        gtk_window_present_with_time(window_, time);
        return {};
    });
}

Result<bool> MainWindow::is_visible() const {
    return main([&]() -> Result<bool> {
        ORVIK_TRY(alive());
        return bool(gtk_widget_get_visible(GTK_WIDGET(window_)));
    });
}

Result<bool> MainWindow::is_focused() const {
    return main([&]() -> Result<bool> {
        ORVIK_TRY(alive());
        return bool(gtk_window_is_active(window_));
    });
}

Status MainWindow::close() {
    return main([&]() -> Status {
        ORVIK_TRY(alive());
        // The close is requested as a click on the close button would request it. If the window is
        // then destroyed, the destroy handler that run_desktop connects stops the main loop.
        gtk_window_close(window_);
        return {};
    });
}

Status MainWindow::set_always_on_top(bool on_top) {
    return main([&]() -> Status {
        ORVIK_TRY(alive());
        gtk_window_set_keep_above(window_, on_top);
        return {};
    });
}

Status MainWindow::set_size(platform::PhysicalSize size) {
    return main([&]() -> Status {
        ORVIK_TRY(alive());
        int s = scale();
        // At scale 2, a physical size of 1101x750 becomes 550x375 logical; each side is at least
        // 1, so a zero size is never passed.
        gtk_window_resize(window_, std::max(1, to_logical(size.width, s)),
                          std::max(1, to_logical(size.height, s)));
        return {};
    });
}

Status MainWindow::set_min_size(std::optional<platform::PhysicalSize> size) {
    return main([&]() -> Status {
        ORVIK_TRY(alive());
        if (!size) {
            // An empty optional removes all geometry hints, including the minimum set in the
            // constructor.
            gtk_window_set_geometry_hints(window_, nullptr, nullptr, GdkWindowHints(0));
            return {};
        }
        int s = scale();
        GdkGeometry hints{};
        hints.min_width = to_logical(size->width, s);
        hints.min_height = to_logical(size->height, s);
        gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
        return {};
    });
}

Status MainWindow::set_position(platform::PhysicalPosition position) {
    return main([&]() -> Status {
        ORVIK_TRY(alive());
        int s = scale();
        gtk_window_move(window_, to_logical(position.x, s), to_logical(position.y, s));
        return {};
    });
}

Status MainWindow::center() {
    return main([&]() -> Status {
        ORVIK_TRY(alive());
        // Without any monitor the call succeeds and leaves the window where it is.
        auto monitor = ORVIK_TRY(current_monitor());
        if (!monitor) return {};
        auto size = ORVIK_TRY(outer_size());
        // Centers in physical pixels: a 3840-wide monitor at x 0 and a 2200-wide window give x =
        // 820, which set_position converts back to logical.
        int x = monitor->position.x + (int(monitor->size.width) - int(size.width)) / 2;
        int y = monitor->position.y + (int(monitor->size.height) - int(size.height)) / 2;
        // set_position runs inline here, because main() sees it is already on the loop thread.
        return set_position({x, y});
    });
}

Result<platform::PhysicalPosition> MainWindow::outer_position() const {
    return main([&]() -> Result<platform::PhysicalPosition> {
        ORVIK_TRY(alive());
        int x = 0, y = 0;
        gtk_window_get_position(window_, &x, &y);
        int s = scale();
        // The logical position is multiplied back by the scale, so 410 at scale 2 reads as 820;
        // truncation in set_position means a round trip can lose one pixel.
        return platform::PhysicalPosition{x * s, y * s};
    });
}

Result<platform::PhysicalSize> MainWindow::inner_size() const {
    return main([&]() -> Result<platform::PhysicalSize> {
        ORVIK_TRY(alive());
        int w = 0, h = 0;
        gtk_window_get_size(window_, &w, &h);
        int s = scale();
        // Negative products are clamped to 0 before the unsigned cast.
        return platform::PhysicalSize{unsigned(std::max(0, w * s)), unsigned(std::max(0, h * s))};
    });
}

// Frameless: the outer and inner sizes are the same.
Result<platform::PhysicalSize> MainWindow::outer_size() const { return inner_size(); }

Result<double> MainWindow::scale_factor() const {
    return main([&]() -> Result<double> {
        ORVIK_TRY(alive());
        return double(scale());
    });
}

Result<std::optional<platform::Monitor>> MainWindow::current_monitor() const {
    return main([&]() -> Result<std::optional<platform::Monitor>> {
        ORVIK_TRY(alive());
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
        // Falls back from the window's monitor to the primary one, then to the first one; with no
        // monitors at all the result is empty, not an error.
        GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
        if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
        if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
            monitor = gdk_display_get_monitor(display, 0);
        if (monitor == nullptr) return std::optional<platform::Monitor>();
        return std::optional<platform::Monitor>(monitor_record(monitor));
    });
}

Result<std::vector<platform::Monitor>> MainWindow::available_monitors() const {
    return main([&]() -> Result<std::vector<platform::Monitor>> {
        ORVIK_TRY(alive());
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
        std::vector<platform::Monitor> list;
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            list.push_back(monitor_record(gdk_display_get_monitor(display, i)));
        return list;
    });
}

// A frameless GTK window draws no shadow of its own; nothing to change.
Status MainWindow::set_shadow(bool) {
    return main([&]() -> Status { return alive(); });
}

Status MainWindow::set_theme(std::optional<std::string> theme) {
    return main([&]() -> Status {
        ORVIK_TRY(alive());
        // The preference is set on the default settings object, so it affects every GTK widget in
        // the process. Anything other than "dark", including no theme, clears it.
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                     gboolean(theme && *theme == "dark"), nullptr);
        return {};
    });
}

Status MainWindow::start_dragging() {
    return main([&]() -> Status {
        ORVIK_TRY(alive());
        // A press must have been recorded by remember_press; the drag starts from that press's
        // position and time.
        if (last_press_.button == 0) return fail("no pointer press to drag with");
        gtk_window_begin_move_drag(window_, gint(last_press_.button), last_press_.x_root, last_press_.y_root,
                                   last_press_.time);
        return {};
    });
}

std::shared_ptr<platform::Window> MainWindows::get(std::string_view label) {
    // Only this window's label resolves, and only while the window is alive; any other label, or a
    // destroyed window, yields nullptr.
    if (label != window_->label() || window_->destroyed()) return nullptr;
    return window_;
}

}  // namespace orvik::shell::gtk
