/*
 * Helpers that connectors use to read a service's HTTP replies. They build a client for a single
 * call, flatten a client error into one line, parse a body as JSON and turn a redirect into
 * advice. Member reads are loose: a missing or ill-typed field gives none or zero instead of an
 * error.
 */
#include "connectors/http_replies.hpp"

#include <algorithm>
#include <limits>

#include "json/reader.hpp"

namespace orvik::connectors {
namespace {

// A non-object yields null, so callers can pass any JSON value.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Any byte at 0x80 or above fails whether char is signed or not, so UTF-8 text is refused along
// with control characters other than tab.
bool visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= 0x20 && c <= 0x7e) || c == '\t'; });
}

}  // namespace

// Only the total time-out and the certificate flag are set; everything else comes from a default
// ClientSettings.
http::Client one_call_client(std::string_view name, std::chrono::milliseconds total_timeout,
                             bool relaxed_loopback_certificates) {
    http::ClientSettings settings;
    settings.total_timeout = total_timeout;
    settings.accept_invalid_certs = relaxed_loopback_certificates;
    return http::build_http_client(settings, name);
}

// A description "D" with causes "a" and "b" gives "D -> a -> b".
std::string client_error_text(const http::Error& error) {
    std::string text = error.description();
    for (const auto& cause : error.causes) text += " -> " + cause;
    return text;
}

Result<nlohmann::json> read_json_body(const http::Response& response) {
    auto document = json::parse(response.body);
    // A parse failure is wrapped as a decode error that carries the response URL, then flattened
    // to text.
    if (!document) return fail(client_error_text(http::Error::decode(response.url, document.error())));
    return document->take();
}

std::string redirect_advice(const http::Response& response, std::string_view probe_path) {
    auto location = response.header("location");
    std::string target = location && visible_ascii(*location) ? *location : std::string("unknown");
    if (target.size() >= probe_path.size() && target.ends_with(probe_path))
        return "Update URL to: " + target.substr(0, target.size() - probe_path.size());
    return "Redirects to " + target;
}

std::optional<std::int64_t> signed_member(const nlohmann::json& object, std::string_view key) {
    const auto* value = member(object, key);
    if (!value) return std::nullopt;
    // nlohmann counts unsigned values as integers too, so this test keeps only values stored as
    // signed.
    if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        auto unsigned_value = value->get<std::uint64_t>();
        if (unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(unsigned_value);
    }
    return std::nullopt;
}

const std::string* text_member(const nlohmann::json& object, std::string_view key) {
    const auto* value = member(object, key);
    // The pointer points into the object and is valid only while that object lives unchanged.
    return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

double number_member(const nlohmann::json& object, std::string_view key) {
    const auto* value = member(object, key);
    // Booleans are not numbers in nlohmann, so they read as 0.
    return value && value->is_number() ? value->get<double>() : 0.0;
}

}  // namespace orvik::connectors
