#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http_peer.hpp"

namespace orvik::testing {

// A SearXNG instance on loopback answering GET /search with format=json
// (403 when JSON output is switched off, as the instance's settings do).
// Every search answers the results set here, as a web search would.
// Scripted replies (enqueue) come first.
class FakeSearxng : public HttpPeer {
public:
    FakeSearxng();

    std::string base_url() const { return origin(); }

    // A result as SearXNG writes it; members may be edited or removed.
    static nlohmann::json result(std::string title, std::string url, std::string content, double score);
    void add_result(nlohmann::json result);
    void set_json_enabled(bool enabled);

private:
    Reply answer(const RecordedRequest& request);

    std::mutex data_mutex_;
    std::vector<nlohmann::json> results_;
    bool json_enabled_ = true;
};

}  // namespace orvik::testing
