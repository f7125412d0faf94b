#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvik::connectors {

// One Paperless-ngx document in full, with the names of its correspondent
// and document type.
struct PaperlessDocumentDetail {
    std::int64_t id = 0;
    std::string title = "Untitled";
    std::string content;
    std::optional<std::int64_t> document_type;
    std::optional<std::int64_t> correspondent;
    std::string created;
    std::string added;
    std::optional<std::int64_t> archive_serial_number;
    std::optional<std::string> original_file_name;
    std::optional<std::string> correspondent_name;
    std::optional<std::string> document_type_name;

    bool operator==(const PaperlessDocumentDetail&) const = default;
};

// Keys in field order; absent optionals are null.
void to_json(nlohmann::ordered_json& out, const PaperlessDocumentDetail& detail);

// Reads the document from the address and token given (not the settings) on
// the shared "search" client, then looks up the two names one after the
// other. Only the document request can fail the call.
Result<PaperlessDocumentDetail> fetch_paperless_document(std::string_view base_url, std::string_view token,
                                                         std::int64_t document_id);

}  // namespace orvik::connectors
