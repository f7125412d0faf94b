/*
 * Resolves the XDG base folders and desktop user folders from the environment. Each base folder
 * falls back to a default under $HOME, except the runtime folder, which has none. The app's data,
 * config and log folders are built on top of these; when no base folder is known they fall back to
 * the working directory.
 */
#include "core/paths.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/version.hpp"

namespace orvik::core {
namespace {

// Unset, empty and relative values all count as absent, so a relative HOME means no home at all.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    // XDG says relative values are invalid and must be ignored.
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

// An absolute variable wins. Otherwise the result is $HOME/fallback, or none when HOME is also
// unusable.
std::optional<std::filesystem::path> xdg_or_home(const char* name, const char* fallback) {
    if (auto path = absolute_env(name)) return path;
    if (auto home = home_dir()) return *home / fallback;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() { return absolute_env("HOME"); }
std::optional<std::filesystem::path> xdg_data_home() { return xdg_or_home("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> xdg_config_home() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> xdg_state_home() {
    return xdg_or_home("XDG_STATE_HOME", ".local/state");
}
std::optional<std::filesystem::path> xdg_runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

// A usable HOME is required even when the file gives an absolute path. A missing user-dirs.dirs,
// or one with no line for the key, gives $HOME/fallback.
std::optional<std::filesystem::path> xdg_user_dir(std::string_view key, std::string_view fallback) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    // One line of user-dirs.dirs: XDG_NAME_DIR="$HOME/Folder" or an absolute path.
    if (auto config = xdg_config_home()) {
        std::ifstream in(*config / "user-dirs.dirs");
        std::string line;
        std::string prefix = fmt::format("{}=\"", key);
        while (std::getline(in, line)) {
            // Only lines written exactly KEY="..." count, so commented or unquoted lines are
            // skipped. The first matching line decides.
            if (!line.starts_with(prefix) || !line.ends_with('"')) continue;
            std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
            // "$HOME/Music" gives substr "/Music", whose relative_path "Music" is joined to home.
            // A value in any other form gives none rather than the fallback.
            if (value.starts_with("$HOME"))
                return *home / std::filesystem::path(value.substr(5)).relative_path();
            if (value.starts_with("/")) return std::filesystem::path(value);
            return std::nullopt;
        }
    }
    return *home / fallback;
}

std::filesystem::path app_data_dir() {
    return xdg_data_home().value_or(std::filesystem::path(".")) / std::string(kAppIdentifier);
}

std::filesystem::path app_config_dir() {
    return xdg_config_home().value_or(std::filesystem::path(".")) / std::string(kAppIdentifier);
}

// Unlike the other two, the log folder uses the fixed name "Orvik", not kAppIdentifier.
std::filesystem::path log_dir() {
    return xdg_state_home().value_or(std::filesystem::path(".")) / "Orvik" / "logs";
}

}  // namespace orvik::core
