/*
 * Turns each search hit's metadata into a bounded list of evidence passages and rewrites that
 * metadata around it. attach_evidence walks the hits in order with one item and byte budget for
 * the whole call, passing over hits that cannot fit by way of shortest_candidate_text. Otherwise
 * build_evidence gathers candidates through an EvidenceGate, which drops repeats and keeps the
 * per-hit limits, and rebuild_hit_metadata compacts the rest under its own cap. Every size check
 * counts the bytes dump() would write without serializing. strip_evidence_overlaps separately
 * trims text that items share at their edges.
 */
#include "connectors/evidence.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "connectors/fusion.hpp"
#include "core/text.hpp"

namespace orvik::connectors {

namespace {

// Reads of metadata arrays stop after these many elements. The byte caps below are applied at a
// UTF-8 boundary, so a cut value can be a few bytes shorter.
constexpr std::size_t kEvidenceArrayElements = 64;
constexpr std::size_t kPassageElements = 64;
constexpr std::size_t kMetadataMeasure = 16384;
constexpr std::int64_t kValueBudget = 4096;
constexpr std::size_t kMetadataKeyBytes = 128;
constexpr std::size_t kFullTextBytes = 8192;
constexpr std::size_t kTitleBytes = 1024;
constexpr std::size_t kSourceBytes = 256;
constexpr std::size_t kUrlBytes = 2048;
constexpr std::size_t kSnippetBytes = 8192;
// compact_json_value turns containers at this depth into null and keeps at most these many
// elements, keys and string bytes.
constexpr int kCompactDepth = 4;
constexpr std::size_t kCompactArrayElements = 16;
constexpr std::size_t kCompactObjectKeys = 32;
constexpr std::size_t kCompactTextBytes = 1024;
// Shortest shared edge, in white-space-collapsed bytes, that strip_evidence_overlaps cuts.
constexpr std::size_t kMinimumOverlap = 32;
// Each kept item costs its JSON text plus this much of the call's budget.
constexpr std::size_t kItemOverhead = 3;
// {"document_key":,"chunk_id":,"text":,"source":,"url":} around the values.
constexpr std::size_t kItemFrame = 54;

// rebuild_hit_metadata lets these keys claim the metadata measure first, so they are the last to
// be dropped.
constexpr std::array<std::string_view, 9> kKnownPayloadKeys = {
    "id",
    "type",
    "path",
    "page_id",
    "filename",
    "copy_count",
    "fused_score",
    "original_metadata",
    "live_identity_from",
};

// Compact output with non-ASCII unescaped; ill-formed UTF-8 is replaced instead of making dump()
// throw.
std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Length of the quoted, escaped string as dump() writes it. Ill-formed UTF-8
// is left to the writer itself, whose replacement rules decide the length.
std::size_t json_string_size(std::string_view text) {
    std::size_t size = 2;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        const uint8_t byte = bytes[i];
        if (byte < 0x80) {
            switch (byte) {
                case '"':
                case '\\':
                case '\b':
                case '\f':
                case '\n':
                case '\r':
                case '\t':
                    size += 2;
                    break;
                default:
                    size += byte < 0x20 ? 6 : 1;
            }
            ++i;
            continue;
        }
        const int32_t start = i;
        UChar32 c = 0;
        // U8_NEXT steps over one well-formed sequence, whose bytes are written unchanged. On an
        // ill-formed one it yields a negative code point, and the whole text is measured by
        // dumping it.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return dump(nlohmann::json(std::string(text))).size();
        size += static_cast<std::size_t>(i - start);
    }
    return size;
}

std::size_t optional_string_size(const std::optional<std::string>& text) {
    return text ? json_string_size(*text) : 4;
}

bool contains(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return true;
    if (needle.size() > haystack.size()) return false;
    // Passages of similar length leave few places to look: comparing there
    // directly beats memmem's set-up, and stays linear.
    const std::size_t places = haystack.size() - needle.size() + 1;
    if (places <= 8) {
        for (std::size_t at = 0; at < places; ++at)
            if (std::memcmp(haystack.data() + at, needle.data(), needle.size()) == 0) return true;
        return false;
    }
    // glibc's memmem is linear (two-way matching for long needles).
    return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// nlohmann::json keeps keys sorted, so this differs in order from the ordered to_json below but
// not in byte count.
nlohmann::json item_json(const EvidenceItem& item) {
    nlohmann::json out = nlohmann::json::object();
    out["document_key"] = item.document_key;
    out["chunk_id"] = item.chunk_id;
    out["text"] = item.text;
    out["source"] = item.source;
    out["url"] = item.url ? nlohmann::json(*item.url) : nlohmann::json();
    return out;
}

// Null for a missing or non-string member; otherwise a pointer into `object`, valid while it stays
// unchanged.
const std::string* text_member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// The gate of one list, with each item's key and JSON size kept so a list
// built item by item is not measured again on every addition.
class EvidenceGate {
public:
    // Holds a reference to the caller's list. The list must outlive the gate and change only
    // through add(), or the cached entries stop lining up with the items.
    explicit EvidenceGate(std::vector<EvidenceItem>& items) : items_(items) {
        for (const auto& item : items_)
            entries_.push_back({normalize_evidence_key(item.text), evidence_json_size(item)});
    }

    void add(EvidenceItem item) {
        // Blank text never enters. A new key found inside any kept key, an exact repeat included,
        // is dropped.
        if (core::is_blank(item.text)) return;
        std::string key = normalize_evidence_key(item.text);
        for (const auto& entry : entries_)
            if (contains(entry.key, key)) return;

        // Kept entries whose keys lie inside the new key would be replaced by it, so only the
        // others are counted.
        std::vector<std::size_t> covered;
        std::size_t kept_bytes = 0;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (contains(key, entries_[i].key))
                covered.push_back(i);
            else
                kept_bytes += entries_[i].json_size;
        }
        const std::size_t size = evidence_json_size(item);
        const std::size_t count = entries_.size() - covered.size() + 1;
        // Brackets, the remaining items, the new one and a comma between each pair. Breaking
        // either per-hit limit drops the new item and leaves the covered entries in place.
        const std::size_t list_bytes = 2 + kept_bytes + size + (count - 1);
        if (count > kEvidenceItemsPerHit || list_bytes > kEvidenceBytesPerHit) return;

        // The new item takes the first covered entry's place, or goes last. Erasing from the
        // highest index down keeps lower indices valid. For example, ["a b", "x", "a b c"] given
        // "a b c d" loses indices 2 and 0, becoming ["a b c d", "x"].
        const std::size_t at = covered.empty() ? entries_.size() : covered.front();
        for (auto it = covered.rbegin(); it != covered.rend(); ++it) {
            items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(*it));
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*it));
        }
        items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
        entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), Entry{std::move(key), size});
    }

private:
    struct Entry {
        std::string key;
        std::size_t json_size;
    };
    std::vector<EvidenceItem>& items_;
    std::vector<Entry> entries_;
};

// Without an identity, a hit from source wiki titled Setup gets "source:wiki:Setup".
std::string document_key_of(const SearchResult& hit) {
    if (auto identity = result_identity(hit)) return *identity;
    return "source:" + hit.source + ":" + hit.title;
}

// A text with its white space collapsed as normalize_evidence_key does, and
// for every byte the range of the original text it stands for.
struct CollapsedText {
    std::string text;
    std::vector<std::size_t> begin;
    std::vector<std::size_t> end;
};

// Leading and trailing white space produce nothing, and an inner run becomes one space mapped to
// the whole run. For "a \n b" the text is "a b", and its space maps to original bytes 1 to 4.
CollapsedText collapse_white_space(std::string_view text) {
    CollapsedText out;
    out.text.reserve(text.size());
    out.begin.reserve(text.size());
    out.end.reserve(text.size());
    std::size_t run_start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        const auto [ch, size] = core::decode_char(text, i);
        if (core::is_white_space(ch)) {
            if (run_start == std::string_view::npos) run_start = i;
        } else {
            if (run_start != std::string_view::npos && !out.text.empty()) {
                out.text += ' ';
                out.begin.push_back(run_start);
                out.end.push_back(i);
            }
            run_start = std::string_view::npos;
            for (std::size_t b = 0; b < size; ++b) {
                out.text += text[i + b];
                out.begin.push_back(i + b);
                out.end.push_back(i + b + 1);
            }
        }
        i += size;
    }
    return out;
}

// True at either end and at any byte that is not a UTF-8 continuation byte, so a cut there splits
// no character.
bool is_boundary(std::string_view text, std::size_t at) {
    return at == 0 || at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// The Knuth-Morris-Pratt prefix function: border[i] is the longest proper prefix of pattern[0..i]
// that is also its suffix. For example, "abab" gives 0, 0, 1, 2.
std::vector<std::size_t> prefix_function(std::string_view pattern) {
    std::vector<std::size_t> border(pattern.size(), 0);
    for (std::size_t i = 1; i < pattern.size(); ++i) {
        std::size_t k = border[i - 1];
        while (k > 0 && pattern[i] != pattern[k]) k = border[k - 1];
        if (pattern[i] == pattern[k]) ++k;
        border[i] = k;
    }
    return border;
}

// Length of the longest prefix of `pattern` that `text` ends with, found by
// running the pattern's automaton (`border` is its prefix function) over the
// tail of the text: linear in both. Shorter candidates follow the border
// chain; `accept` picks the first acceptable one (0 when none is).
template <class Accept>
std::size_t longest_prefix_at_end(std::string_view pattern, const std::vector<std::size_t>& border,
                                  std::string_view text, Accept accept) {
    if (pattern.empty() || text.empty()) return 0;
    const std::size_t window = std::min(pattern.size(), text.size());
    std::size_t state = 0;
    for (std::size_t i = text.size() - window; i < text.size(); ++i) {
        // A full match would index past the pattern, so the state first falls back to its border.
        if (state == pattern.size()) state = border[state - 1];
        while (state > 0 && text[i] != pattern[state]) state = border[state - 1];
        if (text[i] == pattern[state]) ++state;
    }
    while (state > 0 && !accept(state)) state = border[state - 1];
    return state;
}

// Bytes of the shortest text any item built for the hit could have, so a
// hit whose every item would overrun what is left of the call's budget can
// be passed over without building its evidence. None when no item can arise.
std::optional<std::size_t> shortest_candidate_text(const SearchResult& hit) {
    // Counts texts build_evidence might not use: stored elements lacking other members, blank
    // texts, and the snippet beside full_text. Extra texts can only lower the bound, so a hit is
    // never passed over while one of its items could fit.
    std::optional<std::size_t> shortest;
    auto consider = [&](std::string_view text) {
        const std::size_t size = truncate_at_char_boundary(text, kEvidenceTextBytes).size();
        if (!shortest || size < *shortest) shortest = size;
    };
    const auto& metadata = hit.metadata;
    if (!metadata.is_object()) {
        consider(hit.snippet);
        return shortest;
    }
    const auto stored = metadata.find("evidence");
    if (stored != metadata.end() && stored->is_array()) {
        const std::size_t limit = std::min(stored->size(), kEvidenceArrayElements);
        for (std::size_t i = 0; i < limit; ++i)
            if (const auto& element = (*stored)[i]; element.is_object())
                if (const auto* text = text_member(element, "text")) consider(*text);
        return shortest;
    }
    consider(hit.snippet);
    if (const auto* full_text = text_member(metadata, "full_text")) consider(*full_text);
    const auto passages = metadata.find("passages");
    if (passages != metadata.end() && passages->is_array()) {
        const std::size_t limit = std::min(passages->size(), kPassageElements);
        for (std::size_t i = 0; i < limit; ++i)
            if ((*passages)[i].is_string()) consider((*passages)[i].get_ref<const std::string&>());
    }
    return shortest;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const EvidenceItem& item) {
    out = nlohmann::ordered_json::object();
    out["document_key"] = item.document_key;
    out["chunk_id"] = item.chunk_id;
    out["text"] = item.text;
    out["source"] = item.source;
    out["url"] = item.url ? nlohmann::ordered_json(*item.url) : nlohmann::ordered_json(nullptr);
}

std::size_t evidence_json_size(const EvidenceItem& item) {
    // An item with every field empty and no url gives 54 + 4 × 2 + 4 = 66.
    return kItemFrame + json_string_size(item.document_key) + json_string_size(item.chunk_id) +
           json_string_size(item.text) + json_string_size(item.source) + optional_string_size(item.url);
}

std::size_t evidence_list_json_size(const std::vector<EvidenceItem>& items) {
    // Two items of 70 and 80 bytes give 2 + 150 + 1 = 153.
    std::size_t size = 2;
    for (const auto& item : items) size += evidence_json_size(item);
    if (!items.empty()) size += items.size() - 1;
    return size;
}

// Mirrors dump()'s compact form: keys with their colons, elements and commas between. Numbers and
// any other kind are measured by dumping them.
std::size_t compact_json_size(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return 4;
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? 4 : 5;
        case nlohmann::json::value_t::string:
            return json_string_size(value.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: {
            std::size_t size = 2;
            for (const auto& element : value) size += compact_json_size(element);
            if (!value.empty()) size += value.size() - 1;
            return size;
        }
        case nlohmann::json::value_t::object: {
            std::size_t size = 2;
            for (const auto& [key, element] : value.items())
                size += json_string_size(key) + 1 + compact_json_size(element);
            if (!value.empty()) size += value.size() - 1;
            return size;
        }
        default:
            return dump(value).size();
    }
}

EvidenceItem new_evidence(std::string_view text, std::string_view chunk_id, std::string_view source,
                          std::optional<std::string_view> url, std::string_view document_key) {
    EvidenceItem item;
    item.document_key = truncate_at_char_boundary(document_key, kEvidenceDocumentKeyBytes);
    item.chunk_id = truncate_at_char_boundary(chunk_id, kEvidenceChunkIdBytes);
    item.text = truncate_at_char_boundary(text, kEvidenceTextBytes);
    item.source = truncate_at_char_boundary(source, kEvidenceSourceBytes);
    if (url) item.url = std::string(truncate_at_char_boundary(*url, kEvidenceUrlBytes));
    return item;
}

// Returns a view into the input, so callers copy it. For "ab€" (five bytes) and limit 4, bytes 4
// and 3 continue the euro sign, so the cut lands at 2, giving "ab".
std::string_view truncate_at_char_boundary(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t cut = limit;
    while (cut > 0 && !is_boundary(text, cut)) --cut;
    return text.substr(0, cut);
}

// Trims both ends and joins the words with one space, each word's bytes unchanged; "  a\t\tb "
// becomes "a b". The loop ends once only white space is left.
std::string normalize_evidence_key(std::string_view text) {
    std::string key;
    key.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size()) {
            const auto next = core::decode_char(text, i);
            if (!core::is_white_space(next.ch)) break;
            i += next.size;
        }
        const std::size_t start = i;
        while (i < text.size()) {
            const auto next = core::decode_char(text, i);
            if (core::is_white_space(next.ch)) break;
            i += next.size;
        }
        if (i == start) break;
        if (!key.empty()) key += ' ';
        key.append(text, start, i - start);
    }
    return key;
}

// A fresh gate recomputes the list's keys and sizes on every call; build_evidence keeps one gate
// for all its additions.
void dedupe_evidence(std::vector<EvidenceItem>& list, EvidenceItem item) {
    EvidenceGate(list).add(std::move(item));
}

// A stored "evidence" array in object metadata is used alone, even when it yields nothing. Its
// elements need string chunk_id, document_key, text and source; url is optional. Otherwise one
// item comes from non-blank full_text or else the snippet, then one per string passage. Each
// candidate passes the gate, so an exact repeat keeps its first copy and earlier items claim the
// per-hit limits first.
std::vector<EvidenceItem> build_evidence(const SearchResult& hit) {
    std::vector<EvidenceItem> items;
    EvidenceGate gate(items);
    const auto& metadata = hit.metadata;
    const bool has_metadata = metadata.is_object();
    const std::optional<std::string_view> hit_url =
        hit.url ? std::optional<std::string_view>(*hit.url) : std::nullopt;

    if (has_metadata) {
        const auto stored = metadata.find("evidence");
        if (stored != metadata.end() && stored->is_array()) {
            const std::size_t limit = std::min(stored->size(), kEvidenceArrayElements);
            for (std::size_t i = 0; i < limit; ++i) {
                const auto& element = (*stored)[i];
                if (!element.is_object()) continue;
                const auto* chunk_id = text_member(element, "chunk_id");
                const auto* document_key = text_member(element, "document_key");
                const auto* text = text_member(element, "text");
                const auto* source = text_member(element, "source");
                if (!chunk_id || !document_key || !text || !source) continue;
                const auto* url = text_member(element, "url");
                gate.add(new_evidence(*text, *chunk_id, *source,
                                      url ? std::optional<std::string_view>(*url) : std::nullopt,
                                      *document_key));
            }
            return items;
        }
    }

    const std::string document_key = document_key_of(hit);
    std::string_view text = hit.snippet;
    std::string_view chunk_id = "legacy";
    if (has_metadata) {
        if (const auto* full_text = text_member(metadata, "full_text");
            full_text && !core::is_blank(*full_text))
            text = *full_text;
        if (const auto* qdrant_id = text_member(metadata, "qdrant_id")) chunk_id = *qdrant_id;
    }
    gate.add(new_evidence(text, chunk_id, hit.source, hit_url, document_key));

    if (has_metadata) {
        const auto passages = metadata.find("passages");
        if (passages != metadata.end() && passages->is_array()) {
            const std::size_t limit = std::min(passages->size(), kPassageElements);
            for (std::size_t i = 0; i < limit; ++i) {
                const auto& passage = (*passages)[i];
                if (!passage.is_string()) continue;
                // The index counts non-string elements too, so ids can skip numbers.
                gate.add(new_evidence(passage.get_ref<const std::string&>(),
                                      "legacy-passage-" + std::to_string(i), hit.source, hit_url,
                                      document_key));
            }
        }
    }
    return items;
}

// Hits claim the call's budgets in order. An item that does not fit is skipped without ending the
// loop, so a later, smaller one can still be kept. Every hit gets its metadata rebuilt and its
// fields cut, kept evidence or not.
void attach_evidence(std::vector<SearchResult>& hits) {
    std::size_t kept_items = 0;
    std::size_t kept_bytes = 0;
    for (auto& hit : hits) {
        std::vector<EvidenceItem> kept;
        // Building is skipped only where no item could be kept anyway: the
        // item budget is spent, or even the shortest text would overrun the
        // bytes left (an item's JSON is its text plus at least the frame and
        // five empty strings).
        const auto shortest = shortest_candidate_text(hit);
        // With nothing kept yet and a 20-byte shortest text, the hit is built only if 54 + 10 + 20
        // + 3 = 87 fits the call's byte budget.
        const bool could_keep =
            kept_items < kEvidenceItemsPerCall && shortest &&
            kept_bytes + kItemFrame + 10 + *shortest + kItemOverhead <= kEvidenceBytesPerCall;
        if (could_keep) {
            for (auto& item : build_evidence(hit)) {
                const std::size_t size = evidence_json_size(item);
                if (kept_items < kEvidenceItemsPerCall &&
                    kept_bytes + size + kItemOverhead <= kEvidenceBytesPerCall) {
                    kept_items += 1;
                    kept_bytes += size + kItemOverhead;
                    kept.push_back(std::move(item));
                }
            }
        }
        rebuild_hit_metadata(hit, kept);
        hit.title = std::string(truncate_at_char_boundary(hit.title, kTitleBytes));
        hit.source = std::string(truncate_at_char_boundary(hit.source, kSourceBytes));
        if (hit.url) hit.url = std::string(truncate_at_char_boundary(*hit.url, kUrlBytes));
        hit.snippet = std::string(truncate_at_char_boundary(hit.snippet, kSnippetBytes));
    }
}

// Non-object metadata leaves only the evidence array. The rebuilt object keeps keys sorted, so the
// partition changes which entries get space under kMetadataMeasure first, not the written order.
void rebuild_hit_metadata(SearchResult& hit, const std::vector<EvidenceItem>& evidence) {
    nlohmann::json old = std::move(hit.metadata);
    std::vector<std::pair<std::string, nlohmann::json>> entries;
    if (old.is_object()) {
        entries.reserve(old.size());
        // The object's own order is bytewise by key; known keys move ahead.
        for (auto& [key, value] : old.items()) entries.emplace_back(key, std::move(value));
        std::ranges::stable_partition(entries,
                                      [](const auto& entry) { return is_known_payload_key(entry.first); });
    }

    nlohmann::json rebuilt = nlohmann::json::object();
    std::size_t measure = 2;
    for (auto& [key, value] : entries) {
        // Old evidence and passages are never carried over. full_text survives only beside kept
        // evidence, cut to kFullTextBytes; a non-string full_text becomes empty.
        if (key == "evidence" || key == "passages") continue;
        nlohmann::json kept;
        if (key == "full_text") {
            if (evidence.empty()) continue;
            const std::string_view text =
                value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : "";
            kept = std::string(truncate_at_char_boundary(text, kFullTextBytes));
        } else {
            // A fresh budget per value keeps one large value from starving the rest.
            std::int64_t budget = kValueBudget;
            kept = compact_json_value(value, 0, budget);
        }
        const std::string_view cut_key = truncate_at_char_boundary(key, kMetadataKeyBytes);
        // Two more bytes for colon and comma. An entry that would pass the measure is skipped
        // without ending the loop. The evidence added below is not counted.
        const std::size_t next = measure + json_string_size(cut_key) + compact_json_size(kept) + 2;
        if (next > kMetadataMeasure) continue;
        measure = next;
        rebuilt[std::string(cut_key)] = std::move(kept);
    }

    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : evidence) items.push_back(item_json(item));
    rebuilt["evidence"] = std::move(items);
    hit.metadata = std::move(rebuilt);
}

// budget is shared through the recursion: two per bracket pair, one per array element, and key
// plus two per object entry. Any value becomes null once fewer than four bytes remain. Example:
// {"a":[1,2]} from 4096 spends 2, 5, 2, then 1 + 1 twice, leaving 4083.
nlohmann::json compact_json_value(const nlohmann::json& value, int depth, std::int64_t& budget) {
    if (budget < 4) return nullptr;
    const bool nested = value.is_array() || value.is_object();
    if (nested && depth < kCompactDepth) {
        if (value.is_array()) {
            budget -= 2;
            nlohmann::json out = nlohmann::json::array();
            std::size_t taken = 0;
            for (const auto& element : value) {
                if (taken == kCompactArrayElements || budget <= 4) break;
                budget -= 1;
                out.push_back(compact_json_value(element, depth + 1, budget));
                ++taken;
            }
            return out;
        }
        budget -= 2;
        nlohmann::json out = nlohmann::json::object();
        std::size_t taken = 0;
        for (const auto& [key, element] : value.items()) {
            if (taken == kCompactObjectKeys) break;
            ++taken;
            const std::string_view cut_key = truncate_at_char_boundary(key, kMetadataKeyBytes);
            const auto key_size = static_cast<std::int64_t>(json_string_size(cut_key));
            // Six beyond the key covers colon, comma and a four-byte null, so a key is written
            // only when at least null can follow.
            if (budget < key_size + 6) break;
            budget -= key_size + 2;
            out[std::string(cut_key)] = compact_json_value(element, depth + 1, budget);
        }
        return out;
    }

    nlohmann::json scalar;
    if (nested) {
        scalar = nullptr;
    } else if (value.is_string()) {
        scalar =
            std::string(truncate_at_char_boundary(value.get_ref<const std::string&>(), kCompactTextBytes));
    } else {
        scalar = value;
    }
    const auto size = static_cast<std::int64_t>(compact_json_size(scalar));
    // A scalar too large for what is left becomes null and is charged null's four bytes.
    if (budget < size) {
        budget -= 4;
        return nullptr;
    }
    budget -= size;
    return scalar;
}

bool is_known_payload_key(std::string_view key) {
    return std::ranges::find(kKnownPayloadKeys, key) != kKnownPayloadKeys.end();
}

// Returns texts only, in input order, leaving out any reduced to nothing, so indices need not
// match `items`. Each text is checked against every earlier kept text in turn. One whose collapsed
// form lies inside a kept key is dropped; otherwise a shared edge of at least kMinimumOverlap
// bytes on character boundaries is cut, and later comparisons see the cut text.
std::vector<std::string> strip_evidence_overlaps(const std::vector<EvidenceItem>& items) {
    std::vector<std::string> kept;
    std::vector<std::string> kept_keys;
    std::vector<std::vector<std::size_t>> kept_borders;
    for (const auto& item : items) {
        std::string text = item.text;
        // The collapsed form and its borders change only when the text is cut.
        CollapsedText collapsed;
        std::vector<std::size_t> borders;
        bool stale = true;
        for (std::size_t k = 0; k < kept_keys.size(); ++k) {
            if (stale) {
                collapsed = collapse_white_space(text);
                borders = prefix_function(collapsed.text);
                stale = false;
            }
            const std::string_view body = collapsed.text;
            const std::string_view key = kept_keys[k];
            if (contains(key, body)) {
                text.clear();
                break;
            }
            // The text begins with what the kept text ends with.
            const std::size_t head = longest_prefix_at_end(body, borders, key, [&](std::size_t length) {
                return length >= kMinimumOverlap && is_boundary(body, length) &&
                       is_boundary(key, key.size() - length);
            });
            if (head > 0) {
                // collapsed.end maps the last overlapping byte back to the original, so white
                // space inside the overlap goes too.
                text.erase(0, collapsed.end[head - 1]);
                stale = true;
                continue;
            }
            // The text ends with what the kept text begins with.
            const std::size_t tail =
                longest_prefix_at_end(key, kept_borders[k], body, [&](std::size_t length) {
                    return length >= kMinimumOverlap && is_boundary(key, length) &&
                           is_boundary(body, body.size() - length);
                });
            if (tail > 0) {
                // collapsed.begin gives where the overlapping tail starts in the original;
                // everything from there on is erased.
                text.erase(collapsed.begin[body.size() - tail]);
                stale = true;
            }
        }
        // A text emptied by containment, or left as only white space, is neither kept nor compared
        // against later items.
        if (core::is_blank(text)) continue;
        kept_keys.push_back(normalize_evidence_key(text));
        kept_borders.push_back(prefix_function(kept_keys.back()));
        kept.push_back(std::move(text));
    }
    return kept;
}

}  // namespace orvik::connectors
