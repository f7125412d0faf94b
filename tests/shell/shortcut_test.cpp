/*
 * Exercises the global shortcut that summons the palette window. It covers anchor geometry scaled
 * to the monitor, the stored last window anchor, what a key press does to a hidden or a visible
 * window, and how a refused or invalid shortcut falls back to the stored one. The Summoning
 * fixture wires fake windows, events, clipboard, shortcuts and screen into one AppState. Its
 * destructor flushes and discards the config stores and forgets the anchor, because the anchor
 * outlives each test. FakeScreen records the order of the capture steps, and RecordingEvents lets
 * a test wait for an event that arrives later.
 */
#include "shell/shortcut.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <nlohmann/json.hpp>

#include "config/store_file.hpp"
#include "shell/headless/recording_shortcuts.hpp"
#include "shell/headless/virtual_window.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"

namespace orvik::shell {
namespace {

using platform::KeyState;

TEST(WindowAnchor, GeometryFollowsTheMonitorScale) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        WindowAnchor anchor;
        double scale;
        AnchorGeometry expected;
    };
    // The anchor lists position then size, and the geometry lists size then position. In the first
    // case 600 × 1.5 = 900, 400 × 1.5 = 600, 100 × 1.5 = 150 and 50 × 1.5 = 75.
    const std::vector<Case> cases = {
        {"scale 1.5", {100, 50, 600, 400}, 1.5, {900, 600, 150, 75}},
        {"1.25 rounds 1.25 down", {1.0, 0, 10, 10}, 1.25, {13, 13, 1, 0}},
        {"1.25 rounds 2.5 away from zero", {2.0, -2.0, 10, 10}, 1.25, {13, 13, 3, -3}},
        {"scale 2", {-10.25, 7.75, 700, 500}, 2.0, {1400, 1000, -21, 16}},
        {"a NaN scale gives the smallest size at the origin", {100, 50, 600, 400}, nan, {1, 1, 0, 0}},
        {"tiny sizes are raised to one pixel", {0, 0, 1, 1}, 0.2, {1, 1, 0, 0}},
        {"huge places are clamped",
         {1e12, -1e12, 1e12, 1e12},
         1.0,
         {4294967295u, 4294967295u, 2147483647, -2147483647 - 1}},
    };
    // Halves round away from zero: 10 × 1.25 = 12.5 gives 13, and −2.5 gives −3. A NaN scale gives
    // size 1 at the origin. Sizes below one become one, and huge values clamp to the unsigned and
    // signed 32-bit limits.
    for (const auto& c : cases) EXPECT_EQ(anchor_geometry(c.anchor, c.scale), c.expected) << c.what;
}

TEST(WindowAnchor, OnlyUsableReportsReplaceTheLastOne) {
    // The anchor is shared state, so the test clears it both first and last.
    forget_window_anchor();
    EXPECT_FALSE(last_window_anchor());
    store_window_anchor(10, 20, 600, 400);
    const double inf = std::numeric_limits<double>::infinity();
    // Each report has a size below one or a non-finite coordinate or size. None of them may
    // replace the stored 10, 20, 600, 400.
    for (auto [x, y, w, h] : std::vector<std::array<double, 4>>{{0, 0, 0.5, 400},
                                                                {0, 0, 600, 0.99},
                                                                {inf, 0, 600, 400},
                                                                {0, std::nan(""), 600, 400},
                                                                {0, 0, inf, 400}})
        store_window_anchor(x, y, w, h);
    ASSERT_TRUE(last_window_anchor());
    EXPECT_EQ(last_window_anchor()->x, 10);
    EXPECT_EQ(last_window_anchor()->w, 600);
    // A size of exactly one and a negative position are usable, so this report does replace the
    // stored one.
    store_window_anchor(-5, 0, 1, 1);
    EXPECT_EQ(last_window_anchor()->x, -5);
    forget_window_anchor();
}

// Every access to sent goes through the mutex, and each emit wakes the waiters. wait_for returns
// true once the named event is in the list, or false after ten seconds.
struct RecordingEvents final : platform::Events {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, nlohmann::json>> sent;
    Status emit(std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex);
        sent.emplace_back(std::string(event), payload);
        cv.notify_all();
        return {};
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (auto& [name, payload] : sent) out.push_back(name);
        return out;
    }
    bool wait_for(const std::string& name) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] {
            for (auto& [n, p] : sent)
                if (n == name) return true;
            return false;
        });
    }
};

// Serves one virtual window labelled main on a 2880 × 1620 monitor at scale 1.5. Any other label
// gets null.
struct OneWindow final : platform::Windows {
    std::shared_ptr<headless::VirtualWindow> window =
        std::make_shared<headless::VirtualWindow>("main", platform::Monitor{"m", {0, 0}, {2880, 1620}, 1.5});
    std::shared_ptr<platform::Window> get(std::string_view label) override {
        return label == "main" ? window : nullptr;
    }
};

// An empty optional makes read_text fail, which models a clipboard without text.
struct FakeClipboard final : platform::Clipboard {
    std::optional<std::string> text;
    Result<std::string> read_text() override {
        if (!text) return fail("the clipboard holds no text");
        return *text;
    }
};

// Records the order of the steps of a summoning; the window's visibility
// at capture time shows the capture came first.
struct FakeScreen final : platform::ScreenContext {
    std::shared_ptr<headless::VirtualWindow> window;
    bool grab_fails = false;
    std::string text = "Quarterly report";
    std::vector<std::string> steps;
    std::mutex mutex;
    // The visibility is recorded before the grab can fail, so a failed grab still leaves its step.
    Result<platform::RgbaImage> grab_primary() override {
        std::lock_guard lock(mutex);
        steps.push_back(window->state().visible ? "grab while shown" : "grab while hidden");
        if (grab_fails) return fail("Screenshot capture failed on primary display: no screen");
        // Two pixels of four bytes each make the 8 bytes of this 2 × 1 image.
        return platform::RgbaImage{2, 1, std::vector<std::uint8_t>(8, 255)};
    }
    Result<std::filesystem::path> save_latest(const platform::RgbaImage&) override {
        std::lock_guard lock(mutex);
        steps.emplace_back("save");
        return std::filesystem::path("/nowhere/latest.png");
    }
    Result<std::string> ocr_image_file(const std::filesystem::path&) override {
        std::lock_guard lock(mutex);
        steps.emplace_back("ocr");
        return text;
    }
};

class Summoning : public ::testing::Test {
protected:
    // The fakes go into the shared shell services. The screen is given the same window so it can
    // read that window's visibility at grab time.
    Summoning() {
        forget_window_anchor();
        state->shell.windows = windows;
        state->shell.events = events;
        state->shell.clipboard = clipboard;
        state->shell.shortcuts = shortcuts;
        state->shell.screen = screen;
        screen->window = windows->window;
    }
    // Flushing before discarding writes pending store saves while the temporary environment still
    // exists.
    ~Summoning() override {
        config::flush_store_saves();
        config::discard_open_stores();
        forget_window_anchor();
    }

    test::TempEnv env;
    std::shared_ptr<commands::AppState> state = std::make_shared<commands::AppState>();
    std::shared_ptr<OneWindow> windows = std::make_shared<OneWindow>();
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    std::shared_ptr<headless::RecordingShortcuts> shortcuts =
        std::make_shared<headless::RecordingShortcuts>();
    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
};

TEST_F(Summoning, HiddenPaletteIsCapturedPlacedShownAndGivenItsContext) {
    register_startup_shortcut(state);
    // With nothing stored, startup registers the default combination.
    EXPECT_EQ(shortcuts->registered(), std::vector<std::string>{"Control+Alt+Space"});
    store_window_anchor(100, 50, 600, 400);
    clipboard->text = "  copied text \n";

    // The press must grab while the window is hidden. It then sizes and places the window from the
    // anchor scaled by 1.5, and shows and focuses it.
    ASSERT_TRUE(shortcuts->fire(KeyState::Pressed));
    auto window = windows->window->state();
    EXPECT_TRUE(window.visible);
    EXPECT_TRUE(window.focused);
    EXPECT_EQ(window.size.width, 900u);
    EXPECT_EQ(window.size.height, 600u);
    EXPECT_EQ(window.position.x, 150);
    EXPECT_EQ(window.position.y, 75);
    // The screenshot context only follows OCR, so the test waits for it before reading the event
    // list.
    ASSERT_TRUE(events->wait_for("screenshot-context"));
    EXPECT_EQ(events->names(), (std::vector<std::string>{"clipboard-context", "screenshot-context"}));
    EXPECT_EQ(events->sent[0].second, "  copied text \n");  // not trimmed
    EXPECT_EQ(events->sent[1].second, "Quarterly report");
    // steps is read under the screen's mutex because the capture path writes it under the same
    // lock.
    std::lock_guard lock(screen->mutex);
    EXPECT_EQ(screen->steps, (std::vector<std::string>{"grab while hidden", "save", "ocr"}));
}

TEST_F(Summoning, VisiblePaletteOnlyHearsTheToggleAndReleasesDoNothing) {
    register_startup_shortcut(state);
    (void)windows->window->show();
    store_window_anchor(100, 50, 600, 400);
    auto before = windows->window->state();
    // A release sends nothing. A press on a shown window only sends hotkey-toggle, without
    // resizing it or grabbing the screen.
    shortcuts->fire(KeyState::Released);
    EXPECT_TRUE(events->names().empty());
    shortcuts->fire(KeyState::Pressed);
    EXPECT_EQ(events->names(), std::vector<std::string>{"hotkey-toggle"});
    EXPECT_EQ(windows->window->state().size.width, before.size.width);
    EXPECT_TRUE(screen->steps.empty());
}

TEST_F(Summoning, AFailedCaptureStillShowsThePalette) {
    register_startup_shortcut(state);
    screen->grab_fails = true;
    shortcuts->fire(KeyState::Pressed);
    EXPECT_TRUE(windows->window->state().visible);
    // The clipboard event is still sent, carrying an empty string. The failed grab stops before
    // save and OCR, so no screenshot event follows.
    EXPECT_EQ(events->names(), std::vector<std::string>{"clipboard-context"});
    EXPECT_EQ(events->sent[0].second, "");  // no text on the clipboard
    EXPECT_EQ(screen->steps, std::vector<std::string>{"grab while hidden"});
}

TEST_F(Summoning, EmptyRecognisedTextSendsNoEvent) {
    platform::ShellServices services = state->shell;
    // Both an empty text and a failed result send nothing, while a single space counts as text.
    emit_screenshot_context(services, std::string());
    emit_screenshot_context(services, fail(std::string("Failed to complete OCR: no result within 20000 ms")));
    EXPECT_TRUE(events->names().empty());
    emit_screenshot_context(services, std::string(" "));  // blanks are text
    EXPECT_EQ(events->names(), std::vector<std::string>{"screenshot-context"});
}

TEST_F(Summoning, ARefusedShortcutRollsBackToTheStoredOne) {
    // The stored shortcut is what startup registers and what a refused change rolls back to.
    auto store = config::StoreFile::open("config-store.json");
    ASSERT_TRUE(store);
    (*store)->set("globalShortcut", "Control+Shift+KeyK");
    ASSERT_TRUE((*store)->save());
    register_startup_shortcut(state);
    shortcuts->refuse("Alt+KeyP");

    testing::LogCapture log;
    // The value is trimmed before parsing, as the logged parse call shows.
    auto refused = set_global_shortcut(state, "  Alt+KeyP ");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Could not register Alt+KeyP: the combination is already taken");
    // Each attempt parses, unregisters every shortcut, then registers. The refused attempt is
    // followed by the same three steps for the stored shortcut.
    EXPECT_EQ(shortcuts->calls(),
              (std::vector<std::string>{"parse Control+Shift+KeyK", "unregister all",
                                        "register Control+Shift+KeyK", "parse Alt+KeyP", "unregister all",
                                        "register Alt+KeyP", "parse Control+Shift+KeyK", "unregister all",
                                        "register Control+Shift+KeyK"}));
    EXPECT_EQ(shortcuts->registered(), std::vector<std::string>{"Control+Shift+KeyK"});
    // The previous shortcut's registration is logged before the failure.
    auto messages = log.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], "[hotkey] registered Control+Shift+KeyK");
    EXPECT_EQ(messages.back(),
              "[hotkey] could not set 'Alt+KeyP': the combination is already taken \u2014 kept "
              "'Control+Shift+KeyK'");
    // The refused value is never written to the store.
    EXPECT_EQ(load_global_shortcut(), "Control+Shift+KeyK");

    // A blank value fails before any parse. An unknown key fails with the parser's message inside
    // the registration error.
    EXPECT_EQ(set_global_shortcut(state, "   ").error(), "Shortcut cannot be empty");
    EXPECT_EQ(
        set_global_shortcut(state, "Control+Bogus").error(),
        "Could not register Control+Bogus: 'Control+Bogus' is not a valid shortcut: unknown key `Bogus`");

    // A good one is registered trimmed and stored.
    ASSERT_TRUE(set_global_shortcut(state, " Super+Digit2 "));
    EXPECT_EQ(shortcuts->registered(), std::vector<std::string>{"Super+Digit2"});
    EXPECT_EQ(load_global_shortcut(), "Super+Digit2");
}

TEST_F(Summoning, StartupFailureIsKeptUntilAShortcutIsSet) {
    // Refusing the default makes startup registration fail, and the message is kept on the state.
    // Reading it does not clear it; only a later successful set does.
    shortcuts->refuse("Control+Alt+Space");
    register_startup_shortcut(state);
    auto message = hotkey_startup_error(*state);
    ASSERT_TRUE(message);
    EXPECT_EQ(
        *message,
        "Control+Alt+Space could not be registered \u2014 another app or the system already owns it. Orvik "
        "still opens from the tray, and you can pick a different shortcut in Settings > General.");
    EXPECT_EQ(hotkey_startup_error(*state), message);  // reading keeps it
    ASSERT_TRUE(set_global_shortcut(state, "Control+Alt+KeyO"));
    EXPECT_FALSE(hotkey_startup_error(*state));
}

TEST_F(Summoning, StoredValuesThatAreNotAShortcutReadAsTheDefault) {
    auto store = config::StoreFile::open("config-store.json");
    ASSERT_TRUE(store);
    // A blank string, a number and null all read as the default. A non-blank string is returned
    // untrimmed.
    for (nlohmann::json value : {nlohmann::json("   "), nlohmann::json(5), nlohmann::json(nullptr)}) {
        (*store)->set("globalShortcut", value);
        EXPECT_EQ(load_global_shortcut(), "Control+Alt+Space") << value.dump();
    }
    (*store)->set("globalShortcut", " Alt+KeyQ ");
    EXPECT_EQ(load_global_shortcut(), " Alt+KeyQ ");  // used as stored
}

}  // namespace
}  // namespace orvik::shell
