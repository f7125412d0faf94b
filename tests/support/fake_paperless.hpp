#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/http_peer.hpp"

namespace orvik::testing {

// A Paperless-ngx archive on loopback speaking its REST API: the API root
// (no credentials), the document list with full-text "query" and
// "page_size", single documents, correspondents and document types, all
// behind "Authorization: Token ...". Scripted replies (enqueue) come first,
// so any request can be made to fail.
class FakePaperless : public HttpPeer {
public:
    explicit FakePaperless(std::string token = "paperless-token");

    std::string base_url() const { return origin(); }
    const std::string& token() const { return token_; }

    // A document record as the archive stores it; members may be edited or
    // removed to show odd records.
    static nlohmann::json document(std::int64_t id, std::string title, std::string content);
    void add_document(nlohmann::json record);
    void add_correspondent(std::int64_t id, std::string name);
    void add_document_type(std::int64_t id, std::string name);

private:
    Reply answer(const RecordedRequest& request);

    std::string token_;
    mutable std::mutex data_mutex_;
    std::vector<nlohmann::json> documents_;
    std::map<std::int64_t, std::string> correspondents_;
    std::map<std::int64_t, std::string> document_types_;
};

}  // namespace orvik::testing
