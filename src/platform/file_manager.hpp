#pragma once

#include <filesystem>
#include <string>

namespace orvik::platform {

// "file:///…" with every byte outside the unreserved set and "/" escaped.
std::string file_uri(const std::filesystem::path& path);

// Asks the file manager over the session bus (ShowItems) to show `file`
// selected. Does nothing without a session bus; never waits.
void show_in_file_manager(const std::filesystem::path& file);

}  // namespace orvik::platform
