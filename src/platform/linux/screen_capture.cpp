// Xlib first: its "Status" macro must be gone before the program's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#undef Status

#include <fcntl.h>
#include <fmt/format.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/linux/screen_capture.hpp"

namespace orvik::platform {
namespace {

// Lets DisplayHandle close the X connection on every return path, including the early failure
// returns.
struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

// XOpenDisplay with null opens the display named by DISPLAY. Each caller gets its own short-lived
// connection.
Result<DisplayHandle> open_display() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return fail("No displays found. Ensure a monitor is connected.");
    return DisplayHandle(display);
}

// Where a channel sits in the visual's pixel, as a shift and a width.
struct Channel {
    int shift = 0;
    int bits = 0;
};

// Finds the lowest set bit for the shift, then counts the contiguous set bits above it. For
// example, mask 0xf800 gives shift 11 and bits 5. A zero mask gives shift 0 and bits 0, which
// scale_to_byte turns into 0.
Channel channel_of(unsigned long mask) {
    Channel c;
    if (mask == 0) return c;
    while ((mask & 1) == 0) {
        mask >>= 1;
        ++c.shift;
    }
    while (mask & 1) {
        mask >>= 1;
        ++c.bits;
    }
    return c;
}

// Widens or narrows a channel to 0..255. Channels of 8 bits or more keep their top 8 bits.
// Narrower ones are scaled with rounding: for 5 bits, max is 31, so value 31 gives (7905+15)/31 =
// 255 and value 16 gives (4080+15)/31 = 132.
std::uint8_t scale_to_byte(unsigned long value, int bits) {
    if (bits <= 0) return 0;
    if (bits >= 8) return std::uint8_t(value >> (bits - 8));
    unsigned long max = (1ul << bits) - 1;
    return std::uint8_t((value * 255 + max / 2) / max);
}

}  // namespace

// Asks RandR for the active monitors and drops entries with zero or negative size.
Result<std::vector<ScreenRect>> x11_monitors() {
    auto display = ORVIK_TRY(open_display());
    Window root = DefaultRootWindow(display.get());
    std::vector<ScreenRect> list;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display.get(), root, True, &count);
    // The null check in the guard covers a null array whatever count says.
    for (int i = 0; monitors != nullptr && i < count; ++i) {
        if (monitors[i].width <= 0 || monitors[i].height <= 0) continue;
        list.push_back(
            {monitors[i].x, monitors[i].y, unsigned(monitors[i].width), unsigned(monitors[i].height)});
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    if (list.empty()) {
        // No RandR answer: the root window is the one screen.
        Screen* screen = DefaultScreenOfDisplay(display.get());
        if (screen == nullptr) return fail("No displays found. Ensure a monitor is connected.");
        list.push_back({0, 0, unsigned(WidthOfScreen(screen)), unsigned(HeightOfScreen(screen))});
    }
    return list;
}

// Reads the rectangle from the root window with one XGetImage request, then converts it to packed
// RGBA with alpha always 255.
Result<RgbaImage> capture_x11_region(const ScreenRect& rect) {
    if (rect.width == 0 || rect.height == 0) return fail("empty capture area");
    auto display = ORVIK_TRY(open_display());
    Window root = DefaultRootWindow(display.get());
    XImage* image =
        XGetImage(display.get(), root, rect.x, rect.y, rect.width, rect.height, AllPlanes, ZPixmap);
    if (image == nullptr) return fail("the X server gave no image of the screen");
    Channel red = channel_of(image->red_mask), green = channel_of(image->green_mask),
            blue = channel_of(image->blue_mask);
    RgbaImage out{rect.width, rect.height, {}};
    // The output is packed, width × height × 4 bytes with no row padding, which is the layout
    // encode_png checks for. For example, 1920 × 1080 gives 8,294,400 bytes.
    out.pixels.resize(std::size_t(rect.width) * rect.height * 4);
    std::size_t at = 0;
    // The fast path applies only to exactly this 32-bit little-endian layout with red in the third
    // byte. Any other layout, such as a big-endian server or a 16-bit visual, goes through
    // XGetPixel one pixel at a time.
    if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
        image->green_mask == 0xff00 && image->blue_mask == 0xff) {
        // The common 24-bit TrueColor layout: B, G, R, pad in memory.
        for (unsigned y = 0; y < rect.height; ++y) {
            // Rows advance by bytes_per_line, which can exceed width × 4 when the server pads
            // scanlines.
            const auto* row =
                reinterpret_cast<const std::uint8_t*>(image->data) + std::size_t(y) * image->bytes_per_line;
            for (unsigned x = 0; x < rect.width; ++x, row += 4) {
                out.pixels[at++] = row[2];
                out.pixels[at++] = row[1];
                out.pixels[at++] = row[0];
                out.pixels[at++] = 255;
            }
        }
        XDestroyImage(image);
        return out;
    }
    // The generic path: XGetPixel handles depth and byte order. Each channel is isolated by its
    // shift and a mask of bits ones before scaling.
    for (unsigned y = 0; y < rect.height; ++y) {
        for (unsigned x = 0; x < rect.width; ++x) {
            unsigned long pixel = XGetPixel(image, int(x), int(y));
            out.pixels[at++] = scale_to_byte((pixel >> red.shift) & ((1ul << red.bits) - 1), red.bits);
            out.pixels[at++] = scale_to_byte((pixel >> green.shift) & ((1ul << green.bits) - 1), green.bits);
            out.pixels[at++] = scale_to_byte((pixel >> blue.shift) & ((1ul << blue.bits) - 1), blue.bits);
            out.pixels[at++] = 255;
        }
    }
    XDestroyImage(image);
    return out;
}

// Encodes 8-bit RGBA rows into an in-memory PNG through libpng's custom write callback, with no
// file I/O.
Result<std::string> encode_png(const RgbaImage& image) {
    // Rejects a size mismatch so the row loop below cannot read past the pixel buffer.
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() != std::size_t(image.width) * image.height * 4)
        return fail("Failed to save screenshot as PNG: the image has no pixels");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return fail("Failed to save screenshot as PNG: out of memory");
    png_infop info = png_create_info_struct(png);
    std::string out;
    // libpng reports errors by longjmp back to this setjmp, so it must be armed before any write
    // call. After a jump, the structs are destroyed and the partial output is dropped.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return fail("Failed to save screenshot as PNG: encoder failed");
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t length) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), length);
        },
        nullptr);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Screens compress well with little effort; the default level costs much more time.
    png_set_compression_level(png, 3);
    png_write_info(png, info);
    for (unsigned y = 0; y < image.height; ++y)
        png_write_row(png, const_cast<png_bytep>(image.pixels.data() + std::size_t(y) * image.width * 4));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

Status write_png_file(const RgbaImage& image, const std::filesystem::path& path) {
    auto bytes = ORVIK_TRY(encode_png(image));
    // The temporary name is a hidden sibling: for example, latest.png becomes .latest.png.XXXXXX,
    // whose suffix mkstemp makes unique. Keeping it in the same folder lets rename replace the
    // target in one step.
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return fail(fmt::format("Failed to save screenshot as PNG: {}", std::strerror(errno)));
    ::fchmod(fd, 0600);
    std::size_t written = 0;
    // Loops because write may store fewer bytes than asked. EINTR retries, while an error or a
    // zero-byte write stops the loop and is caught by the size check below.
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += std::size_t(n);
    }
    // fsync runs before the rename so the data is on disk before the final name points at it.
    bool ok = written == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        // errno is saved before unlink can overwrite it.
        int error = errno;
        ::unlink(temp.c_str());
        return fail(fmt::format("Failed to save screenshot as PNG: {}", std::strerror(error)));
    }
    return {};
}

}  // namespace orvik::platform
