/*
 * Checks the tray. It covers a menu of three items split by two separators, what each menu id and
 * each icon event does to the main window, and the events and exit hook. It also covers how
 * create_tray passes the menu, handlers and icon to the platform tray, and the theme watcher that
 * swaps the icon image. Desktop builds ShellServices whose exit callback records the code instead
 * of ending the process. ScriptedTheme plays a fixed list of waits and applies the values that
 * land during each pause only when the test's sleep callback runs.
 */
#include "shell/tray.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "shell/headless/virtual_window.hpp"

namespace orvik::shell {
namespace {

using platform::TrayEvent;
using platform::TrayMenuEntry;

struct RecordingEvents final : platform::Events {
    std::vector<std::string> sent;
    Status emit(std::string_view event, const nlohmann::json&) override {
        sent.emplace_back(event);
        return {};
    }
};

struct OneWindow final : platform::Windows {
    std::shared_ptr<headless::VirtualWindow> window = std::make_shared<headless::VirtualWindow>("main");
    // Setting present to false makes get return null for every label, modelling a missing main
    // window.
    bool present = true;
    std::shared_ptr<platform::Window> get(std::string_view label) override {
        return present && label == "main" ? window : nullptr;
    }
};

struct RecordingTray final : platform::Tray {
    std::optional<platform::TrayIconSetup> built;
    std::vector<std::string> images;
    Status build(platform::TrayIconSetup setup) override {
        built = std::move(setup);
        return {};
    }
    // An image is accepted only after build and only for the built icon's id; anything else
    // returns false.
    bool set_image(std::string_view id, std::string_view png) override {
        if (!built || id != built->id) return false;
        images.emplace_back(png);
        return true;
    }
};

struct Desktop {
    std::shared_ptr<OneWindow> windows = std::make_shared<OneWindow>();
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    std::optional<int> exit_code;
    platform::ShellServices services() {
        platform::ShellServices s;
        s.windows = windows;
        s.events = events;
        // The callback captures this, so the services must not be used after the Desktop is gone.
        s.exit = [this](int code) { exit_code = code; };
        return s;
    }
};

TEST(TrayMenu, HasTheThreeItemsBetweenSeparators) {
    auto menu = tray_menu();
    ASSERT_EQ(menu.size(), 5u);
    const std::vector<std::pair<std::string, std::string>> items = {
        {"open", "Open Orvik"}, {"settings", "Settings"}, {"quit", "Quit"}};
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Items sit at indexes 0, 2 and 4, and separators at 1 and 3.
        EXPECT_EQ(menu[i * 2].kind, TrayMenuEntry::Kind::Item);
        EXPECT_EQ(menu[i * 2].id, items[i].first);
        EXPECT_EQ(menu[i * 2].text, items[i].second);
    }
    EXPECT_EQ(menu[1].kind, TrayMenuEntry::Kind::Separator);
    EXPECT_EQ(menu[3].kind, TrayMenuEntry::Kind::Separator);
}

TEST(TrayMenu, SelectionsActOnTheWindowOrEndTheProgram) {
    struct Case {
        std::string id;
        bool shown;
        std::vector<std::string> events;
        std::optional<int> exit_code;
    };
    // open and settings show and focus the window and send their event. quit calls exit with 0 and
    // leaves the window hidden. A differently cased or empty id does nothing.
    const std::vector<Case> cases = {
        {"open", true, {"show-window"}, std::nullopt},
        {"settings", true, {"open-settings"}, std::nullopt},
        {"quit", false, {}, 0},
        {"Quit", false, {}, std::nullopt},  // ids compare byte for byte
        {"", false, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        Desktop desktop;
        on_tray_menu_event(desktop.services(), c.id);
        auto state = desktop.windows->window->state();
        EXPECT_EQ(state.visible, c.shown) << c.id;
        EXPECT_EQ(state.focused, c.shown) << c.id;
        EXPECT_EQ(desktop.events->sent, c.events) << c.id;
        EXPECT_EQ(desktop.exit_code, c.exit_code) << c.id;
    }

    // "Settings" while visible: shown and focused again, the event sent again.
    Desktop desktop;
    (void)desktop.windows->window->show();
    on_tray_menu_event(desktop.services(), "settings");
    EXPECT_EQ(desktop.events->sent, std::vector<std::string>{"open-settings"});

    // No window: nothing shown and no event.
    desktop.windows->present = false;
    on_tray_menu_event(desktop.services(), "open");
    EXPECT_EQ(desktop.events->sent.size(), 1u);
}

TEST(TrayClick, OnlyALeftButtonReleaseSummons) {
    struct Case {
        const char* what;
        TrayEvent event;
        bool summons;
    };
    using K = TrayEvent::Kind;
    using B = TrayEvent::Button;
    using S = TrayEvent::State;
    // Only a Click with the left button in the Up state shows the window and sends one event.
    // Every other kind, button or state leaves it hidden and silent.
    const std::vector<Case> cases = {
        {"left up", {K::Click, B::Left, S::Up}, true},
        {"left down", {K::Click, B::Left, S::Down}, false},
        {"right up", {K::Click, B::Right, S::Up}, false},
        {"middle up", {K::Click, B::Middle, S::Up}, false},
        {"double click", {K::DoubleClick, B::Left, S::Up}, false},
        {"enter", {K::Enter, B::Left, S::Up}, false},
        {"move", {K::Move, B::Left, S::Up}, false},
        {"leave", {K::Leave, B::Left, S::Up}, false},
    };
    for (const auto& c : cases) {
        Desktop desktop;
        on_tray_icon_click(desktop.services(), c.event);
        EXPECT_EQ(desktop.windows->window->state().visible, c.summons) << c.what;
        EXPECT_EQ(desktop.events->sent.size(), c.summons ? 1u : 0u) << c.what;
        EXPECT_FALSE(desktop.exit_code) << c.what;
    }
}

TEST(TrayIcon, IsBuiltWithTheMenuAndHandlers) {
    Desktop desktop;
    auto tray = std::make_shared<RecordingTray>();
    auto services = desktop.services();
    services.tray = tray;
    ASSERT_TRUE(create_tray(services));
    ASSERT_TRUE(tray->built);
    EXPECT_EQ(tray->built->id, "main");
    EXPECT_EQ(tray->built->menu.size(), 5u);
    // The icon is built with the dark image, which is why a dark start in the watcher test sets no
    // image.
    EXPECT_EQ(tray->built->png, tray_icon_png(true));
    tray->built->on_menu("quit");
    EXPECT_EQ(desktop.exit_code, 0);
    tray->built->on_click({TrayEvent::Kind::Click, TrayEvent::Button::Left, TrayEvent::State::Up});
    EXPECT_EQ(desktop.events->sent, std::vector<std::string>{"show-window"});

    // Both glyphs are 44 × 44 RGBA PNGs.
    for (bool dark : {true, false}) {
        auto png = tray_icon_png(dark);
        // A PNG opens with an 8-byte signature followed by the IHDR chunk. Width and height are
        // big-endian 32-bit values at offsets 16 and 20, and bit depth and colour type sit at 24
        // and 25. The signature, length, type, 13 data bytes and CRC add up to 33.
        ASSERT_GT(png.size(), 33u);
        EXPECT_EQ(png.substr(1, 3), "PNG");
        auto be32 = [&](std::size_t at) {
            return (unsigned(std::uint8_t(png[at])) << 24) | (unsigned(std::uint8_t(png[at + 1])) << 16) |
                   (unsigned(std::uint8_t(png[at + 2])) << 8) | unsigned(std::uint8_t(png[at + 3]));
        };
        EXPECT_EQ(be32(16), 44u);
        EXPECT_EQ(be32(20), 44u);
        EXPECT_EQ(png[24], 8);  // bit depth
        EXPECT_EQ(png[25], 6);  // colour type RGBA
    }
    EXPECT_NE(tray_icon_png(true), tray_icon_png(false));
}

// A desktop setting driven by the test: each wait delivers the next step.
struct ScriptedTheme final : platform::ThemeSource {
    struct Step {
        platform::ThemeSource::Wait wait;
        std::vector<std::optional<bool>> values_after;  // what reads give after this step
    };
    std::optional<bool> value;
    std::deque<std::optional<bool>> pending;  // values that land during the settle pause
    std::deque<Step> steps;
    std::optional<bool> read_dark() override { return value; }
    Wait wait_for_change() override {
        if (steps.empty()) return Wait::Closed;
        auto step = steps.front();
        steps.pop_front();
        for (auto v : step.values_after) pending.push_back(v);
        return step.wait;
    }
    // Called from the test's sleep: the writes of one switch land meanwhile.
    void settle() {
        // Every pending value is applied in order, so a later read sees only the last one.
        while (!pending.empty()) {
            value = pending.front();
            pending.pop_front();
        }
    }
};

TEST(ThemeWatcher, SettlesBeforeReadingAndSwapsOnlyOnAFlip) {
    using W = platform::ThemeSource::Wait;
    struct Case {
        const char* what;
        std::optional<bool> at_start;
        std::vector<ScriptedTheme::Step> steps;
        std::vector<bool> images;  // dark or light, in the order set
    };
    // Dark or unreadable at start keeps the built image, while light sets the light image at once.
    // After a change the watcher pauses for kThemeSettle, reads, and sets an image only if the
    // result differs from the last one. Two writes in one pause end where they started, so nothing
    // is set. A failed wait pauses for kThemeRetry before waiting again.
    const std::vector<Case> cases = {
        {"dark at start keeps the built image", true, {}, {}},
        {"unreadable counts as dark", std::nullopt, {}, {}},
        {"light at start is corrected at once", false, {}, {false}},
        {"a flip to light and back", true, {{W::Changed, {false}}, {W::Changed, {true}}}, {false, true}},
        {"another value changed, same theme", true, {{W::Changed, {true}}}, {}},
        {"two switches within the pause count as none", true, {{W::Changed, {false, true}}}, {}},
        {"failed watch is retried", true, {{W::Failed, {}}, {W::Changed, {false}}}, {false}},
        {"setting gone reads as dark", false, {{W::Changed, {std::nullopt}}}, {false, true}},
    };
    for (const auto& c : cases) {
        ScriptedTheme theme;
        theme.value = c.at_start;
        theme.steps.assign(c.steps.begin(), c.steps.end());
        std::vector<bool> images;
        std::vector<std::chrono::milliseconds> pauses;
        // The sleep callback records each pause and lets the queued values land instead of
        // sleeping.
        watch_system_theme(
            theme,
            [&](bool dark) {
                images.push_back(dark);
                return true;
            },
            [&](std::chrono::milliseconds pause) {
                pauses.push_back(pause);
                theme.settle();
            });
        EXPECT_EQ(images, c.images) << c.what;
        // Each step produces exactly one pause, whose length depends on that step's wait result.
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            ASSERT_LT(i, pauses.size()) << c.what;
            EXPECT_EQ(pauses[i],
                      c.steps[i].wait == W::Failed ? std::chrono::milliseconds(kThemeRetry) : kThemeSettle)
                << c.what;
        }
    }
}

}  // namespace
}  // namespace orvik::shell
