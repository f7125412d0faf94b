#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvik::shell {

// The page is served under a scheme of its own ("orvik" is the deep-link
// scheme and must stay free for links from other programs).
inline constexpr std::string_view kPageScheme = "orvik-app";
inline constexpr std::string_view kPageOrigin = "orvik-app://localhost";

// The page document's address.
std::string page_url();

// True for an address on the page's own origin (scheme and host compared
// case-insensitively, no port, no user info).
bool is_page_origin(std::string_view uri);

// A downloaded file's name as it may be saved: no folders, no control
// characters, no leading dots; "download" when nothing is left.
std::string sanitize_download_name(std::string_view suggested);

// `folder/name`, or `folder/stem (N).ext` with the first N not taken yet.
std::filesystem::path unique_download_path(const std::filesystem::path& folder, const std::string& name);

}  // namespace orvik::shell
