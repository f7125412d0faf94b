#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/http_peer.hpp"

namespace orvik::testing {

// Obsidian's Local REST API plug-in on loopback over HTTPS with the peer's
// self-signed certificate: the status root (no key needed), the vault
// listing and the simple search, behind "Authorization: Bearer ...".
// Scripted replies (enqueue) come first.
class FakeObsidian : public HttpPeer {
public:
    struct Note {
        std::string path;
        std::string content;
        double score = -1.0;  // the plug-in's fuzzy scores are negative; closer to 0 is better
    };

    explicit FakeObsidian(std::string api_key = "obsidian-key");

    std::string base_url() const { return origin(); }
    const std::string& api_key() const { return api_key_; }

    void add_note(Note note);

private:
    Reply answer(const RecordedRequest& request);

    std::string api_key_;
    std::mutex data_mutex_;
    std::vector<Note> notes_;
};

}  // namespace orvik::testing
