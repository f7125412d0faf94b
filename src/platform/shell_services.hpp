#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/shortcuts.hpp"
#include "platform/tray.hpp"
#include "platform/window.hpp"

namespace orvik::platform {

// Sends named events to the page, application-wide.
class Events {
public:
    virtual ~Events() = default;
    virtual Status emit(std::string_view event, const nlohmann::json& payload) = 0;
};

// Hands a checked URL or path to the desktop's opener.
class Opener {
public:
    virtual ~Opener() = default;
    virtual Status open(const std::string& target) = 0;
    // Shows `file` selected in the file manager; best effort, never waits.
    // By default asks the file manager over the session bus.
    virtual void reveal(const std::filesystem::path& file);
};

// The native folder chooser; none when the user cancelled.
class FolderPicker {
public:
    virtual ~FolderPicker() = default;
    virtual Result<std::optional<std::string>> pick_folder() = 0;
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual Result<std::string> read_text() = 0;
};

class Notifier {
public:
    virtual ~Notifier() = default;
    virtual Status notify(const std::string& title, const std::string& body) = 0;
};

// Runs work on the thread that owns the windows (the GTK main loop on the
// desktop, the channel thread headless) and waits for it.
class MainThread {
public:
    virtual ~MainThread() = default;
    // Queues the work and returns at once.
    virtual void post(std::function<void()> work) = 0;
    // Runs the work there and waits; runs it inline when already there.
    virtual void run(std::function<void()> work) = 0;
    virtual bool is_current() const = 0;
};

// Everything of the desktop that core code may use, behind interfaces so it
// runs headless and under test.
struct ShellServices {
    std::shared_ptr<Windows> windows;
    std::shared_ptr<Events> events;
    std::shared_ptr<Opener> opener;
    std::shared_ptr<FolderPicker> folder_picker;
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<Notifier> notifier;
    std::shared_ptr<MainThread> main_thread;
    // Only the desktop shell has these two.
    std::shared_ptr<Tray> tray;
    std::shared_ptr<ThemeSource> theme;
    std::shared_ptr<ShortcutFacility> shortcuts;
    std::shared_ptr<ScreenContext> screen;
    // Ends the event loop with this exit code.
    std::function<void(int)> exit;
};

// True when `name` holds only letters, digits and "-", "/", ":", "_".
bool is_valid_event_name(std::string_view name);

}  // namespace orvik::platform
