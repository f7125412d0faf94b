/*
 * Builds OpenAI-style chat completion bodies, either whole or as server-sent events, and queues
 * them on the peer in order, optionally cut into timed pieces.
 */
#include "support/fake_openai.hpp"

#include <nlohmann/json.hpp>

namespace orvik::testing {

nlohmann::json body_json(const RecordedRequest& request) {
    return nlohmann::json::parse(request.body, nullptr, false);
}

std::vector<Reply::Piece> pieces_of(const std::string& body, std::size_t size) {
    if (size == 0) return {Reply::Piece{std::chrono::milliseconds(0), body}};
    std::vector<Reply::Piece> pieces;
    // A short pause between pieces keeps them apart on the wire.
    for (std::size_t i = 0; i < body.size(); i += size)
        pieces.push_back({std::chrono::milliseconds(i == 0 ? 0 : 1), body.substr(i, size)});
    return pieces;
}

std::string openai_whole_body(const std::string& content) {
    nlohmann::json body = {
        {"id", "chatcmpl-1"},
        {"object", "chat.completion"},
        {"choices",
         {{{"index", 0},
           {"message", {{"role", "assistant"}, {"content", content}}},
           {"finish_reason", "stop"}}}},
        {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}}},
    };
    return body.dump();
}

std::string openai_stream_body(const std::vector<std::string>& fragments) {
    auto event = [](const nlohmann::json& delta) {
        nlohmann::json chunk = {{"id", "chatcmpl-1"},
                                {"object", "chat.completion.chunk"},
                                {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}}}};
        // Each event is one "data:" line followed by a blank line. finish_reason stays null in
        // every chunk, so only the [DONE] line ends the stream.
        return "data: " + chunk.dump() + "\n\n";
    };
    // For example, fragments {"He", "llo"} give three events (the role, then "He", then "llo")
    // followed by [DONE].
    std::string body = event({{"role", "assistant"}});
    for (const auto& fragment : fragments) body += event({{"content", fragment}});
    body += "data: [DONE]\n\n";
    return body;
}

void FakeOpenAi::reply_whole(const std::string& content) {
    enqueue(Reply::json(200, openai_whole_body(content)));
}

void FakeOpenAi::reply_stream(const std::vector<std::string>& fragments, std::size_t piece_size) {
    enqueue(Reply::stream(pieces_of(openai_stream_body(fragments), piece_size)));
}

}  // namespace orvik::testing
