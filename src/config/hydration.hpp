#pragma once

#include <chrono>
#include <memory>
#include <utility>

namespace orvik::config {

namespace detail {
struct HydrationState;
}

// The receiving end of the credentials-loaded flag: false from start-up
// until the hydration thread has read the credential store, then true for
// the rest of the run. Copies share the one flag.
class Hydration {
public:
    bool loaded() const;
    enum class Wait { Loaded, SenderGone, TimedOut };
    // Waits until the flag is true, the sending side is gone, or the timeout
    // passes.
    Wait wait_for(std::chrono::steady_clock::duration timeout) const;

private:
    friend std::pair<class HydrationSender, Hydration> make_hydration_channel();
    explicit Hydration(std::shared_ptr<detail::HydrationState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::HydrationState> state_;
};

// The sending end. When the last copy goes away, waiters stop waiting.
class HydrationSender {
public:
    // Sets the flag (it only ever turns true) and wakes every waiter.
    void send(bool loaded) const;

private:
    friend std::pair<HydrationSender, Hydration> make_hydration_channel();
    HydrationSender(std::shared_ptr<detail::HydrationState> state, std::shared_ptr<void> alive)
        : state_(std::move(state)), alive_(std::move(alive)) {}
    std::shared_ptr<detail::HydrationState> state_;
    std::shared_ptr<void> alive_;
};

// A new channel holding false.
std::pair<HydrationSender, Hydration> make_hydration_channel();

inline constexpr std::chrono::seconds kSecretsWait{5};

// Lets a command use secrets once they are loaded: returns at once when they
// are, otherwise after at most `timeout` (5 s outside tests), then logging
// "[secrets] credentials still unread after 5s — ..." once for this call.
void wait_for_secrets(const Hydration& hydration, std::chrono::steady_clock::duration timeout = kSecretsWait);

}  // namespace orvik::config
