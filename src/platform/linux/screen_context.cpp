/*
 * Implements the screen context for X11 by handing work to the capture, PNG and OCR functions.
 * grab_primary captures the first monitor that x11_monitors returns and adds display context to
 * capture errors. save_latest creates the screenshots folder under the app data directory and
 * writes latest.png there, replacing any earlier one. ocr_image_file passes straight through with
 * the default recognition time limit.
 */
#include "platform/linux/screen_context.hpp"

#include <fmt/format.h>

#include "core/paths.hpp"
#include "platform/linux/screen_capture.hpp"
#include "platform/linux/text_recognition.hpp"

namespace orvik::platform {
namespace {

class X11ScreenContext final : public ScreenContext {
public:
    Result<RgbaImage> grab_primary() override {
        auto monitors = ORVIK_TRY(x11_monitors());
        if (monitors.empty()) return fail(std::string("No displays found. Ensure a monitor is connected."));
        auto image = capture_x11_region(monitors.front());
        if (!image)
            return fail(fmt::format("Screenshot capture failed on primary display: {}", image.error()));
        return image;
    }

    Result<std::filesystem::path> save_latest(const RgbaImage& image) override {
        auto folder = core::app_data_dir() / "screenshots";
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        // create_directories succeeds when the folder already exists, so only real failures reach
        // this line.
        if (ec) return fail(fmt::format("mkdir screenshots: {}", ec.message()));
        auto target = folder / "latest.png";
        ORVIK_TRY(write_png_file(image, target));
        return target;
    }

    Result<std::string> ocr_image_file(const std::filesystem::path& path) override {
        return recognise_text(path);
    }
};

}  // namespace

std::shared_ptr<ScreenContext> make_x11_screen_context() { return std::make_shared<X11ScreenContext>(); }

}  // namespace orvik::platform
