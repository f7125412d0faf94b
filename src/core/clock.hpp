#pragma once

#include <chrono>
#include <memory>

namespace orvik::core {

// One injectable clock for the whole process, so deadlines, expiries and
// schedules can be tested with a fake instead of sleeping.
class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time (UTC), for timestamps and dates.
    virtual std::chrono::system_clock::time_point now() const = 0;
    // Monotonic time, for deadlines and durations.
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

const Clock& clock();

// Replaces the process clock; returns the previous one. Tests only.
std::shared_ptr<const Clock> set_clock(std::shared_ptr<const Clock> clock);

inline std::chrono::system_clock::time_point now() { return clock().now(); }
inline std::chrono::steady_clock::time_point steady_now() { return clock().steady_now(); }

}  // namespace orvik::core
