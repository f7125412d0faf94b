#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/fake_openai.hpp"
#include "support/http_peer.hpp"

namespace orvik::testing {

// An Anthropic Messages server (POST /v1/messages) on loopback.
class FakeAnthropic : public HttpPeer {
public:
    std::string base_url() const { return origin(); }

    // A whole reply with one "text" block per text.
    void reply_whole(const std::vector<std::string>& texts);
    // A whole reply whose "content" array is given as JSON text.
    void reply_content(const std::string& content_json);
    // A streamed reply: message_start, block start, ping, one
    // content_block_delta per fragment, block stop, message_delta, message_stop.
    void reply_stream(const std::vector<std::string>& fragments, std::size_t piece_size = 0);
    // An error status with the protocol's error body.
    void reply_error(int status, const std::string& message);
};

std::string anthropic_stream_body(const std::vector<std::string>& fragments);

}  // namespace orvik::testing
