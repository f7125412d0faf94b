/*
 * Manages the set of folders approved for indexing: ApprovedRoots holds a lock-guarded in-memory
 * list, persisted in a config store as "roots" with an "initialised" flag. Once the store is
 * initialised, init_indexing_roots loads it; otherwise it seeds the list from configured
 * comma-separated paths or the Documents, Desktop and Downloads folders, then saves it. Every list
 * is canonicalised and normalised so that no root lies inside another. Add and remove hold the
 * change mutex across reading, updating and saving. is_under_approved_root matches a path against
 * the current roots by whole path components.
 */
#include "local_files/indexing_roots.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>

#include "config/store_file.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"
#include "platform/shell_services.hpp"

namespace orvik::local_files {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "orvik::indexing_roots";

// Counts path elements; /home/a/b has four, the root and three names.
std::size_t component_count(const fs::path& path) {
    return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

std::string_view trim_unicode(std::string_view text) {
    while (!text.empty()) {
        auto c = core::decode_char(text, 0);
        if (!core::is_white_space(c.ch)) break;
        text.remove_prefix(c.size);
    }
    while (!text.empty()) {
        auto c = core::decode_char_before(text, text.size());
        if (!core::is_white_space(c.ch)) break;
        text.remove_suffix(c.size);
    }
    return text;
}

// Canonical desktop folder for key, falling back to home/fallback when the user-dirs setting has
// none. Gives none when there is no home, the folder does not exist, or it resolves to home.
std::optional<fs::path> user_dir(std::string_view key, std::string_view fallback) {
    auto home = core::home_dir();
    if (!home) return std::nullopt;
    fs::path dir = core::xdg_user_dir(key, fallback).value_or(*home / fallback);
    // A folder set to the home folder itself means the desktop has it disabled.
    auto canonical = canonical_dir(dir);
    auto home_canonical = canonical_dir(*home);
    if (canonical && home_canonical && *canonical == *home_canonical) return std::nullopt;
    return canonical;
}

Result<std::shared_ptr<config::StoreFile>> open_store() {
    return config::StoreFile::open(kIndexingRootsStore);
}

// Value of one hexadecimal digit, or -1 for any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Roots ApprovedRoots::get() const {
    // Readers share the lock and receive a copy, so no caller keeps a reference into the guarded
    // list.
    std::shared_lock lock(mutex_);
    return roots_;
}

void ApprovedRoots::set(Roots roots) {
    std::unique_lock lock(mutex_);
    // Swapping takes in the new list without copying it.
    roots_.swap(roots);
}

std::optional<fs::path> canonical_dir(const fs::path& path) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    // A missing path and one that is not a directory, such as a regular file, both give none.
    if (!fs::is_directory(canonical, ec) || ec) return std::nullopt;
    return canonical;
}

// Compares whole components, so /data is a prefix of /data/x but not of /database; equal paths
// also match.
bool is_component_prefix(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

Roots normalize_roots(const Roots& roots) {
    Roots sorted = roots;
    // Sorting shallower paths first puts every parent in kept before its descendants are examined.
    std::stable_sort(sorted.begin(), sorted.end(), [](const fs::path& a, const fs::path& b) {
        return component_count(a) < component_count(b);
    });
    Roots kept;
    for (auto& entry : sorted) {
        // An entry under a kept root, or a duplicate of one, is dropped. Example: {/a/b, /a, /c}
        // sorts to /a, /c, /a/b, and /a and /c are kept.
        bool covered = std::any_of(kept.begin(), kept.end(), [&](const fs::path& parent) {
            return is_component_prefix(parent, entry);
        });
        if (!covered) kept.push_back(entry);
    }
    // The result is in lexicographic order, so the stored and listed order does not depend on the
    // input order.
    std::sort(kept.begin(), kept.end());
    return kept;
}

Roots expand_configured_paths(std::string_view text) {
    Roots out;
    auto home = core::home_dir();
    std::size_t start = 0;
    // Using <= visits the empty piece after a trailing comma, and the single piece of empty text;
    // empty pieces are skipped below.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view piece = trim_unicode(text.substr(start, comma - start));
        start = comma + 1;
        if (piece.empty()) continue;
        std::string expanded(piece);
        // A tilde expands only when it stands alone or is followed by a slash or backslash;
        // "~user" stays literal. Without a home folder the tilde is kept. Example: "~/Notes" with
        // home /home/u becomes /home/u/Notes.
        bool tilde = piece == "~" || piece.starts_with("~/") || piece.starts_with("~\\");
        if (tilde && home) expanded = home->string() + std::string(piece.substr(1));
        // Pieces that do not name an existing directory are dropped without a log.
        if (auto dir = canonical_dir(expanded)) out.push_back(std::move(*dir));
    }
    return out;
}

Roots default_roots() {
    Roots out;
    const std::pair<std::string_view, std::string_view> known[] = {{"XDG_DOCUMENTS_DIR", "Documents"},
                                                                   {"XDG_DESKTOP_DIR", "Desktop"},
                                                                   {"XDG_DOWNLOAD_DIR", "Downloads"}};
    for (auto& [key, fallback] : known) {
        if (auto dir = user_dir(key, fallback)) out.push_back(std::move(*dir));
    }
    return out;
}

nlohmann::json roots_to_json(const Roots& roots) {
    nlohmann::json out = nlohmann::json::array();
    for (auto& root : roots) out.push_back(core::lossy_utf8(root.string()));
    return out;
}

Status save_indexing_roots(const Roots& roots) {
    auto store = ORVIK_TRY(open_store());
    nlohmann::json texts = roots_to_json(roots);
    // The initialised flag is written with the roots, so later starts load this list instead of
    // seeding again.
    store->update([&](config::StoreEntries& entries) {
        entries.set("roots", texts);
        entries.set("initialised", true);
    });
    return store->save();
}

void init_indexing_roots(ApprovedRoots& approved, std::string_view configured) {
    auto store = open_store();
    // Without the store, the approved list is left as it was and nothing is seeded.
    if (!store) {
        logging::error(kTarget, "Cannot open {}, indexing roots unavailable: {}", kIndexingRootsStore,
                       store.error());
        return;
    }
    auto initialised = (*store)->get("initialised");
    // Once initialised, the stored list is used even when it is empty, and configured paths and
    // defaults are ignored.
    if (initialised && initialised->is_boolean() && initialised->get<bool>()) {
        Roots loaded;
        auto roots = (*store)->get("roots");
        // If any entry is not a string, the whole stored list is discarded and the approved set
        // becomes empty.
        if (roots && roots->is_array() &&
            std::all_of(roots->begin(), roots->end(),
                        [](const nlohmann::json& v) { return v.is_string(); })) {
            for (auto& text : *roots) {
                // Stored folders that no longer exist are dropped from memory, but the store is
                // not rewritten here.
                if (auto dir = canonical_dir(text.get<std::string>())) loaded.push_back(std::move(*dir));
            }
        }
        approved.set(normalize_roots(loaded));
        return;
    }

    Roots collected = expand_configured_paths(configured);
    // Defaults apply only when no configured path names an existing directory.
    if (collected.empty()) {
        logging::info(kTarget, "Seeding indexing roots with Starter Mode defaults");
        collected = default_roots();
    }
    if (!collected.empty()) {
        logging::info(kTarget, "Migrating {} configured path(s) into approved indexing roots",
                      collected.size());
    }
    Roots normalized = normalize_roots(collected);
    approved.set(normalized);
    // A failed save is only logged; the roots stay set in memory.
    if (auto saved = save_indexing_roots(normalized); !saved) {
        logging::error(kTarget, "Could not persist seeded indexing roots: {}", saved.error());
    }
}

std::optional<bool> is_under_approved_root(const ApprovedRoots& approved,
                                           const std::optional<fs::path>& path) {
    // No path gives no answer. A path that cannot be canonicalised, such as a missing file, counts
    // as outside every root.
    if (!path) return std::nullopt;
    std::error_code ec;
    auto canonical = fs::canonical(*path, ec);
    if (ec) return false;
    auto roots = approved.get();
    // The path was canonicalised first, so symlinks and ".." segments are resolved before the
    // component comparison.
    return std::any_of(roots.begin(), roots.end(),
                       [&](const fs::path& root) { return is_component_prefix(root, canonical); });
}

Result<fs::path> picked_folder_path(const std::string& answer) {
    if (!answer.starts_with("file:")) return fs::path(answer);
    std::string rest = answer.substr(5);
    if (rest.starts_with("//")) {
        rest.erase(0, 2);
        std::size_t slash = rest.find('/');
        std::string host = rest.substr(0, slash);
        if (slash == std::string::npos || (!host.empty() && host != "localhost"))
            return fail(fmt::format("Picked folder has no usable path: {}", answer));
        rest.erase(0, slash);
    }
    if (!rest.starts_with("/") || rest.find_first_of("?#") != std::string::npos)
        return fail(fmt::format("Picked folder has no usable path: {}", answer));
    std::string decoded;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            decoded += rest[i];
            continue;
        }
        // Both digits must be present and hexadecimal; a lone % at the end, or %G1, fails the
        // whole path.
        int hi = i + 2 < rest.size() ? hex_value(rest[i + 1]) : -1;
        int lo = hi >= 0 ? hex_value(rest[i + 2]) : -1;
        if (lo < 0) return fail(fmt::format("Picked folder has no usable path: {}", answer));
        char byte = static_cast<char>(hi * 16 + lo);
        // An encoded NUL byte is rejected, since no file system path can contain it.
        if (byte == '\0') return fail(fmt::format("Picked folder has no usable path: {}", answer));
        decoded += byte;
        i += 2;
    }
    return fs::path(decoded);
}

Result<nlohmann::json> add_indexing_root(ApprovedRoots& approved, platform::FolderPicker& picker,
                                         platform::MainThread* main_thread) {
    // This failure is what remains if the callback passed to run never assigns answer.
    Result<std::optional<std::string>> answer = fail(std::string("no answer"));
    if (main_thread) {
        main_thread->run([&] { answer = picker.pick_folder(); });
    } else {
        answer = picker.pick_folder();
    }
    if (!answer) return fail(fmt::format("Folder picker failed: {}", answer.error()));
    // A cancelled pick is not an error and returns JSON null.
    if (!*answer) return nlohmann::json(nullptr);
    fs::path picked = ORVIK_TRY(picked_folder_path(**answer));
    auto dir = canonical_dir(picked);
    if (!dir) return fail(fmt::format("'{}' is not a directory that exists", picked.string()));

    // Holding the change mutex across reading, setting and saving keeps a concurrent add or remove
    // from overwriting this change.
    std::lock_guard change(approved.change_mutex());
    Roots roots = approved.get();
    roots.push_back(std::move(*dir));
    Roots next = normalize_roots(roots);
    approved.set(next);
    // If saving fails, the new roots are already active in memory, but the error is still
    // returned.
    ORVIK_TRY(save_indexing_roots(next));
    return roots_to_json(next);
}

Result<nlohmann::json> remove_indexing_root(ApprovedRoots& approved, const std::string& path) {
    // A path that no longer exists is matched in its given form, so a vanished root can still be
    // removed.
    fs::path target = canonical_dir(path).value_or(fs::path(path));
    std::lock_guard change(approved.change_mutex());
    Roots roots = approved.get();
    // Only an equal root is removed. A path that is not a root leaves the list unchanged, but the
    // list is still saved.
    std::erase_if(roots, [&](const fs::path& root) { return root == target; });
    approved.set(roots);
    ORVIK_TRY(save_indexing_roots(roots));
    return roots_to_json(roots);
}

nlohmann::json list_indexing_roots(const ApprovedRoots& approved) { return roots_to_json(approved.get()); }

}  // namespace orvik::local_files
