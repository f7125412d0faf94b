#include "indexing/sync_interval.hpp"

#include <algorithm>

namespace orvik::indexing {

std::uint64_t clamp_sync_interval_hours(std::uint64_t hours) {
    return std::clamp<std::uint64_t>(hours, 1, 24);
}

SyncInterval::SyncInterval(std::uint64_t hours) : hours_(clamp_sync_interval_hours(hours)) {}

bool SyncInterval::set(std::uint64_t hours) {
    const auto clamped = clamp_sync_interval_hours(hours);
    {
        std::lock_guard lock(mutex_);
        if (clamped == hours_) return false;
        hours_ = clamped;
        ++version_;
    }
    // Woken after the write, so a watcher that reads at once sees the new value.
    changed_.wake_all();
    return true;
}

SyncInterval::Reading SyncInterval::read() const {
    std::lock_guard lock(mutex_);
    return {hours_, version_};
}

core::WakeList::Subscription SyncInterval::subscribe(std::function<void()> wake) const {
    return changed_.subscribe(std::move(wake));
}

SyncInterval& sync_interval() {
    static auto* interval = new SyncInterval();  // never destroyed: tasks may watch it until exit
    return *interval;
}

void set_sync_interval_hours(std::uint64_t hours) { sync_interval().set(hours); }

std::uint64_t sync_interval_hours() { return sync_interval().hours(); }

}  // namespace orvik::indexing
