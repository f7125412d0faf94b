#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/search_records.hpp"

namespace orvik::connectors {

// The hits of one source in one search, in the source's own order.
struct SourceHits {
    std::string connector_id;
    std::vector<SearchResult> hits;
};

// The query without English stop words: the kept words as typed, joined by
// single spaces; the query unchanged when no word is kept.
std::string strip_stop_words(std::string_view query);

// The key under which hits of different sources count as one document:
// "bookstack-page:<id>", "obsidian-note:<path>" or "url:<url>".
std::optional<std::string> result_identity(const SearchResult& hit);

// Fixed trust weight of a source, by connector id.
double source_weight(std::string_view connector_id);

// The distinct lower-case words of the query without stop words, sorted
// bytewise.
std::vector<std::string> query_terms(std::string_view query);

// Share of the terms found as words (by stem) in the hit's title and snippet.
double term_coverage(const std::vector<std::string>& terms, std::string_view title, std::string_view snippet);

// Fuses the groups of one search (in the order the sources finished) into one
// list ordered by "fused_score", highest first, with evidence attached.
std::vector<SearchResult> fuse_results(std::string_view query, std::vector<SourceHits> groups);

}  // namespace orvik::connectors
