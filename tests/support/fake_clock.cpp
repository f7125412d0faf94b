/*
 * A settable clock keeps a wall time and a steady time under one mutex, and a guard class installs
 * it as the process clock. Because set moves the steady time only forward, steady readings stay
 * monotonic even when a test sets the wall clock back.
 */
#include "support/fake_clock.hpp"

namespace orvik::test {

FakeClock::FakeClock() : FakeClock(utc(2026, 12, 14, 12, 0, 0)) {}

FakeClock::FakeClock(std::chrono::system_clock::time_point start)
    : wall_(start), steady_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))) {}

std::chrono::system_clock::time_point FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

std::chrono::steady_clock::time_point FakeClock::steady_now() const {
    std::lock_guard lock(mutex_);
    return steady_;
}

void FakeClock::set(std::chrono::system_clock::time_point when) {
    std::lock_guard lock(mutex_);
    // Setting 12:00 to 12:05 adds five minutes to steady_; setting it back to 11:00 leaves steady_
    // unchanged.
    if (when > wall_)
        steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(when - wall_);
    wall_ = when;
}

void FakeClock::advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
}

std::chrono::system_clock::time_point FakeClock::utc(int year, unsigned month, unsigned day, unsigned hour,
                                                     unsigned minute, unsigned second,
                                                     std::chrono::nanoseconds fraction) {
    using namespace std::chrono;
    const sys_days date =
        year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
    return time_point_cast<system_clock::duration>(date + hours(hour) + minutes(minute) + seconds(second) +
                                                   fraction);
}

ScopedFakeClock::ScopedFakeClock() : ScopedFakeClock(FakeClock::utc(2026, 12, 14, 12, 0, 0)) {}

ScopedFakeClock::ScopedFakeClock(std::chrono::system_clock::time_point start)
    : clock_(std::make_shared<FakeClock>(start)), previous_(core::set_clock(clock_)) {}

ScopedFakeClock::~ScopedFakeClock() { core::set_clock(previous_); }

}  // namespace orvik::test
