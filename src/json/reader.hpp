#pragma once

// Strict reading of JSON into records, with the error texts users see.
//
// Every JSON-to-record conversion in Orvik goes through this header. Records are
// read whole or not at all: read into a local and return it only on success.
//
//   struct Point { std::string name; std::uint32_t x = 0; std::optional<std::int64_t> limit; bool on = false;
//   };
//
//   orvik::Result<Point> read_point(orvik::json::Node node) {
//       Point p;
//       orvik::json::Record r("Point", node);             // messages say "struct Point"
//       r.required("name", p.name, orvik::json::read_string);
//       r.required("x", p.x, orvik::json::read_u32);
//       r.option("limit", p.limit, orvik::json::read_i64);  // absent key or null -> nullopt
//       r.defaulted("on", p.on, orvik::json::read_bool);  // absent key keeps the preset value
//       ORVIK_TRY(r.read());
//       return p;
//   }
//
// A Record accepts a JSON object (entries visited in the object's ascending key
// order, unknown keys skipped, a repeated key refused, then the first absent
// required field in declaration order reported) and, unless `keyed_only()` is
// called, a JSON array holding the fields by position. Present null is a wrong
// value for every field that is not an `option`.
//
// Value readers are plain functions `Result<T>(Node)`: read_bool, read_string,
// read_u8/u16/u32/u64/usize, read_i32/i64, read_f32/f64, read_any. Combinators
// build readers for containers: vector_of(r), map_of(r), nullable(r),
// variant_of(table) for enumerations read from their exact texts.
//
// Text goes through `parse` (syntax errors as "expected value at line 1 column 1"),
// which also remembers keys an object held twice, so that records read from the
// document refuse them ("duplicate field `x`"); `read_text(text, reader)` does both.
// With Positions::report, errors of records read from the document also end in
// " at line L column C" (where the offending value ends), as for request bodies.
// A Node built straight from an nlohmann::json carries no such knowledge (a parsed
// nlohmann::json has already dropped repeated keys). Values that arrive as JSON
// values rather than text (command arguments, store entries) are read that way:
// take the value out of the document (`Document::take`) or build it in code.
//
// Writers build nlohmann::ordered_json with the keys in the record's field order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace orvik::json {

class Document;

enum class Positions { omit, report };

// A JSON value being read, plus what the parser saw of it.
class Node {
public:
    Node(const nlohmann::json& value);  // NOLINT(google-explicit-constructor): any value reads as a Node
    Node(const nlohmann::json& value, const Document* document) : value_(&value), document_(document) {}

    const nlohmann::json& value() const { return *value_; }

    bool is_null() const;
    bool is_object() const;
    bool is_array() const;
    std::size_t size() const;                              // elements of an array or entries of an object
    Node element(std::size_t index) const;                 // array element; index < size()
    std::optional<Node> find(std::string_view key) const;  // object entry

    // Visits the entries of an object in its ascending key order; stops at the first error.
    Status for_each_entry(const std::function<Status(const std::string& key, Node value)>& visit) const;

    // True when the parsed text held this key more than once in this object.
    bool repeated(std::string_view key) const;

    // " at line L column C" where this value ends in the parsed text, when the
    // document reports positions; otherwise empty.
    std::string where() const;
    // The same for the second occurrence of a repeated key.
    std::string where_repeated(std::string_view key) const;

private:
    const nlohmann::json* value_;
    const Document* document_ = nullptr;
};

// Descriptions and messages in the wording users see.
std::string describe(
    Node value);  // null, boolean `true`, integer `5`, floating point `5.0`, string "x", sequence, map
std::string invalid_type(Node value, std::string_view expected);
std::string invalid_value(Node value, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view text, std::span<const std::string_view> expected);
std::string format_float(double value);  // shortest form that reads back, always with a point or exponent

// Value readers. Integers and floats are told apart: 5.0 is no integer.
Result<bool> read_bool(Node value);           // "a boolean"
Result<std::string> read_string(Node value);  // "a string"
Result<std::uint8_t> read_u8(Node value);
Result<std::uint16_t> read_u16(Node value);
Result<std::uint32_t> read_u32(Node value);
Result<std::uint64_t> read_u64(Node value);
Result<std::size_t> read_usize(Node value);  // same type as u64 here, named "usize" in messages
Result<std::int32_t> read_i32(Node value);
Result<std::int64_t> read_i64(Node value);
Result<float> read_f32(Node value);           // any number
Result<double> read_f64(Node value);          // any number
Result<nlohmann::json> read_any(Node value);  // a copy of whatever is there

// Index of `value`'s text in `names`, or the unknown-variant message.
// Non-strings fail with "invalid type: …, expected string or map".
Result<std::size_t> read_variant_index(Node value, std::span<const std::string_view> names);

template <class E>
struct Variant {
    std::string_view text;
    E value;
};

// Reader of an enumeration from its exact texts (the table is copied; its texts
// must outlive the reader, as literals do):
//   constexpr std::array<json::Variant<Mode>, 2> kModes{{{"ask", Mode::Ask}, {"summary", Mode::Summary}}};
//   r.required("mode", req.mode, json::variant_of(kModes));
// `variant_text(kModes, m)` gives the text back for writers.
template <class E, std::size_t N>
auto variant_of(const std::array<Variant<E>, N>& table) {
    return [table](Node value) -> Result<E> {
        std::array<std::string_view, N> names;
        for (std::size_t i = 0; i < N; ++i) names[i] = table[i].text;
        auto index = read_variant_index(value, names);
        if (!index) return fail(std::move(index).error());
        return table[*index].value;
    };
}

template <class E, std::size_t N>
std::string_view variant_text(const std::array<Variant<E>, N>& table, E value) {
    for (const auto& v : table)
        if (v.value == value) return v.text;
    return {};
}

template <class R>
using read_type_t = typename std::invoke_result_t<R, Node>::value_type;

// null -> nullopt, anything else through `reader`.
template <class R>
auto nullable(R reader) {
    return [reader](Node value) -> Result<std::optional<read_type_t<R>>> {
        if (value.is_null()) return std::optional<read_type_t<R>>{};
        auto inner = reader(value);
        if (!inner) return fail(std::move(inner).error());
        return std::optional<read_type_t<R>>{std::move(*inner)};
    };
}

// A JSON array, each element through `reader` ("a sequence").
template <class R>
auto vector_of(R reader) {
    return [reader](Node value) -> Result<std::vector<read_type_t<R>>> {
        if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
        std::vector<read_type_t<R>> out;
        out.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto item = reader(value.element(i));
            if (!item) return fail(std::move(item).error());
            out.push_back(std::move(*item));
        }
        return out;
    };
}

// A JSON object with free keys, each value through `reader` ("a map"). A repeated
// key keeps its last value, as a map does.
template <class R>
auto map_of(R reader) {
    return [reader](Node value) -> Result<std::map<std::string, read_type_t<R>>> {
        if (!value.is_object()) return fail(invalid_type(value, "a map"));
        std::map<std::string, read_type_t<R>> out;
        auto status = value.for_each_entry([&](const std::string& key, Node item) -> Status {
            auto v = reader(item);
            if (!v) return fail(std::move(v).error());
            out.insert_or_assign(key, std::move(*v));
            return {};
        });
        if (!status) return fail(std::move(status).error());
        return out;
    };
}

// One record being read; see the example at the top.
class Record {
public:
    Record(std::string_view name, Node value) : name_(name), value_(value) {}

    // The key must be present (in the array form: the position must exist).
    template <class T, class R>
    Record& required(std::string_view key, T& target, R reader) {
        return add(key, Presence::required, bind(target, std::move(reader)));
    }
    // An absent key (or a missing position) leaves `target` at the value it holds.
    template <class T, class R>
    Record& defaulted(std::string_view key, T& target, R reader) {
        return add(key, Presence::defaulted, bind(target, std::move(reader)));
    }
    // Absent key or null gives nullopt; in the array form the position must exist.
    template <class T, class R>
    Record& option(std::string_view key, std::optional<T>& target, R reader) {
        target.reset();
        return add(key, Presence::absent_is_none, bind(target, nullable(std::move(reader))));
    }
    // Refuse the positional (array) form.
    Record& keyed_only() {
        positional_ = false;
        return *this;
    }

    // Reads every field; the first failure ends the read with its message.
    Status read();

private:
    enum class Presence { required, defaulted, absent_is_none };
    struct Field {
        std::string_view key;
        Presence presence;
        std::function<Status(Node)> read;
    };

    template <class T, class R>
    static std::function<Status(Node)> bind(T& target, R reader) {
        return [&target, reader = std::move(reader)](Node value) -> Status {
            auto v = reader(value);
            if (!v) return fail(std::move(v).error());
            target = std::move(*v);
            return {};
        };
    }
    Record& add(std::string_view key, Presence presence, std::function<Status(Node)> read) {
        fields_.push_back(Field{key, presence, std::move(read)});
        return *this;
    }
    Status read_keyed();
    Status read_positional();

    std::string_view name_;
    Node value_;
    bool positional_ = true;
    std::vector<Field> fields_;
};

// Parsed JSON text. Keeps the keys each object held twice; move-only, since
// that knowledge refers to the objects inside `value()`.
class Document {
public:
    Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    const nlohmann::json& value() const { return *value_; }
    Node root() const { return Node(*value_, this); }
    nlohmann::json take();  // the value alone, leaving the document empty

    // What the parser saw (internal to the reader).
    struct Detail;
    const Detail& detail() const { return *detail_; }

private:
    friend Result<Document> parse(std::string_view text, Positions positions);
    std::unique_ptr<nlohmann::json> value_;
    std::unique_ptr<Detail> detail_;
};

// Strict JSON text (RFC 8259; nesting up to 128 levels). Integers beyond 64 bits
// read as floating point. Errors read "EOF while parsing a value at line 1 column 0".
Result<Document> parse(std::string_view text, Positions positions = Positions::omit);

// Parses `text` and reads its root with `reader`.
template <class R>
auto read_text(std::string_view text, R reader, Positions positions = Positions::omit)
    -> std::invoke_result_t<R, Node> {
    auto document = parse(text, positions);
    if (!document) return fail(std::move(document).error());
    return reader(document->root());
}

}  // namespace orvik::json
