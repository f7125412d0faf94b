#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "support/http_peer.hpp"

namespace orvik::testing {

// The JSON body of a recorded request (discarded when it is not JSON).
nlohmann::json body_json(const RecordedRequest& request);

// Cuts a body into pieces of at most `size` bytes; a multi-byte character may
// fall across two pieces on purpose. Size 0 keeps the body whole.
std::vector<Reply::Piece> pieces_of(const std::string& body, std::size_t size);

// An OpenAI-compatible model server (POST /v1/chat/completions) on loopback.
// Replies are scripted in order; any HttpPeer reply (hangs, closes) works too.
class FakeOpenAi : public HttpPeer {
public:
    std::string base_url() const { return origin(); }

    // A whole reply whose choices[0].message.content is `content`.
    void reply_whole(const std::string& content);
    // A streamed reply: a role-only first event, one event per fragment, then
    // "data: [DONE]"; sent in pieces of `piece_size` bytes when given.
    void reply_stream(const std::vector<std::string>& fragments, std::size_t piece_size = 0);
};

std::string openai_whole_body(const std::string& content);
std::string openai_stream_body(const std::vector<std::string>& fragments);

}  // namespace orvik::testing
