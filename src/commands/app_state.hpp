#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/shell_services.hpp"

namespace orvik::commands {

// The shared state the start-up registers and commands receive. Each member
// carries its own lock; users copy what they need under it.
struct AppState {
    platform::ShellServices shell;

    // Message of a failed start-up shortcut registration, if any.
    struct HotkeyStartupError {
        std::mutex mutex;
        std::optional<std::string> message;
    } hotkey_startup_error;
};

}  // namespace orvik::commands
