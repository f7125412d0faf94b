#pragma once

#include <memory>

#include "connectors/connector.hpp"
#include "connectors/discovery_targets.hpp"

namespace orvik::connectors {

// An Obsidian vault through its Local REST API plug-in: simple search, an
// API-key check, discovery at the plug-in's HTTPS address and a sync into
// the semantic index. The plug-in's self-signed certificate is accepted only
// on loopback hosts; a vault elsewhere must present a trusted one.
std::shared_ptr<const Connector> make_obsidian_connector(const DiscoveryTargets& targets = {});

}  // namespace orvik::connectors
