#pragma once

#include <string>
#include <vector>

#include "support/fake_model_server.hpp"

namespace orvik::testing {

// An OpenAI-compatible server: POST /v1/chat/completions.
class FakeOpenAi : public FakeModelServer {
public:
    FakeOpenAi();

    // A whole reply whose choices[0].message.content is `content`.
    void reply_whole(const std::string& content);
    // A streamed reply: a role-only first event, one event per fragment, then
    // "[DONE]"; the body is cut into pieces of `piece_size` bytes when given.
    void reply_stream(const std::vector<std::string>& fragments, std::size_t piece_size = 0);
    // An error status with a body.
    void reply_status(int status, const std::string& body, const std::string& content_type = "text/plain");
};

std::string openai_whole_body(const std::string& content);
std::string openai_stream_body(const std::vector<std::string>& fragments);

}  // namespace orvik::testing
