/*
 * Merges the hits of a fused list that share an identity into the first of them, in order of first
 * appearance; hits without an identity pass through alone. Later copies add their evidence through
 * dedupe_evidence and their source to a set that sets "copy_count". The first live copy of a
 * semantic hit gives it a URL and title. Distinct snippets are kept as variants: the first becomes
 * the snippet, and the rest go under "passages" within a byte budget.
 */
#include "connectors/merge.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "connectors/evidence.hpp"
#include "connectors/fusion.hpp"

namespace orvik::connectors {
namespace {

// collapsed is the white-space-normalised form used for containment tests; snippet is the text as
// it was.
struct SnippetVariant {
    std::string collapsed;
    std::string snippet;
};

// sources is a set, so two hits from one source count as one copy.
struct KeptHit {
    SearchResult hit;
    std::vector<EvidenceItem> evidence;
    std::set<std::string> sources;
    // Present only for hits with an identity.
    std::optional<std::vector<SnippetVariant>> variants;
};

bool is_semantic(std::string_view source) { return source.starts_with("qdrant:"); }

// The copy count a source already reported, 1 when it gave none usable.
std::int64_t existing_copy_count(const nlohmann::json& metadata) {
    if (!metadata.is_object()) return 1;
    auto found = metadata.find("copy_count");
    if (found == metadata.end()) return 1;
    // The unsigned test comes first because nlohmann also counts unsigned values as integers;
    // negative or non-integer counts give 1.
    if (found->is_number_unsigned())
        return static_cast<std::int64_t>(std::min<std::uint64_t>(found->get<std::uint64_t>(), kMaxCopyCount));
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return found->get<std::int64_t>();
    return 1;
}

// The first live copy names and links the semantic hit it joins.
void take_live_identity(SearchResult& kept, const SearchResult& copy) {
    // Applies only when a semantic hit gains a non-semantic copy, and only once:
    // "live_identity_from" marks that it has happened.
    if (!is_semantic(kept.source) || is_semantic(copy.source)) return;
    if (kept.metadata.contains("live_identity_from")) return;
    // A copy with no URL clears the kept one; an empty URL leaves it as it was.
    if (!copy.url) {
        kept.url.reset();
    } else if (!copy.url->empty()) {
        kept.url = *copy.url;
    }
    kept.title = copy.title;
    kept.metadata["live_identity_from"] = copy.source;
}

// For variants ["alpha", "gamma", "beta"] and pending "alpha beta", "alpha" and "beta" are removed
// and the pending one takes the first one's place: ["alpha beta", "gamma"]. A pending text
// contained in an existing one is dropped.
void add_variant(std::vector<SnippetVariant>& variants, SnippetVariant pending) {
    for (const auto& variant : variants)
        if (variant.collapsed.find(pending.collapsed) != std::string::npos) return;
    auto contained = [&](const SnippetVariant& variant) {
        return pending.collapsed.find(variant.collapsed) != std::string::npos;
    };
    auto first = std::find_if(variants.begin(), variants.end(), contained);
    if (first != variants.end()) {
        auto position = first - variants.begin();
        std::erase_if(variants, contained);
        variants.insert(variants.begin() + position, std::move(pending));
        return;
    }
    // Only a brand-new variant can be refused by the cap; a replacement never adds to the count.
    if (variants.size() >= kMaxSnippetVariants) return;
    variants.push_back(std::move(pending));
}

SearchResult finish(KeptHit kept) {
    auto& hit = kept.hit;
    // Read before rebuild_hit_metadata, which replaces the metadata.
    std::int64_t copies = existing_copy_count(hit.metadata);
    rebuild_hit_metadata(hit, kept.evidence);
    copies = std::max(copies, static_cast<std::int64_t>(kept.sources.size()));
    hit.metadata["copy_count"] = std::min(copies, kMaxCopyCount);
    if (!kept.variants) return std::move(hit);

    auto& variants = *kept.variants;
    // The snippet was moved out into the variants, so it is restored here from the first one, or
    // left empty.
    hit.snippet = variants.empty() ? std::string() : std::move(variants.front().snippet);
    nlohmann::json passages = nlohmann::json::array();
    // The 2 bytes are the brackets; each passage adds its JSON size plus 1 for a comma, one comma
    // more than written.
    std::size_t bytes = 2;
    for (std::size_t i = 1; i < variants.size() && i < kMaxSnippetVariants; ++i) {
        std::size_t size = compact_json_size(nlohmann::json(variants[i].snippet)) + 1;
        // A passage over the budget is skipped, but later, shorter ones can still fit.
        if (bytes + size > kPassagesBytes) continue;
        bytes += size;
        passages.push_back(std::move(variants[i].snippet));
    }
    if (!passages.empty()) hit.metadata["passages"] = std::move(passages);
    return std::move(hit);
}

}  // namespace

std::vector<SearchResult> merge_duplicate_hits(std::vector<SearchResult> fused) {
    // Attaches evidence first so that build_evidence finds each hit's stored "evidence" array.
    attach_evidence(fused);

    std::vector<KeptHit> kept;
    kept.reserve(fused.size());
    std::unordered_map<std::string, std::size_t> by_identity;
    for (auto& hit : fused) {
        auto identity = result_identity(hit);
        if (!identity) {
            KeptHit entry{std::move(hit), {}, {}, std::nullopt};
            entry.evidence = build_evidence(entry.hit);
            entry.sources.insert(entry.hit.source);
            kept.push_back(std::move(entry));
            continue;
        }

        std::optional<SnippetVariant> pending;
        // A blank snippet gives no variant and stays in the hit; a non-blank one is moved out
        // until finish.
        std::string collapsed = normalize_evidence_key(hit.snippet);
        if (!collapsed.empty())
            pending = SnippetVariant{std::move(collapsed), std::exchange(hit.snippet, {})};

        // The new entry's index is stored before the push, and first says whether this identity is
        // new.
        auto [position, first] = by_identity.try_emplace(std::move(*identity), kept.size());
        if (first) {
            KeptHit entry{std::move(hit), {}, {}, std::vector<SnippetVariant>{}};
            entry.evidence = build_evidence(entry.hit);
            entry.sources.insert(entry.hit.source);
            if (pending) entry.variants->push_back(std::move(*pending));
            kept.push_back(std::move(entry));
            continue;
        }

        auto& target = kept[position->second];
        // Items of a later copy that the gate refuses are dropped.
        for (auto& item : build_evidence(hit)) dedupe_evidence(target.evidence, std::move(item));
        target.sources.insert(hit.source);
        take_live_identity(target.hit, hit);
        if (pending && target.variants) add_variant(*target.variants, std::move(*pending));
    }

    std::vector<SearchResult> merged;
    merged.reserve(kept.size());
    for (auto& entry : kept) merged.push_back(finish(std::move(entry)));
    return merged;
}

FanOutResult search_and_merge(const ConnectorRegistry& registry, std::string_view query,
                              const config::AppConfig& app_config,
                              const std::vector<std::string>& requested_ids, const EventSink& sink,
                              std::chrono::nanoseconds timeout) {
    // The outcomes pass through unchanged; only the results are merged.
    auto found = search_sources(sink, timeout, registry, query, app_config, requested_ids);
    return {merge_duplicate_hits(std::move(found.results)), std::move(found.outcomes)};
}

}  // namespace orvik::connectors
