#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "connectors/multi_search.hpp"
#include "connectors/registry.hpp"
#include "connectors/search_records.hpp"

// Copies of one document (a live hit and its semantic twin, several chunks
// of one note) folded into the best-scored copy.
namespace orvik::connectors {

inline constexpr std::size_t kMaxSnippetVariants = 8;
inline constexpr std::int64_t kMaxCopyCount = 64;
inline constexpr std::size_t kPassagesBytes = 32768;

// Runs `search_sources` and folds the fused hits by `result_identity`. The
// outcomes are the search's, unchanged. Never fails.
FanOutResult search_and_merge(const ConnectorRegistry& registry, std::string_view query,
                              const config::AppConfig& app_config,
                              const std::vector<std::string>& requested_ids, const EventSink& sink = nullptr,
                              std::chrono::nanoseconds timeout = kSearchTimeout);

// The fold alone, over a fused list in score order: evidence attached, each
// copy folded into the first hit of its identity (its evidence, its source
// counted, its snippet kept as a passage, a live copy's title and link given
// to a semantic hit), "copy_count" written on every hit.
std::vector<SearchResult> merge_duplicate_hits(std::vector<SearchResult> fused);

}  // namespace orvik::connectors
