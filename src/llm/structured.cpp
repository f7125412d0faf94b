/*
 * Supports schema-shaped replies for both protocols. It builds request bodies that ask an
 * OpenAI-compatible server for a json_schema response or force an Anthropic "respond" tool, and
 * extracts the JSON answer from each reply form. A recursive validator checks replies over a small
 * schema subset. validate_helper_reply dispatches on the schema's type, and the check helpers call
 * back into it for properties and items, each ending with an enum check. Two small predicates
 * decide whether a reasoning-effort hint is sent and whether a failure warrants a retry without
 * it.
 */
#include "llm/structured.hpp"

#include <nlohmann/json.hpp>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "llm/protocol_json.hpp"
#include "llm/reply_text.hpp"

namespace orvik::llm {
namespace {

using nlohmann::json;

Status mismatch() { return fail(std::string(kSchemaMismatch)); }

// Equality by kind: an integer never equals a float, unlike json's operator==.
bool same_value(const json& a, const json& b) {
    if (a.is_number_integer() && b.is_number_integer()) {
        // A signed and an unsigned integer are equal only when the signed one is non-negative and
        // the values match. For example, 5 matches 5u, while -1 never equals any unsigned value.
        if (a.is_number_unsigned() != b.is_number_unsigned()) {
            const auto& u = a.is_number_unsigned() ? a : b;
            const auto& s = a.is_number_unsigned() ? b : a;
            return s.get<std::int64_t>() >= 0 && u.get<std::uint64_t>() == s.get<std::uint64_t>();
        }
        return a == b;
    }
    // Two floats compare by value; a float against an integer falls through to the type check
    // below and never matches, so 1.0 differs from 1.
    if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // The sizes are equal, so finding every key of a in b with a matching value proves the
        // objects match.
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same_value(*it, *other)) return false;
        }
        return true;
    }
    return a == b;
}

Status check_enum(const json& value, const json& schema) {
    auto options = schema.find("enum");
    // Without an enum array any value of the right type is accepted.
    if (options == schema.end() || !options->is_array()) return {};
    for (const auto& option : *options)
        if (same_value(option, value)) return {};
    return mismatch();
}

// A bound takes effect only as a non-negative JSON integer.
std::optional<std::uint64_t> bound(const json& schema, const char* key) {
    auto it = schema.find(key);
    if (it == schema.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

Status check_object(const json& value, const json& schema) {
    if (!value.is_object()) return mismatch();
    auto properties = schema.find("properties");
    // An object schema must list its properties; one without them never matches.
    if (properties == schema.end() || !properties->is_object()) return mismatch();
    auto required = schema.find("required");
    if (required != schema.end() && required->is_array()) {
        for (const auto& key : *required)
            if (!key.is_string() || !value.contains(key.get_ref<const std::string&>())) return mismatch();
    }
    auto additional = schema.find("additionalProperties");
    // Only an explicit false closes the object. Absence, or a schema sub-object, allows extra
    // members, and those members are then left unchecked.
    bool closed = additional != schema.end() && additional->is_boolean() && !additional->get<bool>();
    for (auto it = value.begin(); it != value.end(); ++it) {
        auto property = properties->find(it.key());
        if (property != properties->end()) {
            // Each known member is validated against its sub-schema, and the first failure
            // propagates.
            ORVIK_TRY(validate_helper_reply(*it, *property));
        } else if (closed) {
            return mismatch();
        }
    }
    return check_enum(value, schema);
}

Status check_string(const json& value, const json& schema) {
    if (!value.is_string()) return mismatch();
    const auto& text = value.get_ref<const std::string&>();
    auto count = count_chars(text);
    if (auto min = bound(schema, "minLength")) {
        if (*min > count) return mismatch();
        // A positive minimum also rejects text made only of white space, so " " fails minLength 1
        // even though it has one character.
        if (*min >= 1 && trim_white_space(text).empty()) return mismatch();
    }
    // Lengths count code points, not bytes: "é" passes maxLength 1 although it is two bytes.
    if (auto max = bound(schema, "maxLength"); max && *max < count) return mismatch();
    return check_enum(value, schema);
}

Status check_array(const json& value, const json& schema) {
    if (!value.is_array()) return mismatch();
    if (auto min = bound(schema, "minItems"); min && value.size() < *min) return mismatch();
    if (auto max = bound(schema, "maxItems"); max && value.size() > *max) return mismatch();
    auto items = schema.find("items");
    // An array schema without items never matches, even for an empty array.
    if (items == schema.end()) return mismatch();
    for (const auto& element : value) ORVIK_TRY(validate_helper_reply(element, *items));
    return check_enum(value, schema);
}

}  // namespace

Status validate_helper_reply(const json& value, const json& schema) {
    // A schema that is not an object, or that lacks a string type, is reported as unsupported
    // rather than as a mismatch.
    if (!schema.is_object()) return fail(std::string(kUnsupportedSchema));
    auto type = schema.find("type");
    if (type == schema.end() || !type->is_string()) return fail(std::string(kUnsupportedSchema));
    const auto& name = type->get_ref<const std::string&>();
    if (name == "object") return check_object(value, schema);
    if (name == "string") return check_string(value, schema);
    if (name == "array") return check_array(value, schema);
    if (name == "boolean") {
        if (!value.is_boolean()) return mismatch();
        return check_enum(value, schema);
    }
    // Any type outside the four handled above, such as "number" or "integer", is unsupported.
    return fail(std::string(kUnsupportedSchema));
}

bool keep_reasoning_hint(bool local_endpoint, std::string_view model) {
    return local_endpoint || model.starts_with("gpt-oss");
}

bool should_retry_without_hint(std::string_view error, bool hint_sent) {
    // Both substrings must appear in the error text, and a retry is considered only when the hint
    // was actually sent.
    return hint_sent && error.find("400") != std::string_view::npos &&
           error.find("reasoning_effort") != std::string_view::npos;
}

json build_openai_structured_body(const LlmRequest& request, const json& schema,
                                  const std::optional<std::string>& hint) {
    auto body = build_openai_body(request, false);
    // The structured default temperature replaces the one build_openai_body wrote; a non-finite
    // value still becomes null.
    body["temperature"] = json_temperature(request.temperature.value_or(kDefaultStructuredOpenAiTemperature));
    body["response_format"] = {
        {"type", "json_schema"},
        {"json_schema", {{"name", "respond"}, {"schema", schema}, {"strict", true}}},
    };
    if (hint) body["reasoning_effort"] = *hint;
    return body;
}

Result<json> parse_structured_content(std::string_view content) {
    // Think blocks and surrounding white space are removed before parsing. Any other text around
    // the JSON, such as a code fence, makes the parse fail.
    auto text = strip_think_blocks(content);
    auto parsed = parse_json_text(text);
    if (!parsed) return fail("structured reply was not JSON: " + parsed.error());
    if (!parsed->is_object()) return fail("structured reply was not a JSON object");
    return parsed;
}

json build_anthropic_structured_body(const LlmRequest& request, const json& schema) {
    auto body = build_anthropic_body(request);
    body["tools"] = json::array({{
        {"name", "respond"},
        {"description", "Return the answer in this structure."},
        {"input_schema", schema},
    }});
    // tool_choice forces a call to respond, so that call's input carries the structured answer.
    body["tool_choice"] = {{"type", "tool"}, {"name", "respond"}};
    return body;
}

Result<json> anthropic_tool_input(const json& reply) {
    constexpr std::string_view kNoCall = "Anthropic reply had no respond tool call";
    if (!reply.is_object()) return fail(std::string(kNoCall));
    auto content = reply.find("content");
    if (content == reply.end() || !content->is_array()) return fail(std::string(kNoCall));
    for (const auto& block : *content) {
        if (!block.is_object()) continue;
        auto type = block.find("type");
        auto name = block.find("name");
        // Blocks of other types or with other tool names are skipped; the first respond call
        // decides the result.
        if (type == block.end() || *type != "tool_use" || name == block.end() || *name != "respond") continue;
        auto input = block.find("input");
        // A respond call whose input is not an object fails at once, without looking for a later
        // call.
        if (input == block.end() || !input->is_object()) return fail(std::string(kNoCall));
        return *input;
    }
    return fail(std::string(kNoCall));
}

}  // namespace orvik::llm
