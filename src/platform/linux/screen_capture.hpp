#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/shortcuts.hpp"

namespace orvik::platform {

struct ScreenRect {
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
};

// The monitors of the X11 display in the order the server lists them.
Result<std::vector<ScreenRect>> x11_monitors();

// Copies a rectangle of the X11 root window (what the person sees).
Result<RgbaImage> capture_x11_region(const ScreenRect& rect);

Result<std::string> encode_png(const RgbaImage& image);

// Writes the PNG to a temporary file at mode 0600 beside `path`, then renames it over `path`.
Status write_png_file(const RgbaImage& image, const std::filesystem::path& path);

}  // namespace orvik::platform
