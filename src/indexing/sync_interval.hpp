#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "core/tasks.hpp"

namespace orvik::indexing {

inline constexpr std::uint64_t kDefaultSyncIntervalHours = 4;

// 0 counts as 1 hour and anything above a day as 24 hours.
std::uint64_t clamp_sync_interval_hours(std::uint64_t hours);

// A watched interval: writers store a clamped value, and only a real change
// advances the version and wakes the watchers, so a scheduler's pending
// wait survives a save that leaves the interval alone.
class SyncInterval {
public:
    struct Reading {
        std::uint64_t hours;
        std::uint64_t version;
    };

    explicit SyncInterval(std::uint64_t hours = kDefaultSyncIntervalHours);

    // True when the stored value changed.
    bool set(std::uint64_t hours);
    Reading read() const;
    std::uint64_t hours() const { return read().hours; }

    // `wake` runs after every change, on the writer's thread; it must be quick.
    core::WakeList::Subscription subscribe(std::function<void()> wake) const;

private:
    mutable std::mutex mutex_;
    std::uint64_t hours_;
    std::uint64_t version_ = 0;
    core::WakeList changed_;
};

// The process-wide interval of the background sync scheduler.
SyncInterval& sync_interval();

// Hands a saved `syncIntervalHours` to the scheduler.
void set_sync_interval_hours(std::uint64_t hours);
std::uint64_t sync_interval_hours();

}  // namespace orvik::indexing
