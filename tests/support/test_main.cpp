#include <gtest/gtest.h>

#include "support/child_mode.hpp"
#include "support/connect_guard.hpp"

int main(int argc, char** argv) {
    // Keeps the connect guard in every test executable.
    if (!orvik::test::connect_guard_linked()) return 1;
    if (auto code = orvik::test::run_requested_child_mode(argc, argv)) return *code;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
