#pragma once

// Small helpers shared by the knowledge-service connector tests.
#include <initializer_list>
#include <string>
#include <utility>

#include "connectors/connector.hpp"
#include "support/http_peer.hpp"

namespace orvik::connectors::test {

inline ConnectorConfig config_of(std::initializer_list<std::pair<const char*, std::string>> values) {
    ConnectorConfig config;
    for (const auto& [key, value] : values) config.values[key] = value;
    return config;
}

// A loopback origin where nothing listens any more.
inline std::string closed_origin() {
    orvik::testing::HttpPeer peer;
    auto origin = peer.origin();
    peer.stop();
    return origin;
}

// A query with spaces, non-ASCII letters, the four unreserved marks and
// characters that would change the query string if sent raw.
inline constexpr const char* kAwkwardQuery = "Café Müller a-b.c_d~e 50%+&=#/?";
inline constexpr const char* kAwkwardEncoded =
    "Caf%C3%A9%20M%C3%BCller%20a-b.c_d~e%2050%25%2B%26%3D%23%2F%3F";

}  // namespace orvik::connectors::test
