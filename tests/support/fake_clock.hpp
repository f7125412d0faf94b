#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "core/clock.hpp"

namespace orvik::test {

// A clock that only moves when a test moves it; safe to read from any thread.
class FakeClock final : public core::Clock {
public:
    // Starts at 2026-12-14T12:00:00Z.
    FakeClock();
    explicit FakeClock(std::chrono::system_clock::time_point start);

    std::chrono::system_clock::time_point now() const override;
    std::chrono::steady_clock::time_point steady_now() const override;

    // Sets the wall clock; the steady clock follows forward moves only.
    void set(std::chrono::system_clock::time_point when);
    // Moves both clocks forward.
    void advance(std::chrono::nanoseconds by);

    static std::chrono::system_clock::time_point utc(int year, unsigned month, unsigned day,
                                                     unsigned hour = 0, unsigned minute = 0,
                                                     unsigned second = 0,
                                                     std::chrono::nanoseconds fraction = {});

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point wall_;
    std::chrono::steady_clock::time_point steady_;
};

// Installs a FakeClock as the process clock for the life of the object.
class ScopedFakeClock {
public:
    ScopedFakeClock();
    explicit ScopedFakeClock(std::chrono::system_clock::time_point start);
    ~ScopedFakeClock();
    ScopedFakeClock(const ScopedFakeClock&) = delete;
    ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

    FakeClock& operator*() const { return *clock_; }
    FakeClock* operator->() const { return clock_.get(); }

private:
    std::shared_ptr<FakeClock> clock_;
    std::shared_ptr<const core::Clock> previous_;
};

}  // namespace orvik::test
