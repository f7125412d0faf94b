#pragma once

#include <filesystem>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orvik::platform {
class FolderPicker;
class MainThread;
}  // namespace orvik::platform

namespace orvik::local_files {

inline constexpr std::string_view kIndexingRootsStore = "indexing-roots.json";

using Roots = std::vector<std::filesystem::path>;

// The approved folders: the only folders local readers may read from.
// Readers take a copy; writers replace the whole list.
class ApprovedRoots {
public:
    Roots get() const;
    void set(Roots roots);

    // Held by add and remove across read, change and save, so two changes
    // never lose each other; readers are not blocked by it.
    std::mutex& change_mutex() { return change_mutex_; }

private:
    mutable std::shared_mutex mutex_;
    Roots roots_;
    std::mutex change_mutex_;
};

// The canonical path when `path` resolves to an existing directory.
std::optional<std::filesystem::path> canonical_dir(const std::filesystem::path& path);

// True when `root` equals `path` or is one of its leading components.
bool is_component_prefix(const std::filesystem::path& root, const std::filesystem::path& path);

// Drops duplicates and folders inside other entries; sorts in path order.
Roots normalize_roots(const Roots& roots);

// The existing folders named by a comma-separated setting, "~" expanded.
Roots expand_configured_paths(std::string_view text);

// The desktop's Documents, Desktop and Downloads folders that exist.
Roots default_roots();

Status save_indexing_roots(const Roots& roots);

// Loads the stored list, or on the first run migrates `configured` (or the
// default folders) into it and saves.
void init_indexing_roots(ApprovedRoots& approved, std::string_view configured);

// None without a path; false when it does not resolve.
std::optional<bool> is_under_approved_root(const ApprovedRoots& approved,
                                           const std::optional<std::filesystem::path>& path);

// The page's answer: each path as text (invalid UTF-8 replaced).
nlohmann::json roots_to_json(const Roots& roots);

// A picked answer as a path: plain paths as they are, file: URLs decoded.
Result<std::filesystem::path> picked_folder_path(const std::string& answer);

// Null when the picker was cancelled, else the new list.
Result<nlohmann::json> add_indexing_root(ApprovedRoots& approved, platform::FolderPicker& picker,
                                         platform::MainThread* main_thread);
Result<nlohmann::json> remove_indexing_root(ApprovedRoots& approved, const std::string& path);
nlohmann::json list_indexing_roots(const ApprovedRoots& approved);

}  // namespace orvik::local_files
