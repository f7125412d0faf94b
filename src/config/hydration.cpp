/*
 * Implements a one-way latch between the secrets thread and anything waiting on it. A shared
 * HydrationState holds the loaded flag and a sender-gone mark under one mutex, and a condition
 * variable wakes waiters when either changes. The sender's lifetime is tracked by a separate
 * shared_ptr whose deleter sets sender_gone, so waiters are released when the last sender copy
 * goes away even if send was never called.
 */
#include "config/hydration.hpp"

#include <condition_variable>
#include <mutex>

#include "logging/log.hpp"

namespace orvik::config {
namespace detail {

struct HydrationState {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool loaded = false;
    bool sender_gone = false;
};

}  // namespace detail

bool Hydration::loaded() const {
    std::lock_guard lock(state_->mutex);
    return state_->loaded;
}

Hydration::Wait Hydration::wait_for(std::chrono::steady_clock::duration timeout) const {
    std::unique_lock lock(state_->mutex);
    // The predicate guards against spurious wakeups and returns at once when the state was already
    // settled before the call.
    state_->changed.wait_for(lock, timeout, [&] { return state_->loaded || state_->sender_gone; });
    if (state_->loaded) return Wait::Loaded;
    return state_->sender_gone ? Wait::SenderGone : Wait::TimedOut;
}

void HydrationSender::send(bool loaded) const {
    {
        std::lock_guard lock(state_->mutex);
        // OR-ing keeps the flag monotonic: send(false) never clears an earlier true.
        state_->loaded = state_->loaded || loaded;
    }
    state_->changed.notify_all();
}

std::pair<HydrationSender, Hydration> make_hydration_channel() {
    auto state = std::make_shared<detail::HydrationState>();
    // The null pointer is never used; only the deleter matters, and it runs when the last
    // HydrationSender copy holding `alive` is destroyed.
    std::shared_ptr<void> alive(nullptr, [state](void*) {
        {
            std::lock_guard lock(state->mutex);
            state->sender_gone = true;
        }
        state->changed.notify_all();
    });
    return {HydrationSender(state, std::move(alive)), Hydration(state)};
}

void wait_for_secrets(const Hydration& hydration, std::chrono::steady_clock::duration timeout) {
    // Loaded and SenderGone both return silently; only a timeout logs.
    if (hydration.wait_for(timeout) != Hydration::Wait::TimedOut) return;
    logging::warn(
        "orvik::secrets",
        "[secrets] credentials still unread after {}s — the keychain is probably waiting on a prompt; "
        "continuing without them",
        kSecretsWait.count());
}

}  // namespace orvik::config
