#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "connectors/connector.hpp"
#include "connectors/discovery_targets.hpp"

namespace orvik::connectors {

// A BookStack wiki through its REST API with a token pair: search, a token
// check with redirect advice, discovery on this machine and a sync into the
// semantic index.
std::shared_ptr<const Connector> make_bookstack_connector(const DiscoveryTargets& targets = {});

// The plain text of a BookStack HTML fragment: tags removed, then the five
// references "&#039;", "&lt;", "&gt;", "&quot;" and last "&amp;" decoded
// once. Nothing else changes, white space included.
std::string bookstack_html_to_text(std::string_view html);

}  // namespace orvik::connectors
