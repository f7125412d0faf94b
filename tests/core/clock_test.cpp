/*
 * Checks that set_clock installs a clock and returns the one it replaced, so restoring that one
 * brings back real time; FixedClock pins both readings to their epoch.
 */
#include "core/clock.hpp"

#include <gtest/gtest.h>

namespace orvik::core {
namespace {

class FixedClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override {
        return std::chrono::system_clock::time_point{};
    }
    std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::time_point{};
    }
};

TEST(Clock, InjectedClockReplacesAndRestores) {
    auto previous = set_clock(std::make_shared<FixedClock>());
    EXPECT_EQ(now(), std::chrono::system_clock::time_point{});
    set_clock(previous);
    EXPECT_NE(now(), std::chrono::system_clock::time_point{});
}

}  // namespace
}  // namespace orvik::core
