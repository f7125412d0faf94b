#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvik::http {

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque };

// An absolute URL parsed the way browsers do: scheme and domain lower-cased,
// IPv4 in its dotted form whatever form it was written in, IPv6 compressed,
// the scheme's default port dropped, "." and ".." resolved, and an empty path
// of http(s) written as "/".
struct Url {
    std::string scheme;
    std::string username;  // percent-encoded, as in the text
    std::string password;
    HostKind host_kind = HostKind::None;
    std::string host;  // serialised: "example.org", "127.0.0.1", "[::1]"
    std::uint32_t ipv4 = 0;
    std::array<std::uint16_t, 8> ipv6{};
    std::optional<std::uint16_t> port;  // none when absent or the default
    std::string path;
    std::optional<std::string> query;  // without "?"
    std::optional<std::string> fragment;
    bool opaque_path = false;  // "mailto:x", "data:..."

    bool special() const;
    std::optional<std::uint16_t> port_or_default() const;
    // The normalised text.
    std::string href() const;
    // scheme://host[:port], for same-origin decisions.
    std::string origin() const;
    // The text without userinfo, query or fragment, for error texts and logs.
    std::string redacted() const;
    // The text sent on the wire: no fragment.
    std::string request_target_url() const;
};

Result<Url> parse_url(std::string_view text);
// Resolves a reference (a redirect's Location) against `base`.
Result<Url> resolve_url(const Url& base, std::string_view reference);
// The normalised text of `text`, or none when it is not a URL.
std::optional<std::string> normalize_url(std::string_view text);

// Host is localhost, localhost.localdomain, *.localhost, 127.0.0.0/8,
// 169.254.0.0/16 or ::1. Scheme, port, path and userinfo play no part.
bool is_local_url(std::string_view url);
// The narrower set where relaxed certificate checks are allowed:
// localhost, 127.0.0.0/8 and ::1.
bool is_loopback_host(const Url& url);

// Decodes "%XX" escapes; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// The text with every trailing "/" removed (all of them), so a path can follow.
std::string_view trim_trailing_slashes(std::string_view url);

// One value of a query string: every byte of the UTF-8 text other than A-Z,
// a-z, 0-9 and "-", ".", "_", "~" as "%XX" in upper-case hex (a space is
// "%20", never "+").
std::string encode_query_component(std::string_view text);

// A URL text fit for an error text or a log line: userinfo, query and fragment
// dropped; "<invalid url>" when it does not parse.
std::string redact_url(std::string_view url);

}  // namespace orvik::http
