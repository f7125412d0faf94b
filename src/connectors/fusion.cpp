/*
 * Fuses the hit lists of several sources into one list ordered by score. Each hit scores 0.4 × its
 * agreement, 0.3 × its query-term coverage and 0.2 × its source's weight. Agreement is the sum of
 * 1/(60 + rank) over every eligible hit that shares its identity, divided by the largest such sum.
 * A semantic hit ("qdrant:" source) is eligible only when it reaches 85% of the best semantic
 * score. The score goes into the hit's metadata as "fused_score", the list is stable-sorted, and
 * evidence is attached to the result.
 */
#include "connectors/fusion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "connectors/evidence.hpp"
#include "core/text.hpp"

namespace orvik::connectors {

namespace {

// Rank 0 gives 1/60 ≈ 0.0167 and rank 1 gives 1/61 ≈ 0.0164, so a deeper rank lowers the term only
// slowly.
constexpr double kRankOffset = 60.0;
// With a best semantic score of 0.9 the threshold is 0.765.
constexpr double kStrongSemanticShare = 0.85;
// The three shares add up to 0.9; with the highest weight of 0.95, a score is at most 0.4 + 0.3 +
// 0.19 = 0.89.
constexpr double kAgreementShare = 0.4;
constexpr double kCoverageShare = 0.3;
constexpr double kWeightShare = 0.2;

// A bare "qdrant" source is not semantic here, though source_weight still gives it 0.95.
bool is_semantic(std::string_view source) { return source.starts_with("qdrant:"); }

// A JSON integer above zero, in decimal; floats, texts and the rest do not count.
std::optional<std::string> positive_id(const nlohmann::json* value) {
    // An absent member yields none, so callers can pass member() straight in.
    if (value == nullptr) return std::nullopt;
    // The unsigned test comes first because nlohmann also reports an unsigned value as integer;
    // zero and negatives yield none.
    if (value->is_number_unsigned()) {
        const auto id = value->get<std::uint64_t>();
        if (id > 0) return std::to_string(id);
    } else if (value->is_number_integer()) {
        const auto id = value->get<std::int64_t>();
        if (id > 0) return std::to_string(id);
    }
    return std::nullopt;
}

// A non-object yields null, so lookups can be chained over a missing or ill-typed parent.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Returns a copy of the text; a missing, non-text or empty member yields none.
std::optional<std::string> non_empty_text(const nlohmann::json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
}

// A term counts when some occurrence of its stem starts a word whose own stem
// is that stem; the word runs on over the alphanumerics after the occurrence.
bool stem_found(std::string_view text, std::string_view stem) {
    // An empty stem would be found at every offset, so it never counts.
    if (stem.empty()) return false;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t at = text.find(stem, from);
        if (at == std::string_view::npos) return false;
        // The occurrence must start a word: it is at the text's start, or the character before it
        // is not alphanumeric.
        if (at == 0 || !core::is_alphanumeric(core::decode_char_before(text, at).ch)) {
            std::size_t end = at + stem.size();
            // Extends the word over the following alphanumerics, decoding UTF-8 so that end stays
            // on a character boundary.
            while (end < text.size()) {
                const auto next = core::decode_char(text, end);
                if (!core::is_alphanumeric(next.ch)) break;
                end += next.size;
            }
            // With the stem "run", the "run" inside "rerun" is skipped because 'e' comes before
            // it; "running" counts only if stem_term maps it to "run".
            if (core::stem_term(text.substr(at, end - at)) == stem) return true;
        }
        // Moves one whole character past the occurrence, so overlapping occurrences are tried and
        // no multi-byte character is split.
        from = at + core::decode_char(text, at).size;
    }
    return false;
}

// One hit under fusion; hit points into the groups owned by fuse_results and stays valid until the
// hits are moved out at the end.
struct Candidate {
    std::optional<std::string> identity;
    double rank_term = 0.0;
    double weight = 0.0;
    bool eligible = false;
    double score = 0.0;
    SearchResult* hit = nullptr;
};

}  // namespace

// Stop words are tested in lower case, but the kept words are copied as typed.
std::string strip_stop_words(std::string_view query) {
    std::string kept;
    bool any = false;
    for (std::string_view word : core::split_white_space(query)) {
        if (core::is_stop_word(core::to_lower(word))) continue;
        if (any) kept += ' ';
        kept += word;
        any = true;
    }
    // A query made only of stop words comes back unchanged, so it still gives terms to score with.
    if (!any) return std::string(query);
    return kept;
}

// The live and the indexed form of one document map to the same key, so their ranks add up in the
// agreement sum.
std::optional<std::string> result_identity(const SearchResult& hit) {
    const auto& metadata = hit.metadata;
    // A BookStack hit has an identity of its own only when it is a page with a positive integer
    // id; any other kind falls through to the URL.
    if (hit.source == "bookstack") {
        const auto* type = member(metadata, "type");
        if (type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "page") {
            if (auto id = positive_id(member(metadata, "id"))) return "bookstack-page:" + *id;
        }
    } else if (hit.source == "qdrant:bookstack") {
        // An indexed page takes its id from original_metadata.page_id, so it agrees with the live
        // "bookstack-page:" key.
        if (const auto* original = member(metadata, "original_metadata"); original && original->is_object()) {
            if (auto id = positive_id(member(*original, "page_id"))) return "bookstack-page:" + *id;
        }
    } else if (hit.source == "obsidian") {
        if (auto name = non_empty_text(member(metadata, "filename"))) return "obsidian-note:" + *name;
    } else if (hit.source == "qdrant:obsidian") {
        if (const auto* original = member(metadata, "original_metadata"); original && original->is_object()) {
            if (auto path = non_empty_text(member(*original, "path"))) return "obsidian-note:" + *path;
        }
    }
    // Every source falls back to its URL; an empty URL gives no identity.
    if (hit.url && !hit.url->empty()) return "url:" + *hit.url;
    return std::nullopt;
}

// Ids not listed weigh 0.5, the lowest weight.
double source_weight(std::string_view id) {
    if (id == "qdrant" || id.starts_with("qdrant:")) return 0.95;
    if (id == "paperless" || id == "nextcloud" || id == "local_files" || id == "linear" || id == "joplin" ||
        id == "clickup" || id == "ghost" || id == "karakeep")
        return 0.8;
    if (id == "bookstack" || id == "wikijs" || id == "outline") return 0.78;
    if (id == "obsidian") return 0.75;
    if (id == "email") return 0.68;
    if (id == "lm_studio" || id == "searxng" || id == "n8n") return 0.65;
    return 0.5;
}

// For example "Backup backup LOGS" gives ["backup", "logs"], unless is_stop_word drops one of
// them.
std::vector<std::string> query_terms(std::string_view query) {
    const std::string lowered = core::to_lower(strip_stop_words(query));
    std::vector<std::string> terms;
    for (std::string_view word : core::split_white_space(lowered)) terms.emplace_back(word);
    std::ranges::sort(terms);
    const auto repeats = std::ranges::unique(terms);
    // unique moves the repeats to the tail only after sorting, and erase then drops them.
    terms.erase(repeats.begin(), repeats.end());
    return terms;
}

// For example, three terms with two found give 2/3 ≈ 0.667; no terms give 0.
double term_coverage(const std::vector<std::string>& terms, std::string_view title,
                     std::string_view snippet) {
    if (terms.empty()) return 0.0;
    std::string text;
    text.reserve(title.size() + 1 + snippet.size());
    // The space keeps the title's last word from running into the snippet's first word.
    text.append(title).append(" ").append(snippet);
    const std::string lowered = core::to_lower(text);
    std::size_t found = 0;
    for (const auto& term : terms)
        if (stem_found(lowered, core::stem_term(term))) ++found;
    return static_cast<double>(found) / static_cast<double>(terms.size());
}

// Both scans run over all groups first, because the threshold and the agreement sums need every
// hit before any single one can be scored.
std::vector<SearchResult> fuse_results(std::string_view query, std::vector<SourceHits> groups) {
    const auto terms = query_terms(query);

    std::optional<double> best_semantic;
    // NaN scores are skipped; with no semantic hit the best is taken as 0.
    for (const auto& group : groups)
        for (const auto& hit : group.hits) {
            if (!is_semantic(hit.source) || std::isnan(hit.relevance_score)) continue;
            if (!best_semantic || hit.relevance_score > *best_semantic) best_semantic = hit.relevance_score;
        }
    const double best = best_semantic.value_or(0.0);
    const double threshold = kStrongSemanticShare * best;
    // With no positive semantic score the share would shut out the best hits
    // themselves, so the threshold then excludes none.
    const bool threshold_applies = best > 0.0;

    std::vector<Candidate> candidates;
    for (auto& group : groups) {
        const double weight = source_weight(group.connector_id);
        // rank is the hit's index within its own group, starting at 0.
        for (std::size_t rank = 0; rank < group.hits.size(); ++rank) {
            auto& hit = group.hits[rank];
            Candidate candidate;
            candidate.identity = result_identity(hit);
            candidate.rank_term = 1.0 / (kRankOffset + static_cast<double>(rank));
            candidate.weight = weight;
            // Non-semantic hits are always eligible; a semantic hit with a NaN score never is.
            // With a best of 0.8 the threshold is 0.68, so 0.7 qualifies and 0.6 does not.
            candidate.eligible =
                !is_semantic(hit.source) || (!std::isnan(hit.relevance_score) &&
                                             (!threshold_applies || hit.relevance_score >= threshold));
            candidate.hit = &hit;
            candidates.push_back(std::move(candidate));
        }
    }

    // A page ranked 0 by one source and 2 by another sums to 1/60 + 1/62 ≈ 0.0328.
    std::unordered_map<std::string, double> identity_sums;
    for (const auto& candidate : candidates)
        if (candidate.eligible && candidate.identity)
            identity_sums[*candidate.identity] += candidate.rank_term;

    // An ineligible hit keeps only its own rank term, even when eligible hits share its identity.
    auto agreement = [&](const Candidate& candidate) {
        if (candidate.eligible && candidate.identity) return identity_sums.at(*candidate.identity);
        return candidate.rank_term;
    };
    // Starting at the smallest positive double keeps the divisor above zero.
    double normaliser = std::numeric_limits<double>::min();
    for (const auto& candidate : candidates) normaliser = std::max(normaliser, agreement(candidate));

    for (auto& candidate : candidates) {
        const double coverage = term_coverage(terms, candidate.hit->title, candidate.hit->snippet);
        // With agreement equal to the normaliser, coverage 0.5 and weight 0.8: 0.4 + 0.15 + 0.16 =
        // 0.71.
        candidate.score = kAgreementShare * agreement(candidate) / normaliser + kCoverageShare * coverage +
                          kWeightShare * candidate.weight;
        auto& metadata = candidate.hit->metadata;
        // Non-object metadata is replaced by an empty object, dropping what it held, so the score
        // key can be set.
        if (!metadata.is_object()) metadata = nlohmann::json::object();
        // A score that is not finite is stored as null.
        metadata["fused_score"] =
            std::isfinite(candidate.score) ? nlohmann::json(candidate.score) : nlohmann::json();
    }

    // Equal scores keep the order in which the sources finished, then rank.
    std::ranges::stable_sort(candidates,
                             [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

    std::vector<SearchResult> fused;
    fused.reserve(candidates.size());
    // The hits move out of groups here; after this the candidates' pointers are not used.
    for (auto& candidate : candidates) fused.push_back(std::move(*candidate.hit));
    // attach_evidence rewrites every hit's evidence and metadata under one budget shared by the
    // whole list.
    attach_evidence(fused);
    return fused;
}

}  // namespace orvik::connectors
