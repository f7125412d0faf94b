#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_peer.hpp"

namespace orvik::testing {

// A BookStack wiki on loopback speaking its REST API: the API docs
// (no credentials), the book list and the search, behind
// "Authorization: Token {id}:{secret}". Search previews wrap matched terms
// in <strong> the way BookStack does. Scripted replies (enqueue) come first.
class FakeBookStack : public HttpPeer {
public:
    struct Page {
        std::int64_t id = 0;
        std::string name;  // HTML, as BookStack stores names escaped
        std::string text;  // HTML preview text
        std::string type = "page";
        std::string slug = {};  // "page-{id}" when empty
    };

    FakeBookStack(std::string token_id = "bookstack-id", std::string token_secret = "bookstack-secret");

    std::string base_url() const { return origin(); }
    std::string token_header() const { return "Token " + token_id_ + ":" + token_secret_; }

    void add_page(Page page);
    // The body of /api/docs.json; BookStack's own names the application.
    void set_docs_body(std::string body);

private:
    Reply answer(const RecordedRequest& request);

    std::string token_id_;
    std::string token_secret_;
    std::mutex data_mutex_;
    std::vector<Page> pages_;
    std::string docs_body_;
};

}  // namespace orvik::testing
