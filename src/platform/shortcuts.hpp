#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orvik::platform {

enum class KeyState { Pressed, Released };

// System-wide keyboard shortcuts. Handlers are called on the main thread.
class ShortcutFacility {
public:
    virtual ~ShortcutFacility() = default;
    // The parser's error text when the accelerator is not understood.
    virtual Status parse(std::string_view accelerator) = 0;
    virtual void unregister_all() = 0;
    // The facility's error when the combination cannot be taken (for
    // example because another program owns it).
    virtual Status register_shortcut(std::string_view accelerator, std::function<void(KeyState)> handler) = 0;
};

struct RgbaImage {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<std::uint8_t> pixels;  // row by row, 4 bytes a pixel
};

// The screen capture and its text recognition.
class ScreenContext {
public:
    virtual ~ScreenContext() = default;
    // The pixels of the first display the system lists; quick enough for the
    // main thread (no encoding).
    virtual Result<RgbaImage> grab_primary() = 0;
    // Writes the capture as "screenshots/latest.png" in the app data folder.
    virtual Result<std::filesystem::path> save_latest(const RgbaImage& image) = 0;
    // Recognises the text of an image file, under a time limit.
    virtual Result<std::string> ocr_image_file(const std::filesystem::path& path) = 0;
};

}  // namespace orvik::platform
