#pragma once

#include <string>
#include <vector>

namespace orvik::connectors {

// Where each service's discovery looks on this machine, in probe order.
// Tests point these at their own loopback peers.
struct DiscoveryTargets {
    std::vector<std::string> paperless = {"http://localhost:8000", "http://localhost:8010"};
    std::string obsidian = "https://localhost:27124";
    std::string bookstack = "http://localhost:8080";
    std::string searxng = "http://localhost:8080";
};

}  // namespace orvik::connectors
