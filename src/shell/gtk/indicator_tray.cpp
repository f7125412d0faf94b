/*
 * Shows the tray icon through the application-indicator library, which takes icons only by theme
 * name. build runs build_here on the main loop and blocks until it finishes. build_here writes the
 * first PNG into a private folder, creates the indicator and builds a GTK menu whose items call
 * back with their ids. set_image later posts each new PNG to the same loop, which writes it under
 * a fresh serial name. built_ and id_ gate set_image.
 */
#include "shell/gtk/indicator_tray.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "app/single_instance.hpp"
#include "logging/log.hpp"

namespace orvik::shell::gtk {
namespace {

// The indicator takes icons by file name, so each image is written to the
// private runtime folder under a name of its own (hosts cache by name).
Result<std::string> write_icon(const std::filesystem::path& folder, std::string_view png, int serial) {
    std::error_code ec;
    // An already existing folder is not an error; any other failure is reported.
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(fmt::format("tray icon folder: {}", ec.message()));
    // The name has no extension; the indicator resolves it against the theme path set in
    // build_here.
    std::string name = fmt::format("orvik-tray-{}", serial);
    auto path = folder / (name + ".png");
    // Mode 0600 keeps the icon readable by this user only. O_TRUNC overwrites any file left under
    // the same serial name.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fmt::format("tray icon: {}", std::strerror(errno)));
    // A single write call; a partial write counts as failure and is not retried.
    bool written = ::write(fd, png.data(), png.size()) == ssize_t(png.size());
    ::close(fd);
    if (!written) return fail("tray icon: short write");
    return name;
}

class IndicatorTray final : public platform::Tray, public std::enable_shared_from_this<IndicatorTray> {
public:
    explicit IndicatorTray(std::shared_ptr<platform::MainThread> main)
        : main_(std::move(main)), folder_(app::SingleInstance::runtime_folder() / "tray") {}

    Status build(platform::TrayIconSetup setup) override {
        Status result;
        main_->run([&] { result = build_here(std::move(setup)); });
        return result;
    }

    bool set_image(std::string_view id, std::string_view png) override {
        // Refused until build has finished, and for any id other than the one given at build time.
        // The write and icon switch happen later on the loop, so true means queued, not shown.
        if (!built_ || id != id_) return false;
        // shared_from_this keeps the tray alive until the posted task runs. It requires shared_ptr
        // ownership, which make_indicator_tray provides.
        main_->post([self = shared_from_this(), png = std::string(png)] {
            auto name = write_icon(self->folder_, png, ++self->serial_);
            if (!name) return;
            app_indicator_set_icon_full(self->indicator_, name->c_str(), "Orvik");
        });
        return true;
    }

private:
    Status build_here(platform::TrayIconSetup setup) {
        setup_ = std::move(setup);
        auto name = ORVIK_TRY(write_icon(folder_, setup_.png, ++serial_));
        indicator_ = app_indicator_new("tech.quennimark.orvik", name.c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (indicator_ == nullptr) return fail("tray icon could not be created");
        app_indicator_set_icon_theme_path(indicator_, folder_.c_str());
        app_indicator_set_icon_full(indicator_, name.c_str(), "Orvik");
        app_indicator_set_title(indicator_, "Orvik");

        GtkWidget* menu = gtk_menu_new();
        for (const auto& entry : setup_.menu) {
            if (entry.kind == platform::TrayMenuEntry::Kind::Separator) {
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
                continue;
            }
            GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
            // Each item owns a copy of its id, freed together with the item; the callback reads it
            // back from the item.
            g_object_set_data_full(G_OBJECT(item), "orvik-id", g_strdup(entry.id.c_str()), g_free);
            g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                                 auto* self = static_cast<IndicatorTray*>(data);
                                 const char* id =
                                     static_cast<const char*>(g_object_get_data(G_OBJECT(item), "orvik-id"));
                                 // The signal data is the raw tray pointer, so the tray has to
                                 // outlive its menu.
                                 if (self->setup_.on_menu && id) self->setup_.on_menu(id);
                             }),
                             this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
            if (entry.id == "open") open_item_ = item;
        }
        gtk_widget_show_all(menu);
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
        // Indicators open the menu on a click; the host's activation (the
        // middle button on most hosts) runs "open", which is what a left
        // click does.
        if (open_item_ != nullptr) {
            app_indicator_set_secondary_activate_target(indicator_, open_item_);
        }
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        // id_ is written before the atomic built_ is set, so a set_image that sees built_ true
        // also sees the id.
        id_ = setup_.id;
        built_ = true;
        return {};
    }

    std::shared_ptr<platform::MainThread> main_;
    std::filesystem::path folder_;
    platform::TrayIconSetup setup_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* open_item_ = nullptr;
    std::string id_;
    std::atomic<bool> built_{false};
    int serial_ = 0;
};

}  // namespace

std::shared_ptr<platform::Tray> make_indicator_tray(std::shared_ptr<platform::MainThread> main) {
    return std::make_shared<IndicatorTray>(std::move(main));
}

}  // namespace orvik::shell::gtk
