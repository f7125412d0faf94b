#pragma once

// What the knowledge-service connectors share when they read a service's
// answers: error texts, JSON bodies, redirect advice and loose field reads.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "http/client.hpp"
#include "http/errors.hpp"
#include "http/message.hpp"

namespace orvik::connectors {

// A client of its own for one check or discovery: the total time-out given,
// redirects followed, other settings default. Relaxed certificates apply to
// loopback hosts only.
http::Client one_call_client(std::string_view name, std::chrono::milliseconds total_timeout,
                             bool relaxed_loopback_certificates = false);

// The client's description followed by " -> " and each cause.
std::string client_error_text(const http::Error& error);

// The body as JSON; a body that is not JSON is the client's decoding error.
Result<nlohmann::json> read_json_body(const http::Response& response);

// Advice for a redirected probe: "Update URL to: {base}" when the location
// ends with the probe path, otherwise "Redirects to {location}" ("unknown"
// when it is absent or not visible ASCII).
std::string redirect_advice(const http::Response& response, std::string_view probe_path);

// An integer member that fits a signed 64-bit value; none for anything else
// (absent, null, fractional, text, or an unsigned value beyond the range).
std::optional<std::int64_t> signed_member(const nlohmann::json& object, std::string_view key);
// A text member, or none when absent or not a text.
const std::string* text_member(const nlohmann::json& object, std::string_view key);
// A number member as a double (integers converted), or 0.
double number_member(const nlohmann::json& object, std::string_view key);

}  // namespace orvik::connectors
