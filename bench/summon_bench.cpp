// Key press to palette shown: the shortcut handler's path while the palette
// is hidden (capture, placement, show, focus, clipboard event), against a
// plain copy of one 1920 × 1080 capture as the baseline of the same run. The
// X11 capture of the real screen is measured too when a display is there.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/linux/screen_capture.hpp"
#include "shell/headless/recording_shortcuts.hpp"
#include "shell/headless/virtual_window.hpp"
#include "shell/shortcut.hpp"

namespace {

using namespace orvik;

struct NoEvents final : platform::Events {
    Status emit(std::string_view, const nlohmann::json&) override { return {}; }
};

struct OneWindow final : platform::Windows {
    std::shared_ptr<shell::headless::VirtualWindow> window =
        std::make_shared<shell::headless::VirtualWindow>("main");
    std::shared_ptr<platform::Window> get(std::string_view) override { return window; }
};

// A capture as large as a full-HD screen; the recognition step is left out
// (it runs on its own thread after the palette is shown).
struct CopyScreen final : platform::ScreenContext {
    platform::RgbaImage frame{1920, 1080, std::vector<std::uint8_t>(1920u * 1080u * 4u, 128)};
    Result<platform::RgbaImage> grab_primary() override { return frame; }
    Result<std::filesystem::path> save_latest(const platform::RgbaImage&) override {
        return fail("not saved");
    }
    Result<std::string> ocr_image_file(const std::filesystem::path&) override { return std::string(); }
};

void BM_CopyCaptureBaseline(benchmark::State& state) {
    CopyScreen screen;
    for (auto _ : state) {
        auto copy = screen.grab_primary();
        benchmark::DoNotOptimize(copy->pixels.data());
    }
}
BENCHMARK(BM_CopyCaptureBaseline)->Unit(benchmark::kMillisecond);

void summon(benchmark::State& state, bool with_capture) {
    auto app = std::make_shared<commands::AppState>();
    auto windows = std::make_shared<OneWindow>();
    auto shortcuts = std::make_shared<shell::headless::RecordingShortcuts>();
    app->shell.windows = windows;
    app->shell.events = std::make_shared<NoEvents>();
    app->shell.shortcuts = shortcuts;
    if (with_capture) app->shell.screen = std::make_shared<CopyScreen>();
    (void)shortcuts->register_shortcut("Control+Alt+Space", [app](platform::KeyState key) {
        shell::on_global_shortcut(app, "Control+Alt+Space", key);
    });
    shell::store_window_anchor(100, 50, 600, 400);
    for (auto _ : state) {
        shortcuts->fire(platform::KeyState::Pressed);
        if (!windows->window->state().visible) state.SkipWithError("the palette was not shown");
        state.PauseTiming();
        (void)windows->window->hide();
        state.ResumeTiming();
    }
}
void BM_KeyPressToShown(benchmark::State& state) { summon(state, true); }
BENCHMARK(BM_KeyPressToShown)->Unit(benchmark::kMillisecond);

// The same without a capture: what placing and showing alone cost.
void BM_KeyPressToShownWithoutCapture(benchmark::State& state) { summon(state, false); }
BENCHMARK(BM_KeyPressToShownWithoutCapture)->Unit(benchmark::kMillisecond);

void BM_X11CaptureOfTheFirstDisplay(benchmark::State& state) {
    if (std::getenv("DISPLAY") == nullptr) {
        state.SkipWithError("no X display");
        return;
    }
    auto monitors = platform::x11_monitors();
    if (!monitors || monitors->empty()) {
        state.SkipWithError("no monitor");
        return;
    }
    for (auto _ : state) {
        auto image = platform::capture_x11_region(monitors->front());
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(BM_X11CaptureOfTheFirstDisplay)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
