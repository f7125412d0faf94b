#pragma once

// Small JSON helpers shared by the two protocols; internal to llm/.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvik::llm {

// Parses one JSON document; the error is the reader's description.
Result<nlohmann::json> parse_json_text(std::string_view text);

// The temperature as written into a body: a number, or null when not finite.
nlohmann::json json_temperature(double value);

// choices[0].<object_key>.content when every step has the right type.
const std::string* openai_choice_string(const nlohmann::json& document, const char* object_key);

// The message of an error carried inside a stream: an "error" member that is
// an object with a "message" (or a bare string); the compact JSON otherwise.
std::optional<std::string> stream_error_message(const nlohmann::json& event);

}  // namespace orvik::llm
