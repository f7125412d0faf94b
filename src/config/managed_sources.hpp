#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"

namespace orvik::config {

// A knowledge service whose documents the index copies into the vector store.
struct ManagedSource {
    std::string_view collection;  // base collection, from before index generations
    std::string_view id;
    std::string_view display_name;
};

// Every list built from it keeps this order.
inline constexpr std::array<ManagedSource, 3> MANAGED_SOURCES{{
    {"orvik_paperless", "paperless", "Paperless"},
    {"orvik_bookstack", "bookstack", "BookStack"},
    {"orvik_obsidian", "obsidian", "Obsidian"},
}};

// Byte-for-byte lookups; no case folding or trimming.
std::optional<std::string> managed_collection_for_source(std::string_view source);
// The source id of a base collection; any other name comes back unchanged.
std::string managed_source_for_collection(std::string_view name);

// True when every connection setting of the source holds a non-white-space
// character; false for ids that are not managed sources.
bool is_managed_source_configured(const AppConfig& settings, std::string_view source);
std::vector<std::string> list_configured_managed_sources(const AppConfig& settings);

}  // namespace orvik::config
