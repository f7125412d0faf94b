#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/result.hpp"
#include "llm/llm_request.hpp"

namespace orvik::llm {

// One whole reply, think blocks removed; dispatches on the provider.
Result<std::string> complete_chat(const LlmRequest& request);

// A streamed reply: `sink` gets the whole visible text after every fragment;
// the result is the final visible text.
Result<std::string> stream_chat(const LlmRequest& request, const TokenSink& sink);

// complete_chat bounded by the current request: not sent once the request has
// ended, abandoned when it ends first, discarded when it ends meanwhile.
Result<std::string> chat_in_request_context(const LlmRequest& request);

// One JSON object that follows `request.response_schema`: a forced "respond"
// tool call (Anthropic) or a json_schema reply (OpenAI-compatible), bounded by
// the current request and checked with validate_helper_reply.
Result<nlohmann::json> chat_json(const LlmRequest& request);

// One OpenAI-compatible structured attempt, without validation.
Result<nlohmann::json> openai_chat_json(const LlmRequest& request, const nlohmann::json& schema,
                                        const std::optional<std::string>& hint);

// Wraps a sink with the step every token sink starts with: when a request
// was current when this is called, nothing is emitted once it has ended, and
// the first non-empty text records the mark "first_token".
TokenSink request_token_sink(TokenSink emit);

}  // namespace orvik::llm
