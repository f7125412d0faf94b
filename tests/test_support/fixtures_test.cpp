/*
 * Checks the two test fixtures. `TempEnv` must make the core path functions resolve into its
 * private tree with the runtime folder at 0700. It must also remove that tree and restore HOME
 * when it goes. A scoped fake clock must move only when told, from any thread, and its wall time
 * may jump back while steady time does not.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_env.hpp"

namespace orvik::test {
namespace {

using namespace std::chrono_literals;

TEST(TempEnv, PointsEveryFolderIntoAPrivateTreeAndCleansUp) {
    const char* home_before = std::getenv("HOME");
    // Copied now, because the pointer `getenv` returns may not stay valid once `setenv` runs.
    const std::string saved = home_before != nullptr ? home_before : "";
    std::filesystem::path root;
    {
        TempEnv env;
        root = env.root();
        EXPECT_EQ(core::home_dir(), env.home());
        EXPECT_EQ(core::xdg_data_home(), env.data_home());
        EXPECT_EQ(core::xdg_config_home(), env.config_home());
        EXPECT_EQ(core::xdg_runtime_dir(), env.runtime_dir());
        EXPECT_EQ(core::log_dir(), env.log_dir());
        struct stat info {};
        ASSERT_EQ(stat(env.runtime_dir().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        // Leaves nested, non-empty folders so the removal below is tested on a real tree.
        std::filesystem::create_directories(env.log_dir());
    }
    EXPECT_FALSE(std::filesystem::exists(root));
    const char* home_after = std::getenv("HOME");
    EXPECT_EQ(home_after != nullptr ? home_after : "", saved);
}

TEST(FakeClock, MovesOnlyWhenToldAndFromAnyThread) {
    ScopedFakeClock clock(FakeClock::utc(2026, 12, 14, 23, 59, 59));
    const auto steady = core::steady_now();
    EXPECT_EQ(core::now(), FakeClock::utc(2026, 12, 14, 23, 59, 59));
    std::thread([&] { clock->advance(2s); }).join();
    // Two seconds from one second before midnight lands one second into the next day.
    EXPECT_EQ(core::now(), FakeClock::utc(2026, 12, 15, 0, 0, 1));
    EXPECT_EQ(core::steady_now() - steady, 2s);
    // Setting the wall clock back leaves steady time at its two-second advance.
    clock->set(FakeClock::utc(2026, 12, 14, 0, 0, 0));  // the wall clock may jump back
    EXPECT_EQ(core::now(), FakeClock::utc(2026, 12, 14));
    EXPECT_EQ(core::steady_now() - steady, 2s);  // the steady one never does
}

}  // namespace
}  // namespace orvik::test
