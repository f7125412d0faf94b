#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvik::shell {

// One page file built into the executable, brotli-compressed.
struct EmbeddedAsset {
    std::string_view path;  // "/index.html", "/assets/index-….js"
    std::string_view mime;
    std::string_view compressed;
    std::size_t size;  // decompressed length in bytes
};

// The policy the page document is served with, by both shells.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'self'; connect-src 'self' ipc: http://localhost:* http://127.0.0.1:* https://localhost:* "
    "https://127.0.0.1:*; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' data: https: "
    "http://localhost:* http://127.0.0.1:*; font-src 'self' data:; object-src 'none'; base-uri 'self'; "
    "frame-ancestors 'none'";

inline constexpr std::string_view kPageDocumentPath = "/index.html";

// Every embedded file; empty when the program was built without the page.
std::span<const EmbeddedAsset> embedded_assets();

// Maps a request path to the table's key: drops query and fragment, "/" is the page document.
std::string resolve_asset_path(std::string_view request_path);

// The asset stored under `path` (already resolved), or nullptr.
const EmbeddedAsset* find_asset(std::string_view path);

// The asset's original bytes.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace orvik::shell
