/*
 * Starts the X11 desktop program. It opens the display, sets the default window icon from the
 * packed PNG, and builds the main window and its page view on one shared main-thread handle. It
 * then bundles the GTK-backed services for the setup hook. Setup runs as the first posted task of
 * the GTK loop, and the page loads only after setup succeeds. The exit code comes from the
 * services' exit callback or from a failed setup (101), and otherwise stays 0 when the window is
 * destroyed.
 */
#include "shell/gtk/desktop.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "logging/log.hpp"
#include "platform/linux/desktop_theme.hpp"
#include "platform/linux/screen_context.hpp"
#include "shell/app_context.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/desktop_services.hpp"
#include "shell/gtk/indicator_tray.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/gtk/page_view.hpp"
#include "shell/gtk/shortcut_x11.hpp"

namespace orvik::shell::gtk {
namespace {

// Test runs may serve their own page (ORVIK_TEST=1 and ORVIK_TEST_PAGE_DIR).
std::optional<std::filesystem::path> test_page_dir() {
    const char* test = std::getenv("ORVIK_TEST");
    const char* dir = std::getenv("ORVIK_TEST_PAGE_DIR");
    // Both variables are required; only the exact value "1" enables the test page, and an empty
    // directory counts as unset.
    if (test == nullptr || std::string_view(test) != "1" || dir == nullptr || *dir == '\0')
        return std::nullopt;
    return std::filesystem::path(dir);
}

void set_default_icon() {
    const EmbeddedAsset* asset = find_asset("/icons/128x128.png");
    // A missing icon becomes an error value, so the single warning below covers every failure
    // path.
    Result<std::string> bytes = asset ? decompress_asset(*asset) : fail(std::string("no packed icon"));
    GError* error = nullptr;
    if (bytes) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(),
                                    &error) &&
            gdk_pixbuf_loader_close(loader, &error)) {
            gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader));
            g_object_unref(loader);
            return;
        }
        // A failed PNG decode replaces the bytes with the loader's message, which the warning then
        // reports.
        bytes = fail(std::string(error ? error->message : "not a PNG"));
        if (error) g_error_free(error);
        g_object_unref(loader);
    }
    logging::warn("orvik", "failed to load the default window icon from the application icon resource: {}",
                  bytes.error());
}

}  // namespace

int run_desktop(int argc, char** argv, DesktopHooks hooks) {
    // Only the X11 backend is allowed, since the shortcuts, screen context and focus timing used
    // below are X11-based. Without an X11 display, startup ends with exit code 1.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(&argc, &argv)) {
        fmt::print(stderr, "Fatal: failed to build Orvik application: cannot open the X11 display\n");
        return 1;
    }
    g_set_application_name("Orvik");
    set_default_icon();

    const AppContext& context = app_context();
    // Constructed here, on the thread that will run gtk_main, so is_current() recognises the loop
    // thread.
    auto main_thread = std::make_shared<GlibMainThread>();
    auto window = std::make_shared<MainWindow>(context.window, main_thread);
    auto page = std::make_shared<PageView>(window, main_thread, PageViewOptions{test_page_dir()});
    page->serve(std::move(hooks.handle));
    // Realizing creates the GDK window before the loop starts, so calls that look it up, such as
    // focus timing or the monitor lookup, find one.
    gtk_widget_realize(GTK_WIDGET(window->widget()));

    int exit_code = 0;
    // Closing the window ends the program, tray or not.
    g_signal_connect(window->widget(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }),
                     nullptr);

    platform::ShellServices services;
    services.windows = std::make_shared<MainWindows>(window);
    services.events = page->events();
    services.opener = make_desktop_opener(main_thread);
    services.folder_picker = make_folder_picker(main_thread);
    services.clipboard = make_gtk_clipboard(main_thread);
    services.notifier = make_desktop_notifier();
    services.main_thread = main_thread;
    services.tray = make_indicator_tray(main_thread);
    services.theme = platform::make_desktop_theme_source();
    services.shortcuts = make_x11_shortcuts();
    services.screen = platform::make_x11_screen_context();
    // Posting makes the write and the quit happen on the loop thread, whichever thread calls exit.
    // exit_code is a local of this function and is read after gtk_main returns.
    services.exit = [main_thread, &exit_code](int code) {
        main_thread->post([code, &exit_code] {
            exit_code = code;
            gtk_main_quit();
        });
    };

    // The first task on the loop: setup receives a copy of the services. On failure, code 101 is
    // set and the loop stops before the page is ever loaded.
    main_thread->post([&] {
        auto ready = hooks.setup(services);
        if (!ready) {
            fmt::print(stderr, "Failed to setup app: {}\n", ready.error());
            logging::error("orvik", "Failed to setup app: {}", ready.error());
            exit_code = 101;
            gtk_main_quit();
            return;
        }
        // The page loads after setup, so its first commands find the state in place.
        page->load();
    });
    gtk_main();
    // Page requests may still wait for the stopped loop: the view and its
    // request thread are left to the process's end instead of being joined.
    new std::shared_ptr<PageView>(std::move(page));
    return exit_code;
}

}  // namespace orvik::shell::gtk
