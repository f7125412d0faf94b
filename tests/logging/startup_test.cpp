/*
 * Checks startup logging end to end, each test in a fresh temporary environment. The first test
 * runs the built program headless and reads the log it leaves. The other two run child modes of
 * the test binary through run_child_mode and then read the log folder. daily_files finds the files
 * named "orvik.log." plus a day, and each test asserts there is exactly one before reading its
 * lines.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "log_test_support.hpp"
#include "logging/log.hpp"
#include "support/child_mode.hpp"
#include "support/test_paths.hpp"

namespace orvik::logging {
namespace {

// The error_code overload turns a missing or unreadable folder into an empty list rather than an
// exception, so the size assertions report the problem.
std::vector<std::filesystem::path> daily_files(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
        if (entry.path().filename().string().starts_with("orvik.log.")) files.push_back(entry.path());
    return files;
}

TEST(Startup, TheProgramsFirstLineIsTheStartMessageAndExitFlushes) {
    test::TempEnv env;
    // EOF on the channel ends the program at once; its lines must be on disk.
    const std::string command = std::string("'") + ORVIK_BINARY + "' --headless </dev/null >/dev/null 2>&1";
    // On POSIX a zero from system means the shell's command exited with status 0.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto files = daily_files(env.log_dir());
    ASSERT_EQ(files.size(), 1u);
    const auto lines = file_lines(files[0]);
    ASSERT_FALSE(lines.empty());
    // The timestamp is UTC to the microsecond, with two spaces before the level.
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(
            R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO orvik::logging: Orvik v1\.10\.2 started)")))
        << lines[0];
}

// With HOME and XDG_STATE_HOME unset, no state folder can be derived. Status 2 marks a failed
// chdir so the parent's exit-code check catches it.
ORVIK_CHILD_MODE(log_without_state_folder) {
    unsetenv("HOME");
    unsetenv("XDG_STATE_HOME");
    if (chdir(std::getenv("ORVIK_TEST_WORKDIR")) != 0) return 2;
    init_logging();
    info("orvik", "written under the working directory");
    return 0;  // the atexit flush writes the line
}

ORVIK_CHILD_MODE(log_many_then_exit) {
    init_logging();
    for (int i = 0; i < 20000; ++i) info("orvik", "line {}", i);
    // std::exit runs atexit handlers but unwinds no stack, so only the exit-time flush can get the
    // 20000 queued lines to disk.
    std::exit(3);
}

TEST(Startup, WithoutAStateFolderLogsGoUnderTheWorkingDirectory) {
    test::TempEnv env;
    const auto workdir = env.root() / "work";
    std::filesystem::create_directories(workdir);
    const auto child =
        test::run_child_mode("log_without_state_folder", {{"ORVIK_TEST_WORKDIR", workdir.string()}});
    ASSERT_EQ(child.exit_code, 0) << child.err;
    const auto files = daily_files(workdir / "Orvik" / "logs");
    ASSERT_EQ(files.size(), 1u);
    const auto lines = file_lines(files[0]);
    // Two lines: the start message and the one written here.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].ends_with("INFO orvik: written under the working directory"));
}

TEST(Startup, ExitWritesEveryQueuedLine) {
    test::TempEnv env;
    const auto child = test::run_child_mode("log_many_then_exit");
    // Status 3 shows the child reached its std::exit call.
    ASSERT_EQ(child.exit_code, 3) << child.err;
    const auto files = daily_files(env.log_dir());
    ASSERT_EQ(files.size(), 1u);
    const auto lines = file_lines(files[0]);
    ASSERT_EQ(lines.size(), 20001u);
    EXPECT_TRUE(lines.back().ends_with("INFO orvik: line 19999"));
}

}  // namespace
}  // namespace orvik::logging
