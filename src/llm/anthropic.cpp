/*
 * Builds Anthropic messages request bodies and reads both whole and streamed replies.
 * build_anthropic_body lifts every system-role message out of the message list into one "system"
 * field, and anthropic_reply_text joins the text blocks of a whole reply. AnthropicStreamReader
 * collects raw chunks in a line buffer and reads each complete line as a server-sent event. It
 * passes text deltas to the streamed answer and stops scanning at message_stop. The final text
 * comes from finish after the last feed, which also reads any unterminated tail.
 */
#include "llm/anthropic.hpp"

#include <nlohmann/json.hpp>

#include "llm/protocol_json.hpp"
#include "llm/reply_text.hpp"

namespace orvik::llm {

Result<std::string> anthropic_key(const LlmRequest& request) {
    if (!request.api_key || request.api_key->empty()) return fail(std::string(kAnthropicKeyRequired));
    return *request.api_key;
}

// Example: messages system "A", user "hi", system "B" give system "A\nB" and a messages array
// holding only the user entry; non-system messages keep their order.
nlohmann::json build_anthropic_body(const LlmRequest& request) {
    std::string system;
    auto messages = nlohmann::json::array();
    for (const auto& message : request.messages) {
        if (message.role == "system") {
            if (!system.empty()) system.push_back('\n');
            system.append(message.content);
        } else {
            messages.push_back({{"role", message.role}, {"content", message.content}});
        }
    }
    nlohmann::json body = {
        {"model", request.model},
        {"messages", std::move(messages)},
        {"max_tokens", request.max_tokens.value_or(kDefaultMaxTokens)},
        {"temperature", json_temperature(request.temperature.value_or(kDefaultTemperature))},
    };
    // With no system text the field is left out, so an empty "system" is never sent; a system
    // message with empty content adds nothing and no separator.
    if (!system.empty()) body["system"] = std::move(system);
    return body;
}

std::string anthropic_reply_text(const nlohmann::json& reply) {
    std::string text;
    if (!reply.is_object()) return text;
    auto content = reply.find("content");
    if (content == reply.end() || !content->is_array()) return text;
    for (const auto& block : *content) {
        if (!block.is_object()) continue;
        auto type = block.find("type");
        auto block_text = block.find("text");
        // Blocks with a missing or non-"text" type are skipped, as are text blocks whose "text" is
        // absent or not a string.
        if (type == block.end() || *type != "text") continue;
        if (block_text == block.end() || !block_text->is_string()) continue;
        text.append(block_text->get_ref<const std::string&>());
    }
    return text;
}

Status AnthropicStreamReader::feed(std::string_view bytes) {
    lines_.push(bytes);
    // Each new chunk resumes scanning even after a message_stop, so lines buffered behind the stop
    // are read now.
    stopped_ = false;
    return scan();
}

Status AnthropicStreamReader::scan() {
    while (auto line = lines_.next_line()) {
        // handle_line returns true only for message_stop; an error event leaves through ORVIK_TRY
        // as a failed Status.
        if (ORVIK_TRY(handle_line(*line))) {
            // Lines after the stop wait for the next chunk.
            stopped_ = true;
            return {};
        }
    }
    return {};
}

Result<std::string> AnthropicStreamReader::finish() {
    // After a message_stop the message is over; what is still buffered is dropped.
    if (!stopped_) {
        // The buffer is finished and rescanned so that complete lines still held are handled
        // before the tail.
        lines_.finish();
        ORVIK_TRY(scan());
        if (!stopped_) {
            // A body that ends without a final line feed still has its last event read.
            auto last = lines_.rest();
            ORVIK_TRY(handle_line(trim_white_space(last)));
        }
    }
    // Cleared on every path, so leftovers behind a stop are dropped and not read again.
    lines_.clear();
    return answer_.final_text();
}

Result<bool> AnthropicStreamReader::handle_line(std::string_view line) {
    auto payload = sse_data_payload(line);
    // Lines without a data payload, and the "[DONE]" payload, are ignored rather than ending the
    // scan.
    if (!payload || *payload == "[DONE]") return false;
    auto event = nlohmann::json::parse(*payload, nullptr, false);
    // Parsing runs with exceptions off, so malformed JSON gives a discarded value that is skipped
    // instead of failing the stream.
    if (event.is_discarded() || !event.is_object()) return false;
    auto type_it = event.find("type");
    std::string_view type;
    // A missing or non-string type leaves type empty, which matches no case below and returns
    // false.
    if (type_it != event.end() && type_it->is_string()) type = type_it->get_ref<const std::string&>();
    if (type == "content_block_delta") {
        auto delta = event.find("delta");
        if (delta != event.end() && delta->is_object()) {
            auto text = delta->find("text");
            if (text != delta->end() && text->is_string()) answer_.add(text->get_ref<const std::string&>());
        }
        return false;
    }
    if (type == "error") {
        auto message = stream_error_message(event);
        // When no message can be taken from the event, the whole event is dumped into the error
        // text.
        return fail("Anthropic stream error: " + message.value_or(event.dump()));
    }
    return type == "message_stop";
}

}  // namespace orvik::llm
