#include "support/fake_openai.hpp"

#include <nlohmann/json.hpp>

namespace orvik::testing {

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
        return "data: " + chunk.dump() + "\n\n";
    };
    std::string body = event({{"role", "assistant"}});
    for (const auto& fragment : fragments) body += event({{"content", fragment}});
    body += "data: [DONE]\n\n";
    return body;
}

FakeOpenAi::FakeOpenAi() { serve_post("/v1/chat/completions"); }

void FakeOpenAi::reply_whole(const std::string& content) {
    push(whole_reply(200, openai_whole_body(content)));
}

void FakeOpenAi::reply_stream(const std::vector<std::string>& fragments, std::size_t piece_size) {
    auto body = openai_stream_body(fragments);
    push(streamed_reply(piece_size ? split_every(body, piece_size) : std::vector<std::string>{body}));
}

void FakeOpenAi::reply_status(int status, const std::string& body, const std::string& content_type) {
    push(whole_reply(status, body, content_type));
}

}  // namespace orvik::testing
