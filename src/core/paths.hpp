#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace orvik::core {

// XDG base folders; each falls back to its documented default under $HOME.
std::optional<std::filesystem::path> home_dir();
std::optional<std::filesystem::path> xdg_data_home();
std::optional<std::filesystem::path> xdg_config_home();
std::optional<std::filesystem::path> xdg_state_home();
std::optional<std::filesystem::path> xdg_runtime_dir();

// A folder of the desktop's user-dirs.dirs (key "XDG_DESKTOP_DIR", …), else
// $HOME/`fallback`. Whether it exists is the caller's question.
std::optional<std::filesystem::path> xdg_user_dir(std::string_view key, std::string_view fallback);

// $XDG_DATA_HOME/tech.quennimark.orvik: settings and store files.
std::filesystem::path app_data_dir();
// $XDG_CONFIG_HOME/tech.quennimark.orvik: orvik.db.
std::filesystem::path app_config_dir();
// $XDG_STATE_HOME/Orvik/logs, or ./Orvik/logs when no state folder is known.
std::filesystem::path log_dir();

}  // namespace orvik::core
