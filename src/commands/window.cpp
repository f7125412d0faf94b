/*
 * Registers the page's window commands: showing, hiding and pinning the main window, plus
 * notifications, clipboard reads and old-record cleanup. Window commands find the window through
 * main_window and return null when it is missing, except pinning, which fails.
 */
#include <nlohmann/json.hpp>

#include "commands/areas.hpp"
#include "db/cleanup.hpp"
#include "json/reader.hpp"
#include "logging/log.hpp"
#include "shell/page_channel.hpp"

namespace orvik::commands {
namespace {

// Null when the shell has no window service, or when that service has no "main" window.
std::shared_ptr<platform::Window> main_window(AppState& state) {
    if (!state.shell.windows) return nullptr;
    return state.shell.windows->get("main");
}

Result<nlohmann::json> toggle_window(Call& call) {
    // The calling window is the one webview window, "main".
    auto window = main_window(call.state());
    if (!window) return nullptr;
    auto visible = window->is_visible();
    // A failed or missing visibility answer counts as hidden, so the window is shown and focused.
    // The show, hide and focus results are dropped, and the command still reports success.
    if (visible && *visible) {
        (void)window->hide();
    } else {
        (void)window->show();
        (void)window->set_focus();
    }
    return nullptr;
}

Result<nlohmann::json> open_settings(Call& call) {
    auto window = main_window(call.state());
    if (!window) return nullptr;
    (void)window->show();
    (void)window->set_focus();
    // The event goes out after the window is shown; with no event channel it is skipped.
    if (call.state().shell.events) (void)call.state().shell.events->emit("open-settings", nullptr);
    return nullptr;
}

Result<nlohmann::json> set_window_always_on_top(Call& call) {
    bool pinned = ORVIK_TRY(call.arg<bool>("pinned", json::read_bool));
    auto window = main_window(call.state());
    // Unlike toggle and settings, a missing window is an error here.
    if (!window) return fail("main window not found");
    ORVIK_TRY(window->set_always_on_top(pinned));
    return nullptr;
}

Result<nlohmann::json> set_lock_visible(Call& call) {
    ORVIK_TRY(call.arg<bool>("locked", json::read_bool));
    return nullptr;
}

Result<nlohmann::json> set_window_frost(Call& call) {
    // No frosted backdrop exists here; the page is told none was applied.
    ORVIK_TRY(call.arg<bool>("enabled", json::read_bool));
    return false;
}

Result<nlohmann::json> show_notification(Call& call) {
    auto title = ORVIK_TRY(call.arg<std::string>("title", json::read_string));
    auto body = ORVIK_TRY(call.arg<std::string>("body", json::read_string));
    auto& notifier = call.state().shell.notifier;
    // Without a notifier the command fails and nothing is shown.
    if (!notifier) return fail("notifications are not available");
    // The daemon reads markup: the page's texts are escaped first.
    ORVIK_TRY(
        notifier->notify(shell::escape_notification_text(title), shell::escape_notification_text(body)));
    return nullptr;
}

Result<nlohmann::json> get_clipboard_text(Call& call) {
    auto& clipboard = call.state().shell.clipboard;
    // No clipboard and an unreadable clipboard both return an empty string.
    if (!clipboard) return "";
    auto text = clipboard->read_text();
    return text ? *text : std::string();
}

Result<nlohmann::json> cleanup_old_records(Call& call) {
    auto requested = ORVIK_TRY(call.optional_arg<std::int64_t>("retentionDays", json::read_i64));
    auto pool = ORVIK_TRY(call.pool());
    // An absent, zero or negative retentionDays falls back to kDefaultRetentionDays, while 30
    // stays 30.
    std::int64_t days = requested && *requested > 0 ? *requested : db::kDefaultRetentionDays;
    auto counts = db::purge_old_records(pool, days);
    // A purge error is wrapped and returned. On success, both removal counts and the days used go
    // into the returned and logged text.
    if (!counts) return fail(fmt::format("Failed to cleanup old records: {}", counts.error()));
    auto text = fmt::format("Cleanup complete: {} search history, {} audit entries removed (>{} days)",
                            counts->history, counts->audit, days);
    logging::info("orvik::db", "{}", text);
    return text;
}

}  // namespace

void add_window_commands(std::vector<Command>& table) {
    table.push_back({"toggle_window", Mode::Main, toggle_window});
    table.push_back({"open_settings", Mode::Main, open_settings});
    table.push_back({"set_window_always_on_top", Mode::Main, set_window_always_on_top});
    table.push_back({"set_lock_visible", Mode::Main, set_lock_visible});
    table.push_back({"set_window_frost", Mode::Task, set_window_frost});
    table.push_back({"show_notification", Mode::Main, show_notification});
    table.push_back({"get_clipboard_text", Mode::Main, get_clipboard_text});
    // The database work runs as a task, off the main thread.
    table.push_back({"cleanup_old_records", Mode::Task, cleanup_old_records});
}

}  // namespace orvik::commands
