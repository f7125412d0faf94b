#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/shell_services.hpp"

namespace orvik::platform {

// Opens URLs and files with the desktop's default handler through xdg-open,
// and waits until its launcher has exited.
std::shared_ptr<Opener> make_xdg_opener();

// "file:///…" with every byte outside the unreserved set and "/" escaped.
std::string file_uri(const std::filesystem::path& path);

// Asks the file manager over the session bus (ShowItems) to show `file`
// selected. Does nothing without a session bus; never waits.
void show_in_file_manager(const std::filesystem::path& file);

}  // namespace orvik::platform
