#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_config.hpp"
#include "connectors/connector.hpp"
#include "connectors/registry.hpp"

namespace orvik::connectors {

inline constexpr std::chrono::seconds kProbeTimeout{10};
inline constexpr std::string_view kHealthCheckTimedOut = "Health check timed out";

// Runs the check as its own task under a request context ending at the
// timeout. A check that throws is unreachable with its error text; one still
// running at the timeout is abandoned as "Health check timed out".
HealthStatus health_check_with_timeout(std::shared_ptr<const Connector> connector, ConnectorConfig config,
                                       std::chrono::nanoseconds timeout = kProbeTimeout);
// Nothing found when the discovery fails, throws or runs past the timeout.
std::optional<DiscoveryResult> discover_with_timeout(std::shared_ptr<const Connector> connector,
                                                     std::chrono::nanoseconds timeout = kProbeTimeout);

// Checks, all at once, each registered source named in `ids` (named twice:
// checked once; unknown ids are ignored). A web-search source is checked only
// while the search engine is switched on.
std::vector<std::pair<std::string, HealthStatus>> check_connectors_health(
    const ConnectorRegistry& registry, const config::AppConfig& app_config,
    const std::vector<std::string>& ids, std::chrono::nanoseconds timeout = kProbeTimeout);

// Runs every source's discovery at once; the findings in the order their
// probes finished.
std::vector<DiscoveryResult> discover_connectors(const ConnectorRegistry& registry,
                                                 std::chrono::nanoseconds timeout = kProbeTimeout);

}  // namespace orvik::connectors
