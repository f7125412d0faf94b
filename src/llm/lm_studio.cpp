/*
 * Sends one non-streamed chat completion to a server with an OpenAI-style chat-completions route,
 * without any authorization header, and returns the reply text with think blocks removed.
 * Transport, status and parse failures become error text that names LM Studio.
 */
#include "llm/lm_studio.hpp"

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "http/errors.hpp"
#include "llm/protocol_json.hpp"
#include "llm/reply_text.hpp"

namespace orvik::llm {

Result<std::string> lm_studio_chat(std::string_view base_url, const std::string& model,
                                   const std::vector<ChatMessage>& messages,
                                   std::optional<double> temperature,
                                   std::optional<std::uint32_t> max_tokens) {
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& message : messages)
        listed.push_back({{"content", message.content}, {"role", message.role}});
    // Plain json writes its keys sorted.
    nlohmann::json body = {
        {"max_tokens", max_tokens.value_or(kDefaultMaxTokens)},
        {"messages", std::move(listed)},
        {"model", model},
        {"stream", false},
        {"temperature", json_temperature(temperature.value_or(kDefaultTemperature))},
    };
    http::Request request;
    request.method = "POST";
    request.url = endpoint_url(base_url, "/v1/chat/completions");
    request.headers.push_back({"content-type", "application/json"});
    request.body = body.dump();

    auto outcome = http::llm_http_client().send(request);
    // Unlike the helpers in chat.cpp, a transfer ended by the request gets no special case; the
    // full error chain is always reported.
    if (!outcome) return fail(http::format_error_chain("LM Studio request failed", outcome.error()));
    auto response = ORVIK_TRY(http::ensure_http_success(std::move(*outcome), "LM Studio"));
    auto reply = parse_json_text(response.body);
    if (!reply) return fail("LM Studio JSON parse error: " + reply.error());
    const std::string* content = openai_choice_string(*reply, "message");
    // A reply with no message string in its choice gives empty text rather than a failure.
    return strip_think_blocks(content ? *content : std::string());
}

}  // namespace orvik::llm
