/*
 * Records shortcut calls in order under one mutex, refuses accelerators marked with refuse, and
 * keeps only the latest handler so fire can deliver a key event to it.
 */
#include "shell/headless/recording_shortcuts.hpp"

#include "shell/accelerator.hpp"

namespace orvik::shell::headless {

Status RecordingShortcuts::parse(std::string_view accelerator) {
    {
        std::lock_guard lock(mutex_);
        // Recorded before parsing, so a malformed accelerator still appears in calls.
        calls_.push_back("parse " + std::string(accelerator));
    }
    ORVIK_TRY(parse_accelerator(accelerator));
    return {};
}

void RecordingShortcuts::unregister_all() {
    std::lock_guard lock(mutex_);
    calls_.emplace_back("unregister all");
    registered_.clear();
    handler_ = nullptr;
}

Status RecordingShortcuts::register_shortcut(std::string_view accelerator,
                                             std::function<void(platform::KeyState)> handler) {
    std::lock_guard lock(mutex_);
    calls_.push_back("register " + std::string(accelerator));
    // A refused accelerator is recorded as a call but is neither added to registered nor given its
    // handler.
    if (refused_.contains(std::string(accelerator)))
        return fail(std::string("the combination is already taken"));
    registered_.emplace_back(accelerator);
    // Each successful registration replaces the previous handler, so fire reaches only the last
    // one.
    handler_ = std::move(handler);
    return {};
}

void RecordingShortcuts::refuse(std::string accelerator) {
    std::lock_guard lock(mutex_);
    refused_.insert(std::move(accelerator));
}

std::vector<std::string> RecordingShortcuts::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> RecordingShortcuts::registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
}

bool RecordingShortcuts::fire(platform::KeyState key) {
    std::function<void(platform::KeyState)> handler;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and called outside it, so the handler may call back into this
        // object without deadlocking.
        handler = handler_;
    }
    if (!handler) return false;
    handler(key);
    return true;
}

}  // namespace orvik::shell::headless
