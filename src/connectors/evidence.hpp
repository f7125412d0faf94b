#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/search_records.hpp"

// A hit's evidence: the passages an answer may quote, kept in its metadata
// under "evidence". Every size here is counted in bytes of UTF-8, or of the
// compact JSON text a value is written as, and no cut splits a character.
namespace orvik::connectors {

inline constexpr std::size_t kEvidenceDocumentKeyBytes = 1024;
inline constexpr std::size_t kEvidenceChunkIdBytes = 256;
inline constexpr std::size_t kEvidenceTextBytes = 8192;
inline constexpr std::size_t kEvidenceSourceBytes = 256;
inline constexpr std::size_t kEvidenceUrlBytes = 2048;

inline constexpr std::size_t kEvidenceItemsPerHit = 8;
inline constexpr std::size_t kEvidenceBytesPerHit = 32768;
inline constexpr std::size_t kEvidenceItemsPerCall = 64;
inline constexpr std::size_t kEvidenceBytesPerCall = 262144;

struct EvidenceItem {
    std::string document_key;
    std::string chunk_id;
    std::string text;
    std::string source;
    std::optional<std::string> url;

    bool operator==(const EvidenceItem&) const = default;
};

// Keys in the order document_key, chunk_id, text, source, url (null when
// absent).
void to_json(nlohmann::ordered_json& out, const EvidenceItem& item);

// Byte length of the compact JSON text of one item, and of an array of items.
std::size_t evidence_json_size(const EvidenceItem& item);
std::size_t evidence_list_json_size(const std::vector<EvidenceItem>& items);

// Byte length of the compact JSON text of any value, as dump() writes it.
std::size_t compact_json_size(const nlohmann::json& value);

// An item with every field cut to its limit.
EvidenceItem new_evidence(std::string_view text, std::string_view chunk_id, std::string_view source,
                          std::optional<std::string_view> url, std::string_view document_key);

// The longest prefix of at most `limit` bytes that ends on a character
// boundary; a text within the limit comes back whole.
std::string_view truncate_at_char_boundary(std::string_view text, std::size_t limit);

// The text's words (split on Unicode white space) joined by single spaces.
std::string normalize_evidence_key(std::string_view text);

// Adds one item through the gate: no blank text, no passage contained in
// another (a longer one replaces those it contains), at most 8 items and
// 32768 bytes of JSON. Refused items leave the list as it was.
void dedupe_evidence(std::vector<EvidenceItem>& list, EvidenceItem item);

// A hit's evidence: its stored "evidence" array when it has one, else its
// full text or snippet followed by its "passages".
std::vector<EvidenceItem> build_evidence(const SearchResult& hit);

// Rewrites every hit in place: evidence rebuilt and written under one budget
// for the whole list (64 items, 262144 bytes), metadata bounded, display
// fields cut.
void attach_evidence(std::vector<SearchResult>& hits);

// Replaces the hit's metadata by a bounded copy with `evidence` under
// "evidence".
void rebuild_hit_metadata(SearchResult& hit, const std::vector<EvidenceItem>& evidence);

// A bounded copy of a JSON value; `budget` is shared by the whole recursion
// and is decreased by what the copy costs.
nlohmann::json compact_json_value(const nlohmann::json& value, int depth, std::int64_t& budget);

// The payload keys kept ahead of all others when metadata is rebuilt.
bool is_known_payload_key(std::string_view key);

// The item texts with the text that consecutive overlapping chunks share
// removed; remainders that are blank are left out.
std::vector<std::string> strip_evidence_overlaps(const std::vector<EvidenceItem>& items);

}  // namespace orvik::connectors
