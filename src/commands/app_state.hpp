#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/config_state.hpp"
#include "config/hydration.hpp"
#include "connectors/registry.hpp"
#include "db/pool.hpp"
#include "local_files/indexing_roots.hpp"
#include "platform/shell_services.hpp"

namespace orvik::commands {

// The shared state the start-up registers and commands receive. Each member
// carries its own lock; users copy what they need under it.
struct AppState {
    AppState() : AppState(config::make_hydration_channel()) {}

    platform::ShellServices shell;

    // The settings record behind its mutex ("configState", "state", "config").
    std::shared_ptr<config::ConfigState> config = std::make_shared<config::ConfigState>();
    // The credentials-loaded signal: the sender goes to the secrets thread.
    config::HydrationSender hydration_sender;
    config::Hydration hydration;

    // The database pool, published once by the database task; commands that
    // need it are refused until then.
    class PoolSlot {
    public:
        db::PoolHandle get() const {
            std::lock_guard lock(mutex_);
            return pool_;
        }
        // Keeps the first pool published.
        void publish(db::PoolHandle pool) {
            std::lock_guard lock(mutex_);
            if (!pool_) pool_ = std::move(pool);
        }

    private:
        mutable std::mutex mutex_;
        db::PoolHandle pool_;
    } pool;

    // The sources in their fixed order; the database task fills its pool slot.
    std::shared_ptr<connectors::ConnectorRegistry> registry = connectors::make_connector_registry();
    // The approved indexing folders, filled at setup.
    std::shared_ptr<local_files::ApprovedRoots> approved_roots =
        std::make_shared<local_files::ApprovedRoots>();

    // Message of a failed start-up shortcut registration, if any.
    struct HotkeyStartupError {
        std::mutex mutex;
        std::optional<std::string> message;
    } hotkey_startup_error;

private:
    explicit AppState(std::pair<config::HydrationSender, config::Hydration> channel)
        : hydration_sender(std::move(channel.first)), hydration(std::move(channel.second)) {}
};

}  // namespace orvik::commands
