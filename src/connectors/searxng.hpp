#pragma once

#include <memory>

#include "connectors/connector.hpp"
#include "connectors/discovery_targets.hpp"

namespace orvik::connectors {

// Web results from a SearXNG metasearch instance asked for JSON; the one
// web-search source. It does not sync.
std::shared_ptr<const Connector> make_searxng_connector(const DiscoveryTargets& targets = {});

}  // namespace orvik::connectors
