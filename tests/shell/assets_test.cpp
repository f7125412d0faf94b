#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "shell/mime_types.hpp"

namespace fs = std::filesystem;
using namespace orvik::shell;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const fs::path kDist = fs::path(ORVIK_SOURCE_DIR) / "ui" / "dist";

}  // namespace

TEST(Assets, TableHoldsExactlyTheBuiltPage) {
    // Built without the page, the table is empty; with it, every file is there byte for byte.
    std::size_t files = 0;
    if (fs::is_directory(kDist)) {
        for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
            if (!entry.is_regular_file()) continue;
            ++files;
            const auto path = "/" + fs::relative(entry.path(), kDist).generic_string();
            const auto* asset = find_asset(path);
            ASSERT_NE(asset, nullptr) << path;
            EXPECT_EQ(asset->mime, mime_type_for_path(path));
            auto bytes = decompress_asset(*asset);
            ASSERT_TRUE(bytes) << bytes.error();
            EXPECT_EQ(*bytes, read_file(entry.path())) << path;
        }
    }
    EXPECT_EQ(embedded_assets().size(), files);
    if (files > 0) {
        const auto* page = find_asset(resolve_asset_path("/"));
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->mime, "text/html; charset=utf-8");
        auto html = decompress_asset(*page);
        ASSERT_TRUE(html);
        EXPECT_NE(html->find("<div id=\"root\"></div>"), std::string::npos);
        // The page document must not need an inline script under the policy.
        EXPECT_EQ(html->find("<script>"), std::string::npos);
    }
}

TEST(Assets, ResolvesRequestPaths) {
    struct Case {
        const char* request;
        const char* resolved;
    };
    const Case cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/?x=1", "/index.html"},
        {"/#token=abc", "/index.html"},
        {"/assets/index-1.js?v=2", "/assets/index-1.js"},
        {"assets/a.css", "/assets/a.css"},
        {"/orvik_icon.png", "/orvik_icon.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_asset_path(c.request), c.resolved) << c.request;
    EXPECT_EQ(find_asset("/no/such/file.js"), nullptr);
}

TEST(Assets, MimeTypesByExtension) {
    struct Case {
        const char* path;
        const char* mime;
    };
    const Case cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-abc.js", "text/javascript; charset=utf-8"},
        {"/assets/style.css", "text/css; charset=utf-8"},
        {"/assets/dm-sans.woff2", "font/woff2"},
        {"/icons/128x128.png", "image/png"},
        {"/logo.svg", "image/svg+xml"},
        {"/LICENSE", "application/octet-stream"},
        {"/dir.v2/file", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(mime_type_for_path(c.path), c.mime) << c.path;
}

TEST(Assets, DamagedAssetIsAnErrorNotGarbage) {
    const EmbeddedAsset damaged{"/broken.js", "text/javascript; charset=utf-8", "\x1b\x03\x00\xff\xff", 4};
    auto out = decompress_asset(damaged);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Embedded page file /broken.js is damaged");
}

TEST(Assets, PageTestsServeTheProductionPolicy) {
    // The browser tests' server keeps its own copy of the policy; it must not drift.
    const auto copy = read_file(fs::path(ORVIK_SOURCE_DIR) / "ui" / "e2e" / "csp.ts");
    EXPECT_NE(copy.find(std::string(kPageContentSecurityPolicy)), std::string::npos);
    EXPECT_EQ(kPageContentSecurityPolicy.size(), 324u);
}
