/*
 * Builds OpenAI-style chat-completions request bodies and reads their replies, either whole or as
 * a server-sent event stream. OpenAiStreamReader pushes raw bytes into its SseLineBuffer and
 * handles each complete line as one event. It collects delta text in a StreamedAnswer that reports
 * progress to the sink. finish must follow the last feed, to flush the final unterminated line and
 * return the think-stripped answer.
 */
#include "llm/openai.hpp"

#include <nlohmann/json.hpp>

#include "llm/protocol_json.hpp"
#include "llm/reply_text.hpp"

namespace orvik::llm {

nlohmann::json build_openai_body(const LlmRequest& request, bool stream) {
    auto messages = nlohmann::json::array();
    for (const auto& message : request.messages)
        messages.push_back({{"role", message.role}, {"content", message.content}});
    nlohmann::json body = {
        {"model", request.model},
        {"messages", std::move(messages)},
        {"temperature", json_temperature(request.temperature.value_or(kDefaultTemperature))},
        {"max_tokens", request.max_tokens.value_or(kDefaultMaxTokens)},
        {"stream", stream},
    };
    return body;
}

std::string openai_reply_content(const nlohmann::json& reply) {
    const auto* text = openai_choice_string(reply, "message");
    return text ? *text : std::string();
}

Status OpenAiStreamReader::feed(std::string_view bytes) {
    lines_.push(bytes);
    while (auto line = lines_.next_line()) ORVIK_TRY(handle_line(*line));
    return {};
}

Result<std::string> OpenAiStreamReader::finish() {
    // Flushes any incomplete UTF-8 sequence into the buffer as a replacement character before the
    // remaining lines are read, so rest() includes it.
    lines_.finish();
    while (auto line = lines_.next_line()) ORVIK_TRY(handle_line(*line));
    // A body that ends without a final line feed still has its last event read.
    auto last = lines_.rest();
    // rest() returned a copy, so clearing the buffer here leaves last intact.
    lines_.clear();
    ORVIK_TRY(handle_line(trim_white_space(last)));
    return answer_.final_text();
}

Status OpenAiStreamReader::handle_line(std::string_view line) {
    auto payload = sse_data_payload(line);
    // Lines that are not data lines, and the end marker, are skipped without error.
    if (!payload || *payload == "[DONE]") return {};
    auto event = nlohmann::json::parse(*payload, nullptr, false);
    // An event that is not valid JSON is ignored rather than failing the stream.
    if (event.is_discarded()) return {};
    if (auto message = stream_error_message(event)) return fail("LLM stream error: " + *message);
    if (const auto* fragment = openai_choice_string(event, "delta")) answer_.add(*fragment);
    return {};
}

}  // namespace orvik::llm
