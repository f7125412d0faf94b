/*
 * Builds the response bodies of a fake Messages API and queues each on the loopback peer this
 * class extends, with one enqueue per reply call. Whole replies are a single JSON message with
 * fixed id, model and usage. Streamed replies are server-sent-event text, split by pieces_of
 * according to piece_size.
 */
#include "support/fake_anthropic.hpp"

#include <nlohmann/json.hpp>

namespace orvik::testing {
namespace {

std::string message_body(nlohmann::json content) {
    nlohmann::json body = {{"id", "msg_1"},
                           {"type", "message"},
                           {"role", "assistant"},
                           {"model", "claude-test"},
                           {"content", std::move(content)},
                           {"stop_reason", "end_turn"},
                           {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}};
    // stop_reason is always end_turn, so every whole reply looks like a finished turn.
    return body.dump();
}

std::string sse_event(const std::string& name, const nlohmann::json& data) {
    // Each event is an event line, a data line and a blank line ending it. For example,
    // sse_event("ping", {{"type","ping"}}) gives "event: ping\ndata: {"type":"ping"}\n\n".
    return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}

}  // namespace

std::string anthropic_stream_body(const std::vector<std::string>& fragments) {
    std::string body = sse_event(
        "message_start",
        {{"type", "message_start"}, {"message", {{"id", "msg_1"}, {"content", nlohmann::json::array()}}}});
    body += sse_event(
        "content_block_start",
        {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    body += sse_event("ping", {{"type", "ping"}});
    // Every delta targets block 0, the single text block opened above; with no fragments, the
    // stream still opens and closes that block.
    for (const auto& fragment : fragments)
        body += sse_event("content_block_delta", {{"type", "content_block_delta"},
                                                  {"index", 0},
                                                  {"delta", {{"type", "text_delta"}, {"text", fragment}}}});
    body += sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
    body += sse_event("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}});
    body += sse_event("message_stop", {{"type", "message_stop"}});
    return body;
}

void FakeAnthropic::reply_whole(const std::vector<std::string>& texts) {
    auto content = nlohmann::json::array();
    for (const auto& text : texts) content.push_back({{"type", "text"}, {"text", text}});
    enqueue(Reply::json(200, message_body(std::move(content))));
}

void FakeAnthropic::reply_content(const std::string& content_json) {
    // nlohmann::json::parse throws on text that is not valid JSON, before anything is queued.
    enqueue(Reply::json(200, message_body(nlohmann::json::parse(content_json))));
}

void FakeAnthropic::reply_stream(const std::vector<std::string>& fragments, std::size_t piece_size) {
    enqueue(Reply::stream(pieces_of(anthropic_stream_body(fragments), piece_size)));
}

void FakeAnthropic::reply_error(int status, const std::string& message) {
    nlohmann::json error = {{"type", "error"}, {"error", {{"type", "api_error"}, {"message", message}}}};
    enqueue(Reply::json(status, error.dump()));
}

}  // namespace orvik::testing
