/*
 * Drives a headless process over its request channel to read, set and reject the global shortcut.
 * It then starts a second process on the same root to show that the stored accelerator survives a
 * restart.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "support/orvik_process.hpp"

namespace orvik::app {
namespace {

namespace fs = std::filesystem;

TEST(HeadlessShortcut, CommandsWorkAgainstTheRecordingFacility) {
    fs::path root = fs::temp_directory_path() / ("orvik-shortcut-" + std::to_string(std::random_device{}()));
    {
        test::OrvikProcess orvik(root, {"--headless"});
        EXPECT_EQ(orvik.request("get_default_global_shortcut")["ok"], "Control+Alt+Space");
        EXPECT_EQ(orvik.request("get_global_shortcut")["ok"], "Control+Alt+Space");
        EXPECT_TRUE(orvik.request("hotkey_startup_error")["ok"].is_null());
        // The surrounding blanks are trimmed before storing, as the next read shows.
        EXPECT_TRUE(orvik.request("set_global_shortcut", {{"accelerator", " Alt+KeyJ "}})["ok"].is_null());
        EXPECT_EQ(orvik.request("get_global_shortcut")["ok"], "Alt+KeyJ");
        // An unknown key is refused with its parse error, and the stored Alt+KeyJ is kept, as the
        // second process confirms.
        EXPECT_EQ(orvik.request("set_global_shortcut", {{"accelerator", "Alt+Nope"}})["error"],
                  "Could not register Alt+Nope: 'Alt+Nope' is not a valid shortcut: unknown key `Nope`");
        EXPECT_TRUE(orvik.request("remember_window_anchor", {{"x", 1}, {"y", 2}, {"w", 0.5}, {"h", 3}})["ok"]
                        .is_null());
        // In the headless run, screen capture reports that no displays were found.
        EXPECT_EQ(orvik.request("capture_screen_context")["error"],
                  "No displays found. Ensure a monitor is connected.");
        orvik.close_stdin();
        EXPECT_EQ(orvik.wait(), 0) << orvik.stderr_text();
    }
    // A new process registers what was stored.
    {
        test::OrvikProcess orvik(root, {"--headless"});
        EXPECT_EQ(orvik.request("get_global_shortcut")["ok"], "Alt+KeyJ");
        orvik.close_stdin();
        EXPECT_EQ(orvik.wait(), 0);
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace orvik::app
