/*
 * Keeps the palette's last placement, loads, registers and stores the global shortcut, and runs
 * what a press of that shortcut does. The placement lives in one process-wide slot behind a mutex,
 * written by store_window_anchor and read by on_global_shortcut, which converts it to physical
 * pixels for the current monitor. Registration always clears the facility first and hands it a
 * callback holding only a weak pointer to the state. A press on a hidden palette grabs the screen
 * before showing the window, then hands the slow recognition of that capture to a detached thread.
 */
#include "shell/shortcut.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/store_file.hpp"
#include "logging/log.hpp"
#include "shell/accelerator.hpp"

namespace orvik::shell {
namespace {

// The accelerator is stored under this key in this store file; load_global_shortcut and
// set_global_shortcut both use the pair.
constexpr std::string_view kStoreName = "config-store.json";
constexpr std::string_view kStoreKey = "globalShortcut";

// The single shared palette placement; every read and write takes the mutex because the page and
// the shortcut callback may run on different threads.
struct LastAnchor {
    std::mutex mutex;
    std::optional<WindowAnchor> anchor;
};

// A function-local static, so it is built on first use, and that first use is safe from any
// thread.
LastAnchor& last_anchor() {
    static LastAnchor slot;
    return slot;
}

// Rounds half away from zero; not-a-number gives `nan_value`.
double rounded(double value, double nan_value) { return std::isnan(value) ? nan_value : std::round(value); }

// An empty text has no non-space character and so counts as blank too.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Cuts the same six whitespace characters from both ends; all-whitespace or empty input gives an
// empty string.
std::string trimmed(std::string_view text) {
    auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

// No window registry, or no window named "main", both give null; callers treat null as nothing to
// do.
std::shared_ptr<platform::Window> main_window(const platform::ShellServices& services) {
    return services.windows ? services.windows->get("main") : nullptr;
}

}  // namespace

// Sizes round and then never fall below 1, so a 0.2-wide anchor at scale 1 still gives width 1; a
// NaN size gives 1 and a NaN position gives 0. Example: w 300.4 at scale 2 is 600.8, rounded to
// 601.
AnchorGeometry anchor_geometry(const WindowAnchor& anchor, double scale) {
    auto size = [&](double logical) {
        double v = rounded(logical * scale, 1);
        v = std::max(v, 1.0);
        // Clamping before the cast keeps the conversion in range; converting a double beyond the
        // target type's range is undefined behaviour.
        v = std::min(v, double(std::numeric_limits<std::uint32_t>::max()));
        return std::uint32_t(v);
    };
    // Positions may be negative (a monitor left of or above the primary one), so they clamp to the
    // whole int32 range rather than to 1.
    auto place = [&](double logical) {
        double v = rounded(logical * scale, 0);
        v = std::clamp(v, double(std::numeric_limits<std::int32_t>::min()),
                       double(std::numeric_limits<std::int32_t>::max()));
        return std::int32_t(v);
    };
    return {size(anchor.w), size(anchor.h), place(anchor.x), place(anchor.y)};
}

void store_window_anchor(double x, double y, double w, double h) {
    // A rejected call leaves the previously kept anchor untouched.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h) || w < 1 || h < 1)
        return;
    std::lock_guard lock(last_anchor().mutex);
    last_anchor().anchor = WindowAnchor{x, y, w, h};
}

std::optional<WindowAnchor> last_window_anchor() {
    std::lock_guard lock(last_anchor().mutex);
    return last_anchor().anchor;
}

void forget_window_anchor() {
    std::lock_guard lock(last_anchor().mutex);
    last_anchor().anchor.reset();
}

// A store that cannot be opened, a missing key, a non-string value and a blank string all fall
// back to the default; a stored value with spaces around it is returned as stored.
std::string load_global_shortcut() {
    auto store = config::StoreFile::open(kStoreName);
    if (!store) return std::string(kDefaultShortcut);
    auto value = (*store)->get(kStoreKey);
    if (!value || !value->is_string() || blank(value->get_ref<const std::string&>()))
        return std::string(kDefaultShortcut);
    return value->get<std::string>();
}

Status register_global_shortcut(const std::shared_ptr<commands::AppState>& state,
                                const std::string& accelerator) {
    auto& facility = state->shell.shortcuts;
    // Parsing first means an invalid accelerator fails before unregister_all, so whatever was
    // registered stays in place.
    if (!facility) return fail(std::string("global shortcuts are not available"));
    if (auto parsed = facility->parse(accelerator); !parsed)
        return fail(fmt::format("'{}' is not a valid shortcut: {}", accelerator, parsed.error()));
    // Clears every registration, so only one shortcut is ever live; if the registration below then
    // fails, none is left registered until the caller registers another.
    facility->unregister_all();
    // The callback holds only a weak pointer, so the facility does not keep the state alive;
    // presses after the state is gone are ignored.
    std::weak_ptr<commands::AppState> weak = state;
    ORVIK_TRY(facility->register_shortcut(accelerator, [weak, accelerator](platform::KeyState key) {
        if (auto live = weak.lock()) on_global_shortcut(live, accelerator, key);
    }));
    logging::info("orvik", "[hotkey] registered {}", accelerator);
    return {};
}

void register_startup_shortcut(const std::shared_ptr<commands::AppState>& state) {
    std::string text = load_global_shortcut();
    auto registered = register_global_shortcut(state, text);
    if (registered) return;
    logging::error(
        "orvik",
        "[hotkey] registration FAILED for '{}': {}. Another app or the OS likely owns it. On macOS, "
        "Cmd+Option+Space is bound by default to 'Show Finder search window' (System Settings > "
        "Keyboard > Keyboard Shortcuts > Spotlight). Change it in Orvik's Settings > General. Orvik "
        "will still open from the tray.",
        text, registered.error());
    // The message is kept under its mutex for hotkey_startup_error; a later successful
    // set_global_shortcut clears it.
    std::lock_guard lock(state->hotkey_startup_error.mutex);
    state->hotkey_startup_error.message = fmt::format(
        "{} could not be registered \u2014 another app or the system already owns it. Orvik still opens from "
        "the tray, and you can pick a different shortcut in Settings > General.",
        text);
}

Status set_global_shortcut(const std::shared_ptr<commands::AppState>& state, std::string_view accelerator) {
    std::string wanted = trimmed(accelerator);
    if (wanted.empty()) return fail(std::string("Shortcut cannot be empty"));
    // The previous shortcut comes from the store, not from what is registered now, so a rollback
    // restores the stored or default accelerator.
    std::string previous = load_global_shortcut();
    if (auto registered = register_global_shortcut(state, wanted); !registered) {
        (void)register_global_shortcut(state, previous);
        logging::error("orvik::commands::shortcut", "[hotkey] could not set '{}': {} \u2014 kept '{}'",
                       wanted, registered.error(), previous);
        return fail(fmt::format("Could not register {}: {}", wanted, registered.error()));
    }
    {
        // The start-up failure message no longer applies once any shortcut registers.
        std::lock_guard lock(state->hotkey_startup_error.mutex);
        state->hotkey_startup_error.message.reset();
    }
    // The new shortcut is already registered at this point; if the store cannot be opened or
    // saved, it stays registered and the error is returned.
    auto store = ORVIK_TRY(config::StoreFile::open(kStoreName));
    store->set(kStoreKey, wanted);
    ORVIK_TRY(store->save());
    logging::info("orvik::commands::shortcut", "[hotkey] shortcut changed to {}", wanted);
    return {};
}

std::optional<std::string> hotkey_startup_error(commands::AppState& state) {
    std::lock_guard lock(state.hotkey_startup_error.mutex);
    return state.hotkey_startup_error.message;
}

void emit_screenshot_context(const platform::ShellServices& services, const Result<std::string>& text) {
    // A failed recognition and an empty text both send nothing.
    if (!text || text->empty()) return;
    if (!main_window(services) || !services.events) return;
    (void)services.events->emit("screenshot-context", *text);
}

void recognise_capture(const platform::ShellServices& services, const platform::RgbaImage& image) {
    if (!services.screen) return;
    // Recognition reads the saved file, so no file means no text and no event.
    auto path = services.screen->save_latest(image);
    if (!path) return;
    emit_screenshot_context(services, services.screen->ocr_image_file(*path));
}

void on_global_shortcut(const std::shared_ptr<commands::AppState>& state, const std::string& accelerator,
                        platform::KeyState key) {
    // A release (and, in the facility, an auto-repeat) must not toggle the palette again.
    if (key != platform::KeyState::Pressed) return;
    logging::info("orvik", "[hotkey] {} fired", accelerator);
    const auto& services = state->shell;
    auto window = main_window(services);
    if (!window) return;
    // A visibility that cannot be read counts as hidden and goes on to show the window.
    auto visible = window->is_visible();
    if (visible && *visible) {
        // On a visible palette the window itself is not touched; only the event is sent.
        if (services.events) (void)services.events->emit("hotkey-toggle", nullptr);
        return;
    }
    // The capture comes first, so it shows the screen and not the palette.
    std::optional<platform::RgbaImage> capture;
    // The screen is grabbed before show(), so the image holds the desktop as it was; a failed grab
    // simply leaves no capture.
    if (services.screen) {
        if (auto grabbed = services.screen->grab_primary()) capture = std::move(*grabbed);
    }
    // The stored anchor is in logical pixels; it is scaled by the monitor the window is on now, so
    // the same anchor gives 1200 physical pixels wide at scale 2 for a 600-wide anchor.
    if (auto anchor = last_window_anchor()) {
        auto monitor = window->current_monitor();
        if (monitor && *monitor) {
            auto geometry = anchor_geometry(*anchor, (*monitor)->scale_factor);
            (void)window->set_size({geometry.width, geometry.height});
            (void)window->set_position({geometry.left, geometry.top});
        }
    }
    (void)window->show();
    (void)window->set_focus();
    // The event is sent even when the clipboard is unavailable or empty, carrying an empty string.
    std::string clipboard;
    if (services.clipboard) {
        if (auto text = services.clipboard->read_text()) clipboard = std::move(*text);
    }
    if (services.events) (void)services.events->emit("clipboard-context", clipboard);
    // No capture means no recognition thread.
    if (!capture) return;
    // Encoding and recognition take long: a thread of their own, never joined.
    std::thread([services, image = std::move(*capture)] { recognise_capture(services, image); }).detach();
}

}  // namespace orvik::shell
