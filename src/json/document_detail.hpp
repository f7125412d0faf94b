#pragma once

// What the parser keeps about a document beside its value; shared by the
// parser and the reader only.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "json/reader.hpp"

namespace orvik::json {

struct Document::Detail {
    struct Repeat {
        std::string key;
        std::size_t key_end;  // offset of the closing quote of its second occurrence
    };
    // Keyed by the address of an object's entry map, which stays put while the
    // tree is not changed, even when the owning value moves.
    std::unordered_map<const void*, std::vector<Repeat>> repeats;

    bool positions = false;
    // Offset of the last byte of each value, by the value's address (stable once
    // parsing is done).
    std::unordered_map<const nlohmann::json*, std::size_t> ends;
    std::vector<std::size_t> newlines;

    const Repeat* repeat(const nlohmann::json& object, std::string_view key) const {
        if (!object.is_object()) return nullptr;
        auto it = repeats.find(&object.get_ref<const nlohmann::json::object_t&>());
        if (it == repeats.end()) return nullptr;
        for (const auto& r : it->second)
            if (r.key == key) return &r;
        return nullptr;
    }

    // " at line L column C" with the byte at `end` as the last one read.
    std::string where(std::size_t end) const;
    std::string where(const nlohmann::json& value) const {
        if (!positions) return {};
        auto it = ends.find(&value);
        return it == ends.end() ? std::string() : where(it->second);
    }
};

}  // namespace orvik::json
