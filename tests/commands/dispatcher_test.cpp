/*
 * Tests `dispatch_command` and `find_command` for the window and shell commands. The fixture plugs
 * recording fakes into `AppState`'s shell: an event recorder, a windows provider that holds one
 * virtual "main" window, and, in some tests, a notifier and clipboard. `call` dispatches one
 * command and waits on a condition variable for the callback. It returns nullopt for a name that
 * is not in the table, and otherwise a `Result` that holds a value or an error.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell/headless/virtual_window.hpp"

namespace orvik::commands {
namespace {

struct RecordingEvents final : platform::Events {
    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::json>> sent;
    // Locks because emits can come from a thread other than the test's.
    Status emit(std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex);
        sent.emplace_back(std::string(event), payload);
        return {};
    }
};

struct OneWindow final : platform::Windows {
    std::shared_ptr<shell::headless::VirtualWindow> window =
        std::make_shared<shell::headless::VirtualWindow>("main");
    bool present = true;
    std::shared_ptr<platform::Window> get(std::string_view label) override {
        // Returns the window only for the exact label "main" while `present` is set; clearing
        // `present` makes the window look absent.
        return present && label == "main" ? window : nullptr;
    }
};

class Dispatch : public ::testing::Test {
protected:
    Dispatch() {
        // Wires the fakes in before any command runs.
        state->shell.windows = windows;
        state->shell.events = events;
    }

    // Runs one call to its reply; nullopt when the name is unknown.
    std::optional<Result<nlohmann::json>> call(const std::string& name, nlohmann::json args) {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<Result<nlohmann::json>> reply;
        bool handled = dispatch_command(name, std::move(args), state, [&](Result<nlohmann::json> r) {
            std::lock_guard lock(mutex);
            reply = std::move(r);
            cv.notify_all();
        });
        // An unknown name never calls the callback, so nothing is worked out and nothing is waited
        // on.
        if (!handled) return std::nullopt;
        std::unique_lock lock(mutex);
        // Waits up to 10 seconds; if the reply never comes, the empty optional is returned.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return reply.has_value(); });
        return reply;
    }

    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    std::shared_ptr<OneWindow> windows = std::make_shared<OneWindow>();
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
};

TEST_F(Dispatch, ArgumentErrorsCarryTheKeyAndCommand) {
    struct Case {
        const char* what;
        std::string command;
        nlohmann::json args;
        std::string error;
    };
    // Every argument error has the form "invalid args `key` for command `name`: detail". An array
    // where an object belongs is read as having no keys. A Task-mode command decodes inside its
    // task and still reports the same form.
    const std::vector<Case> cases = {
        {"missing key", "set_window_always_on_top", nlohmann::json::object(),
         "invalid args `pinned` for command `set_window_always_on_top`: command set_window_always_on_top "
         "missing "
         "required key pinned"},
        {"wrong type",
         "set_lock_visible",
         {{"locked", "yes"}},
         "invalid args `locked` for command `set_lock_visible`: invalid type: string \"yes\", expected a "
         "boolean"},
        {"null for a required key",
         "set_lock_visible",
         {{"locked", nullptr}},
         "invalid args `locked` for command `set_lock_visible`: invalid type: null, expected a boolean"},
        {"arguments not an object", "show_notification", nlohmann::json::array(),
         "invalid args `title` for command `show_notification`: command show_notification missing required "
         "key "
         "title"},
        {"task command decodes in its task",
         "set_window_frost",
         {{"enabled", 1}},
         "invalid args `enabled` for command `set_window_frost`: invalid type: integer `1`, expected a "
         "boolean"},
    };
    for (const auto& c : cases) {
        auto reply = call(c.command, c.args);
        ASSERT_TRUE(reply.has_value()) << c.what;
        ASSERT_FALSE(reply->has_value()) << c.what;
        EXPECT_EQ(reply->error(), c.error) << c.what;
    }
}

TEST_F(Dispatch, UnknownNamesAreDeclined) {
    // Names match exactly: another case, a trailing space, a prefix and an empty name are all
    // declined.
    for (std::string name : {"x", "Toggle_window", "toggle_window ", "toggle_windo", ""})
        EXPECT_FALSE(call(name, nlohmann::json::object()).has_value()) << name;
}

TEST_F(Dispatch, ModesFollowTheTable) {
    const std::vector<std::pair<std::string, Mode>> expected = {
        {"toggle_window", Mode::Main},
        {"open_settings", Mode::Main},
        {"set_window_always_on_top", Mode::Main},
        {"set_lock_visible", Mode::Main},
        {"set_window_frost", Mode::Task},
        {"show_notification", Mode::Main},
        {"get_clipboard_text", Mode::Main},
        {"set_global_shortcut", Mode::Main},
        {"get_global_shortcut", Mode::Main},
        {"get_default_global_shortcut", Mode::Main},
        {"hotkey_startup_error", Mode::Main},
        {"remember_window_anchor", Mode::Main},
        // Recognition takes seconds: never on the main thread.
        {"capture_screen_context", Mode::Task},
    };
    for (const auto& [name, mode] : expected) {
        // `find_command` answers null for an unknown name; the ASSERT stops before that null is
        // dereferenced.
        const Command* command = find_command(name);
        ASSERT_NE(command, nullptr) << name;
        EXPECT_EQ(command->mode, mode) << name;
    }
}

TEST_F(Dispatch, WindowCommands) {
    // toggle twice leaves the window as it was; the first shows and focuses it.
    EXPECT_EQ(call("toggle_window", {})->value(), nullptr);
    EXPECT_TRUE(windows->window->state().visible);
    EXPECT_TRUE(windows->window->state().focused);
    call("toggle_window", {});
    EXPECT_FALSE(windows->window->state().visible);

    EXPECT_EQ(call("set_window_always_on_top", {{"pinned", true}})->value(), nullptr);
    EXPECT_TRUE(windows->window->state().always_on_top);
    EXPECT_EQ(call("set_lock_visible", {{"locked", false}})->value(), nullptr);
    // Unlike its neighbours, `set_window_frost` answers `false` instead of null.
    EXPECT_EQ(call("set_window_frost", {{"enabled", true}})->value(), false);

    EXPECT_EQ(call("open_settings", {})->value(), nullptr);
    EXPECT_TRUE(windows->window->state().visible);
    // Of all the calls so far, only `open_settings` sent an event: "open-settings" with a null
    // payload.
    ASSERT_EQ(events->sent.size(), 1u);
    EXPECT_EQ(events->sent[0].first, "open-settings");
    EXPECT_TRUE(events->sent[0].second.is_null());

    // No clipboard service: the text is empty, never an error.
    EXPECT_EQ(call("get_clipboard_text", {})->value(), "");

    windows->present = false;
    // Without a window, commands that act on it fail with "main window not found".
    EXPECT_EQ(call("set_window_always_on_top", {{"pinned", true}})->error(), "main window not found");
    // `open_settings` still succeeds without a window, but it sends no event, so the count stays
    // at one.
    EXPECT_EQ(call("open_settings", {})->value(), nullptr);
    EXPECT_EQ(events->sent.size(), 1u);
}

struct RecordingNotifier final : platform::Notifier {
    std::vector<std::pair<std::string, std::string>> shown;
    std::optional<std::string> refusal;
    Status notify(const std::string& title, const std::string& body) override {
        // While `refusal` is set, every notify call fails with that text and records nothing.
        if (refusal) return fail(*refusal);
        shown.emplace_back(title, body);
        return {};
    }
};

TEST_F(Dispatch, NotificationsReachTheDaemonEscaped) {
    auto notifier = std::make_shared<RecordingNotifier>();
    state->shell.notifier = notifier;
    EXPECT_EQ(call("show_notification", {{"title", "<b>Sync</b> & co"}, {"body", "'done' \"now\""}})->value(),
              nullptr);
    ASSERT_EQ(notifier->shown.size(), 1u);
    // Title and body reach the notifier with <, >, &, ' and " escaped as HTML entities.
    EXPECT_EQ(notifier->shown[0].first, "&lt;b&gt;Sync&lt;/b&gt; &amp; co");
    EXPECT_EQ(notifier->shown[0].second, "&apos;done&apos; &quot;now&quot;");

    notifier->refusal = "daemon refused";
    // The notifier's own error text comes back unchanged as the command's error.
    EXPECT_EQ(call("show_notification", {{"title", "t"}, {"body", "b"}})->error(), "daemon refused");
}

// A window whose window system refuses changes and cannot say whether it is visible.
struct RefusingWindow final : shell::headless::VirtualWindow {
    RefusingWindow() : VirtualWindow("main") {}
    Result<bool> is_visible() const override { return fail("no answer"); }
    Status set_always_on_top(bool) override { return fail("BadWindow"); }
};

struct FailingClipboard final : platform::Clipboard {
    Result<std::string> read_text() override { return fail("the clipboard holds no text"); }
};

TEST_F(Dispatch, WindowSystemFailures) {
    auto refusing = std::make_shared<RefusingWindow>();
    windows->window = refusing;
    // The window system's error text is passed straight through.
    EXPECT_EQ(call("set_window_always_on_top", {{"pinned", true}})->error(), "BadWindow");
    // Visibility unknown: shown and focused, as for a hidden window.
    EXPECT_EQ(call("toggle_window", {})->value(), nullptr);
    EXPECT_TRUE(refusing->state().visible);
    EXPECT_TRUE(refusing->state().focused);

    state->shell.clipboard = std::make_shared<FailingClipboard>();
    // A failing clipboard also yields an empty string, the same as having no clipboard service.
    EXPECT_EQ(call("get_clipboard_text", {})->value(), "");
}

}  // namespace
}  // namespace orvik::commands
