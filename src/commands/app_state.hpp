#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/config_state.hpp"
#include "config/hydration.hpp"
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
