#include "indexing/sync_interval.hpp"

#include <gtest/gtest.h>

namespace orvik::indexing {
namespace {

TEST(SyncInterval, ClampsAndWakesOnlyOnChange) {
    SyncInterval interval;
    EXPECT_EQ(interval.hours(), 4u);
    int wakes = 0;
    auto subscription = interval.subscribe([&] { ++wakes; });

    struct Case {
        std::uint64_t sent, stored;
        bool changed;
    };
    const Case cases[] = {
        {0, 1, true},    {1, 1, false}, {25, 24, true}, {100, 24, false},
        {24, 24, false}, {4, 4, true},  {4, 4, false},
    };
    int expected_wakes = 0;
    for (const auto& c : cases) {
        const auto version = interval.read().version;
        EXPECT_EQ(interval.set(c.sent), c.changed) << c.sent;
        expected_wakes += c.changed;
        EXPECT_EQ(interval.hours(), c.stored) << c.sent;
        EXPECT_EQ(interval.read().version, version + (c.changed ? 1 : 0)) << c.sent;
        EXPECT_EQ(wakes, expected_wakes) << c.sent;
    }
    subscription.reset();
    interval.set(9);
    EXPECT_EQ(wakes, expected_wakes);
}

}  // namespace
}  // namespace orvik::indexing
