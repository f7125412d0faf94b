#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "connectors/connector.hpp"
#include "connectors/discovery_targets.hpp"
#include "db/pool.hpp"

namespace orvik::connectors {

// The ordered list of the shared sources (the order of listing, lookup and
// every fan-out) and a set-once slot for the database pool. The list never
// changes after construction; the slot is read without waiting.
class ConnectorRegistry {
public:
    explicit ConnectorRegistry(std::vector<std::shared_ptr<const Connector>> connectors);
    ConnectorRegistry(const ConnectorRegistry&) = delete;
    ConnectorRegistry& operator=(const ConnectorRegistry&) = delete;

    std::span<const std::shared_ptr<const Connector>> connectors() const { return connectors_; }

    // The first fill wins; a later one is dropped and answers false.
    bool fill_pool_slot(db::PoolHandle pool);
    // Null until the slot is filled.
    db::PoolHandle pool() const { return pool_.load(std::memory_order_acquire); }

private:
    std::vector<std::shared_ptr<const Connector>> connectors_;
    std::atomic<std::shared_ptr<db::Pool>> pool_;
};

// The sixteen built-in sources in their fixed order; discoveries probe `targets`.
std::vector<std::shared_ptr<const Connector>> builtin_connectors(const DiscoveryTargets& targets = {});
std::shared_ptr<ConnectorRegistry> make_connector_registry(const DiscoveryTargets& targets = {});

// The first connector in registry order whose id equals `id` byte for byte.
std::shared_ptr<const Connector> find_connector(const ConnectorRegistry& registry, std::string_view id);
std::vector<ConnectorInfo> list_connectors(const ConnectorRegistry& registry);

// The source's settings taken from `app_config`, built afresh on every call;
// an unknown id gets an empty map and no pool. Never fails.
ConnectorConfig build_connector_config(const ConnectorRegistry& registry, std::string_view id,
                                       const config::AppConfig& app_config);

}  // namespace orvik::connectors
