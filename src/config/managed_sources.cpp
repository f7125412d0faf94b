/*
 * Lookups over the fixed MANAGED_SOURCES table: mapping between source ids and their base
 * collection names, and checking which sources have their connection settings filled in. Each
 * function scans the table linearly, so lists come out in table order.
 */
#include "config/managed_sources.hpp"

#include "core/text.hpp"

namespace orvik::config {

std::optional<std::string> managed_collection_for_source(std::string_view source) {
    for (const auto& row : MANAGED_SOURCES)
        if (row.id == source) return std::string(row.collection);
    return std::nullopt;
}

// Unlike managed_collection_for_source, which returns none for an unknown input, this returns an
// unknown name unchanged.
std::string managed_source_for_collection(std::string_view name) {
    for (const auto& row : MANAGED_SOURCES)
        if (row.collection == name) return std::string(row.id);
    return std::string(name);
}

bool is_managed_source_configured(const AppConfig& settings, std::string_view source) {
    auto filled = [](const std::string& value) { return !core::is_blank(value); };
    // Paperless and Obsidian need two settings, BookStack three; a value made only of white space
    // counts as unset.
    if (source == "paperless") return filled(settings.paperless_url) && filled(settings.paperless_token);
    if (source == "bookstack")
        return filled(settings.bookstack_url) && filled(settings.bookstack_token_id) &&
               filled(settings.bookstack_token_secret);
    if (source == "obsidian") return filled(settings.obsidian_url) && filled(settings.obsidian_api_key);
    return false;
}

std::vector<std::string> list_configured_managed_sources(const AppConfig& settings) {
    std::vector<std::string> ids;
    for (const auto& row : MANAGED_SOURCES)
        if (is_managed_source_configured(settings, row.id)) ids.emplace_back(row.id);
    return ids;
}

}  // namespace orvik::config
