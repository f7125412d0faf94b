#pragma once

#include <memory>

#include "connectors/connector.hpp"
#include "connectors/discovery_targets.hpp"

namespace orvik::connectors {

// A Paperless-ngx archive: full-text search of its document list, a token
// check, discovery on this machine and a sync into the semantic index.
std::shared_ptr<const Connector> make_paperless_connector(const DiscoveryTargets& targets = {});

}  // namespace orvik::connectors
