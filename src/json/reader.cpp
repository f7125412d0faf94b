/*
 * Reads nlohmann::json values into C++ values and records, and builds the messages users see. A
 * Node pairs a value with the Document it was parsed into, if any, and asks that Document's Detail
 * about repeated keys and value ends. The value readers check JSON type and range and fail through
 * invalid_type or invalid_value, worded by describe. Record holds one reader per field and walks
 * an object's entries or an array's positions, stopping at the first failure.
 */
#include "json/reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "json/document_detail.hpp"

namespace orvik::json {

// Without a Document, repeated, where and where_repeated give nothing, for this Node and every
// Node reached from it.
Node::Node(const nlohmann::json& value) : value_(&value) {}

bool Node::is_null() const { return value_->is_null(); }
bool Node::is_object() const { return value_->is_object(); }
bool Node::is_array() const { return value_->is_array(); }

std::size_t Node::size() const {
    if (value_->is_array() || value_->is_object()) return value_->size();
    return 0;
}

// Children carry the parent's Document, so their positions and repeats stay known.
Node Node::element(std::size_t index) const { return Node((*value_)[index], document_); }

std::optional<Node> Node::find(std::string_view key) const {
    if (!value_->is_object()) return std::nullopt;
    auto it = value_->find(key);
    if (it == value_->end()) return std::nullopt;
    return Node(*it, document_);
}

// Entries come in ascending key order, so a Record reports field errors in key order, not
// declaration order. A non-object is visited as empty and succeeds.
Status Node::for_each_entry(const std::function<Status(const std::string& key, Node value)>& visit) const {
    if (!value_->is_object()) return {};
    for (const auto& [key, item] : value_->items()) {
        auto status = visit(key, Node(item, document_));
        if (!status) return status;
    }
    return {};
}

// Detail looks the key up under this object's entry map address, which only the object the parser
// built carries.
bool Node::repeated(std::string_view key) const {
    return document_ != nullptr && document_->detail().repeat(*value_, key) != nullptr;
}

std::string Node::where() const {
    return document_ == nullptr ? std::string() : document_->detail().where(*value_);
}

std::string Node::where_repeated(std::string_view key) const {
    if (document_ == nullptr || !document_->detail().positions) return {};
    const auto* r = document_->detail().repeat(*value_, key);
    return r == nullptr ? std::string() : document_->detail().where(r->key_end);
}

namespace {

// Double-quoted with backslash escapes for quotes, backslashes and control
// characters; other text stays as it is.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The sign comes from signbit, so -0.0 prints as "-0.0"; the digits come from the magnitude.
    std::string out = std::signbit(value) ? "-" : "";
    if (value == 0) return out + "0.0";
    // Shortest round-trip digits, then laid out: plain decimals for magnitudes
    // from 1e-5 up to 1e16, exponent form beyond.
    std::array<char, 64> buf{};
    // Without a precision, to_chars gives the shortest digits that read back: 1234.5 gives
    // 1.2345e+03, so digits is 12345 and exp10 is 3.
    auto res =
        std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(value), std::chars_format::scientific);
    std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp10 = 0;
    // from_chars takes a leading minus but not a plus, so a + after the e is skipped.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // 10^(kk-1) <= value < 10^kk
    const int k = kk - length;
    // kk counts integer digits and k the zeros past the significant digits. 100.0 has digits 1, kk
    // 3 and k 2, giving 100.0. 1234.5 has kk 4 within 5 digits, giving 1234.5. 0.00012 has kk -3,
    // giving 0.00012. 1e-6 (kk -5) and 1e16 (kk 17) take exponent form.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += fmt::format("e{}", kk - 1);
    } else {
        out += digits.substr(0, 1);
        out += '.';
        out += digits.substr(1);
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

// A discarded value reads as null, as does any type the switch does not list.
std::string describe(Node node) {
    const auto& v = node.value();
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            return "null";
        case nlohmann::json::value_t::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case nlohmann::json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", format_float(v.get<double>()));
        case nlohmann::json::value_t::string:
            return "string " + quoted(v.get_ref<const std::string&>());
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        case nlohmann::json::value_t::binary:
            return "byte array";
    }
    return "null";
}

std::string invalid_type(Node value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}{}", describe(value), expected, value.where());
}

std::string invalid_value(Node value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}{}", describe(value), expected, value.where());
}

// These take no Node, so callers append a position themselves, as Record does.
std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_variant(std::string_view text, std::span<const std::string_view> expected) {
    std::string list;
    if (expected.empty()) {
        list = "there are no variants";
    } else if (expected.size() == 1) {
        list = fmt::format("expected `{}`", expected[0]);
    } else if (expected.size() == 2) {
        list = fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
    } else {
        list = "expected one of ";
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (i > 0) list += ", ";
            list += fmt::format("`{}`", expected[i]);
        }
    }
    return fmt::format("unknown variant `{}`, {}", text, list);
}

Result<bool> read_bool(Node value) {
    if (!value.value().is_boolean()) return fail(invalid_type(value, "a boolean"));
    return value.value().get<bool>();
}

Result<std::string> read_string(Node value) {
    if (!value.value().is_string()) return fail(invalid_type(value, "a string"));
    return value.value().get<std::string>();
}

namespace {

template <class T>
Result<T> read_integer(Node value, std::string_view name) {
    const auto& v = value.value();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return fail(invalid_value(value, name));
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
                return fail(invalid_value(value, name));
        } else {
            if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
                return fail(invalid_value(value, name));
        }
        return static_cast<T>(i);
    }
    return fail(invalid_type(value, name));
}

}  // namespace

Result<std::uint8_t> read_u8(Node value) { return read_integer<std::uint8_t>(value, "u8"); }
Result<std::uint16_t> read_u16(Node value) { return read_integer<std::uint16_t>(value, "u16"); }
Result<std::uint32_t> read_u32(Node value) { return read_integer<std::uint32_t>(value, "u32"); }
Result<std::uint64_t> read_u64(Node value) { return read_integer<std::uint64_t>(value, "u64"); }
Result<std::size_t> read_usize(Node value) { return read_integer<std::size_t>(value, "usize"); }
Result<std::int32_t> read_i32(Node value) { return read_integer<std::int32_t>(value, "i32"); }
Result<std::int64_t> read_i64(Node value) { return read_integer<std::int64_t>(value, "i64"); }

Result<double> read_f64(Node value) {
    if (!value.value().is_number()) return fail(invalid_type(value, "f64"));
    return value.value().get<double>();
}

Result<float> read_f32(Node value) {
    if (!value.value().is_number()) return fail(invalid_type(value, "f32"));
    return static_cast<float>(value.value().get<double>());
}

Result<nlohmann::json> read_any(Node value) { return value.value(); }

// A single-key object names the variant by its key, and its value must be null. With a table
// starting at ask, "ask" and {"ask": null} give 0. {"ask": 1} fails as expected unit at the 1. {}
// and two-key objects fail as not a single-key map.
Result<std::size_t> read_variant_index(Node value, std::span<const std::string_view> names) {
    const auto& v = value.value();
    const std::string* text = nullptr;
    const nlohmann::json* payload = nullptr;
    if (v.is_string()) {
        text = &v.get_ref<const std::string&>();
    } else if (v.is_object()) {
        // {"name": null} is the long form of a plain variant.
        if (v.size() != 1) return fail(invalid_value(value, "map with a single key"));
        auto it = v.begin();
        text = &it.key();
        payload = &it.value();
    } else {
        return fail(invalid_type(value, "string or map"));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] != *text) continue;
        if (payload != nullptr && !payload->is_null()) return fail(invalid_type(*value.find(*text), "unit"));
        return i;
    }
    return fail(unknown_variant(*text, names) + value.where());
}

// An array is accepted only until keyed_only is called; any other type fails as "struct Name".
Status Record::read() {
    if (value_.is_object()) return read_keyed();
    if (value_.is_array() && positional_) return read_positional();
    return fail(invalid_type(value_, fmt::format("struct {}", name_)));
}

// Each entry goes to the first field declared with its key; entries matching no field are skipped.
// A key the text held twice is refused although the map kept only its last value. Absent required
// fields are checked only after every entry passes, the first in declaration order being reported.
Status Record::read_keyed() {
    std::vector<bool> seen(fields_.size(), false);
    auto status = value_.for_each_entry([&](const std::string& key, Node item) -> Status {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].key != key) continue;
            if (seen[i] || value_.repeated(key))
                return fail(duplicate_field(key) + value_.where_repeated(key));
            seen[i] = true;
            return fields_[i].read(item);
        }
        return {};  // names no field
    });
    if (!status) return status;
    for (std::size_t i = 0; i < fields_.size(); ++i)
        if (!seen[i] && fields_[i].presence == Presence::required)
            return fail(missing_field(fields_[i].key) + value_.where());
    return {};
}

// A missing position is allowed only for defaulted fields; otherwise the index is reported as the
// length. A 2-element array for three fields, the third required, gives "invalid length 2,
// expected struct Point with 3 elements". Extra elements are checked last, so a bad field value is
// reported first.
Status Record::read_positional() {
    const std::size_t length = value_.size();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (i < length) {
            auto status = fields_[i].read(value_.element(i));
            if (!status) return status;
        } else if (fields_[i].presence != Presence::defaulted) {
            return fail(invalid_length(i, fmt::format("struct {} with {} elements", name_, fields_.size())) +
                        value_.where());
        }
    }
    if (length > fields_.size())
        return fail(invalid_length(length, "fewer elements in array") + value_.where());
    return {};
}

}  // namespace orvik::json
