#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "support/fake_model_server.hpp"

namespace orvik::testing {

// An Anthropic Messages server: POST /v1/messages.
class FakeAnthropic : public FakeModelServer {
public:
    FakeAnthropic();

    // A whole reply with one "text" block per text.
    void reply_whole(const std::vector<std::string>& texts);
    // A whole reply whose content blocks are given as JSON text.
    void reply_content(const std::string& content_json);
    // A streamed reply: message_start, block start, one content_block_delta
    // per fragment, block stop, message_delta, message_stop.
    void reply_stream(const std::vector<std::string>& fragments, std::size_t piece_size = 0);
    void reply_status(int status, const std::string& body);
};

std::string anthropic_stream_body(const std::vector<std::string>& fragments);

}  // namespace orvik::testing
