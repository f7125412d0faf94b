#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connectors/connector.hpp"

namespace orvik::connectors {

// The fixed answers of a source whose service code is not part of this build.
struct ConnectorDescriptor {
    std::string id;
    std::string display_name;
    ConnectorCategory category = ConnectorCategory::Knowledge;
    bool has_sync = false;
    bool has_discover = false;
    std::vector<ConfigField> config_schema;
};

// "{display name} is not available in this build".
std::string unavailable_text(const ConnectorDescriptor& descriptor);

// Listed with its descriptor and settings form; its health check answers
// unreachable, its search and sync fail with `unavailable_text`, and its
// discovery finds nothing.
std::shared_ptr<const Connector> make_unavailable_connector(ConnectorDescriptor descriptor);

}  // namespace orvik::connectors
