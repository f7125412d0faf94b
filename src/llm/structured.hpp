#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "llm/llm_request.hpp"

namespace orvik::llm {

inline constexpr std::string_view kSchemaMismatch = "Structured reply does not match its schema";
inline constexpr std::string_view kUnsupportedSchema = "Unsupported helper schema type";

// Checks a reply against the small JSON-schema subset helper calls use
// ("object", "string", "array", "boolean"); the first failure ends the check.
Status validate_helper_reply(const nlohmann::json& value, const nlohmann::json& schema);

// Whether the reasoning-effort hint is sent: only to a local endpoint or a
// "gpt-oss" model, since other servers reject the unknown field.
bool keep_reasoning_hint(bool local_endpoint, std::string_view model);

// The hint of the request to send, after that decision.
std::optional<std::string> reasoning_hint(const LlmRequest& request);

// True when a failed attempt should be repeated once without the hint.
bool should_retry_without_hint(std::string_view error, bool hint_sent);

// Body of the OpenAI-compatible structured request (json_schema response format).
nlohmann::json build_openai_structured_body(const LlmRequest& request, const nlohmann::json& schema,
                                            const std::optional<std::string>& hint);

// The structured reply inside the message content: think blocks and white
// space removed, then one JSON object. Code fences are not unwrapped.
Result<nlohmann::json> parse_structured_content(std::string_view content);

// Body of the Anthropic structured request: the forced "respond" tool.
nlohmann::json build_anthropic_structured_body(const LlmRequest& request, const nlohmann::json& schema);

// The input object of the first "respond" tool call of an Anthropic reply.
Result<nlohmann::json> anthropic_tool_input(const nlohmann::json& reply);

}  // namespace orvik::llm
