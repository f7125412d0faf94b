/*
 * Serves the page files packed into the executable. A request path is normalized to a table key,
 * looked up by a linear scan of the generated table, and brotli-decompressed into a buffer sized
 * from the recorded length.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace orvik::shell {

namespace detail {
// Defined by the source file the asset packer generates at build time.
std::span<const EmbeddedAsset> embedded_asset_table();
}  // namespace detail

std::span<const EmbeddedAsset> embedded_assets() { return detail::embedded_asset_table(); }

std::string resolve_asset_path(std::string_view request_path) {
    // Everything from the first '?' or '#' on is dropped, so "/app.js?v=2#x" becomes "/app.js".
    // When neither character appears, npos keeps the whole path.
    const auto cut = request_path.find_first_of("?#");
    std::string path(request_path.substr(0, cut));
    if (path.empty() || path == "/") return std::string(kPageDocumentPath);
    if (path.front() != '/') path.insert(path.begin(), '/');
    return path;
}

const EmbeddedAsset* find_asset(std::string_view path) {
    const auto table = embedded_assets();
    // Exact, case-sensitive comparison; if a path appeared twice, the first entry would win.
    const auto it =
        std::find_if(table.begin(), table.end(), [&](const EmbeddedAsset& a) { return a.path == path; });
    return it == table.end() ? nullptr : &*it;
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
    std::string out(asset.size, '\0');
    std::size_t decoded = out.size();
    const auto status = BrotliDecoderDecompress(
        asset.compressed.size(), reinterpret_cast<const std::uint8_t*>(asset.compressed.data()), &decoded,
        reinterpret_cast<std::uint8_t*>(out.data()));
    // A length mismatch also counts as damage, so a stream that decodes to fewer bytes than
    // recorded is refused.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
        return fail("Embedded page file " + std::string(asset.path) + " is damaged");
    }
    return out;
}

}  // namespace orvik::shell
