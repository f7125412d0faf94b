/*
 * Implements the desktop services handed to setup: clipboard reading, notifications, opening files
 * or URIs with the default application, and folder picking. The clipboard and folder picker run
 * their GTK calls on the main loop through on_main, blocking the caller until done. The notifier
 * does all its work on a spawned task. The opener launches on the calling thread, or on a spawned
 * task when called from the main loop.
 */
#include "shell/gtk/desktop_services.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <mutex>

#include "core/tasks.hpp"
#include "http/url.hpp"
#include "logging/log.hpp"
#include "shell/gtk/main_loop.hpp"

namespace orvik::shell::gtk {
namespace {

class GtkClipboardReader final : public platform::Clipboard {
public:
    explicit GtkClipboardReader(std::shared_ptr<platform::MainThread> main) : main_(std::move(main)) {}
    Result<std::string> read_text() override {
        // From another thread, on_main blocks the caller until the main loop has run the read,
        // then hands back its result.
        return on_main(*main_, []() -> Result<std::string> {
            // Waits in a nested main loop, so the window keeps drawing meanwhile.
            gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
            // A null result, from an empty clipboard or non-text contents, becomes an error rather
            // than an empty string.
            if (text == nullptr) return fail("the clipboard holds no text");
            std::string out(text);
            g_free(text);
            return out;
        });
    }

private:
    std::shared_ptr<platform::MainThread> main_;
};

// The daemon is reached over D-Bus, which may wait: the notification is
// handed over on a task and a refusal is logged.
class DesktopNotifier final : public platform::Notifier {
public:
    Status notify(const std::string& title, const std::string& body) override {
        // Title and body are copied into the task. The call always reports success; a refused
        // notification shows up only in the log.
        core::spawn([title, body] {
            static std::once_flag init;
            // notify_init runs once per process, on whichever task first needs it.
            std::call_once(init, [] { notify_init("Orvik"); });
            NotifyNotification* note = notify_notification_new(title.c_str(), body.c_str(), nullptr);
            GError* error = nullptr;
            if (!notify_notification_show(note, &error)) {
                logging::warn("orvik::shell", "notification not shown: {}",
                              error ? error->message : "unknown");
                if (error) g_error_free(error);
            }
            g_object_unref(note);
        });
        return {};
    }
};

class DesktopOpener final : public platform::Opener {
public:
    explicit DesktopOpener(std::shared_ptr<platform::MainThread> main) : main_(std::move(main)) {}
    Status open(const std::string& target) override {
        std::string uri = target;
        // Only absolute paths are turned into file URIs; anything else, relative paths included,
        // is passed on unchanged as a URI.
        if (!target.empty() && target[0] == '/') {
            gchar* file_uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
            if (file_uri == nullptr) return fail(fmt::format("cannot open {}", target));
            uri = file_uri;
            g_free(file_uri);
        }
        // Launching starts a child process: never on the main loop.
        if (main_->is_current()) {
            // Fire and forget: the launch result is dropped and the call reports success, so
            // failures from the main loop appear only in the log.
            core::spawn([uri] { (void)launch(uri); });
            return {};
        }
        return launch(uri);
    }

private:
    static Status launch(const std::string& uri) {
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
        std::string text = error ? error->message : "no application opens it";
        if (error) g_error_free(error);
        // The URI is logged redacted, and the reason is also returned so callers off the main loop
        // see it.
        logging::warn("orvik::shell", "could not open {}: {}", http::redact_url(uri), text);
        return fail(text);
    }

    std::shared_ptr<platform::MainThread> main_;
};

class GtkFolderPicker final : public platform::FolderPicker {
public:
    explicit GtkFolderPicker(std::shared_ptr<platform::MainThread> main) : main_(std::move(main)) {}
    Result<std::optional<std::string>> pick_folder() override {
        return on_main(*main_, []() -> Result<std::optional<std::string>> {
            GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
                "Choose a folder", nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
            std::optional<std::string> picked;
            // The native dialog runs modally. Cancelling, or accepting a choice with no local
            // filename, yields an empty optional rather than an error.
            if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
                if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
                    picked = path;
                    g_free(path);
                }
            }
            g_object_unref(chooser);
            return picked;
        });
    }

private:
    std::shared_ptr<platform::MainThread> main_;
};

}  // namespace

std::shared_ptr<platform::Clipboard> make_gtk_clipboard(std::shared_ptr<platform::MainThread> main) {
    return std::make_shared<GtkClipboardReader>(std::move(main));
}
std::shared_ptr<platform::Notifier> make_desktop_notifier() { return std::make_shared<DesktopNotifier>(); }
std::shared_ptr<platform::Opener> make_desktop_opener(std::shared_ptr<platform::MainThread> main) {
    return std::make_shared<DesktopOpener>(std::move(main));
}
std::shared_ptr<platform::FolderPicker> make_folder_picker(std::shared_ptr<platform::MainThread> main) {
    return std::make_shared<GtkFolderPicker>(std::move(main));
}

}  // namespace orvik::shell::gtk
