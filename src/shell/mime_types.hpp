/*
 * Maps a page file's extension to a Content-Type string, compiled as constexpr so it also works at
 * compile time; unknown or missing extensions fall back to a generic byte stream.
 */
#pragma once

#include <string_view>

namespace orvik::shell {

// Content type of an embedded page file, by extension; shared by the packer and the shells.
constexpr std::string_view mime_type_for_path(std::string_view path) {
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    // A dot only counts when it lies after the last '/', so "dir.v2/file" has no extension. The
    // comparison is case-sensitive, so "logo.PNG" also falls back to octet-stream.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    const auto ext = path.substr(dot + 1);
    if (ext == "html") return "text/html; charset=utf-8";
    if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "json" || ext == "map") return "application/json";
    if (ext == "woff2") return "font/woff2";
    if (ext == "woff") return "font/woff";
    if (ext == "png") return "image/png";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "ico") return "image/x-icon";
    if (ext == "webp") return "image/webp";
    if (ext == "txt") return "text/plain; charset=utf-8";
    if (ext == "wasm") return "application/wasm";
    return "application/octet-stream";
}

}  // namespace orvik::shell
