#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "support/orvik_process.hpp"

namespace orvik::app {
namespace {

namespace fs = std::filesystem;

class HeadlessStartup : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("orvik-startup-" + std::to_string(std::random_device{}()));
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(HeadlessStartup, AnswersUnknownCommandsAndEndsOnEof) {
    test::OrvikProcess orvik(root_, {"--headless"});
    auto reply = orvik.request("x");
    EXPECT_EQ(reply.value("error", ""), "Command x not found");
    // Names match byte for byte: other case, a trailing blank, cut short.
    for (std::string name : {"Open_url", "open_url ", "open_ur"}) {
        EXPECT_EQ(orvik.request(name).value("error", ""), "Command " + name + " not found") << name;
    }
    orvik.close_stdin();
    EXPECT_EQ(orvik.wait(), 0) << orvik.stderr_text();
}

TEST_F(HeadlessStartup, VersionAndHelp) {
    std::string out;
    EXPECT_EQ(test::OrvikProcess::run_to_end(root_, {"--version"}, std::chrono::seconds(10), &out), 0);
    EXPECT_EQ(out, "Orvik v1.10.2\n");
    EXPECT_EQ(test::OrvikProcess::run_to_end(root_, {"--help"}, std::chrono::seconds(10), &out), 0);
    EXPECT_NE(out.find("--headless"), std::string::npos);
    std::string err;
    EXPECT_EQ(test::OrvikProcess::run_to_end(root_, {"--bogus"}, std::chrono::seconds(10), &out, &err), 2);
    EXPECT_NE(err.find("unknown option --bogus"), std::string::npos);
}

TEST_F(HeadlessStartup, SecondLaunchShowsTheRunningWindow) {
    test::OrvikProcess first(root_, {"--headless"});
    // A request proves the first process is serving before the second starts.
    ASSERT_EQ(first.request("x").value("error", ""), "Command x not found");

    EXPECT_EQ(test::OrvikProcess::run_to_end(root_, {"--headless"}), 0);
    EXPECT_TRUE(first.wait_event("show-window").has_value());

    EXPECT_EQ(test::OrvikProcess::run_to_end(root_, {"--headless", "orvik://search?q=x"}), 0);
    auto link = first.wait_event("deep-link://new-url");
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ((*link)["payload"], nlohmann::json::array({"orvik://search?q=x"}));
    EXPECT_TRUE(first.wait_event("show-window").has_value());

    // Two arguments after the program path: no deep link, the window is still shown.
    EXPECT_EQ(test::OrvikProcess::run_to_end(root_, {"--headless", "a", "orvik://search?q=y"}), 0);
    EXPECT_TRUE(first.wait_event("show-window").has_value());
    EXPECT_FALSE(first.wait_event("deep-link://new-url", std::chrono::milliseconds(300)).has_value());
}

TEST_F(HeadlessStartup, RuntimeFolderIsPrivate) {
    test::OrvikProcess orvik(root_, {"--headless"});
    ASSERT_EQ(orvik.request("x").value("error", ""), "Command x not found");
    auto status = fs::status(root_ / "runtime" / "orvik");
    EXPECT_EQ(status.permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace orvik::app
