#pragma once

#include <exception>
#include <mutex>

#include "config/app_config.hpp"
#include "core/result.hpp"

namespace orvik::config {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// The one shared AppConfig behind its mutex. Users lock it briefly, copy
// what they need (clone_app_config) or replace the record whole, and work
// on the copy. A holder that leaves by an exception poisons the lock: every
// later lock() fails with kPoisonedLock, so nobody reads a half-made change.
class ConfigState {
public:
    class Guard {
    public:
        AppConfig& operator*() const { return state_->config_; }
        AppConfig* operator->() const { return &state_->config_; }

        Guard(Guard&& other) noexcept
            : state_(other.state_), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) state_->poisoned_ = true;
        }

    private:
        friend class ConfigState;
        explicit Guard(ConfigState& state)
            : state_(&state), lock_(state.mutex_), exceptions_(std::uncaught_exceptions()) {}
        ConfigState* state_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    ConfigState() : config_(default_app_config()) {}
    explicit ConfigState(AppConfig config) : config_(std::move(config)) {}

    Result<Guard> lock() {
        Guard guard(*this);
        if (poisoned_) return fail(std::string(kPoisonedLock));
        return guard;
    }

private:
    std::mutex mutex_;
    AppConfig config_;
    bool poisoned_ = false;
};

}  // namespace orvik::config
