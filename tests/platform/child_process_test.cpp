/*
 * Tests run_child using a shell script, record-args, placed first on PATH. The script appends each
 * argument it receives to the file named in RECORDED, one per line, and exits with EXIT_STATUS or
 * 0. A test can therefore compare exactly what the child received. file_uri is checked on plain
 * and escaped paths.
 */
#include "platform/child_process.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/file_manager.hpp"
#include "support/temp_env.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;

// A program first on PATH that records its arguments, one a line.
class RecordingProgram : public ::testing::Test {
protected:
    RecordingProgram() {
        fs::create_directories(bin);
        std::ofstream(bin / "record-args")
            << "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$RECORDED\"; done\n"
               "exit \"${EXIT_STATUS:-0}\"\n";
        // owner_all sets the execute bit, without which the exec fails.
        fs::permissions(bin / "record-args", fs::perms::owner_all);
        env.set("PATH", bin.string() + ":/usr/bin:/bin");
        env.set("RECORDED", recorded.string());
    }
    test::TempEnv env;
    fs::path bin = env.root() / "bin";
    fs::path recorded = env.root() / "recorded.txt";
};

TEST_F(RecordingProgram, ArgumentsTravelAsTheyAreAndNoShellReadsThem) {
    // If a shell parsed this argument, $(touch ...) would create "ran" and the backticks and pipe
    // would change the argument list.
    std::string argument = "https://example.org/a?b=$(touch " + (env.root() / "ran").string() + ");c `id` |x";
    auto code = run_child({"record-args", argument, "two words"});
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0);
    // Each argument arrives byte for byte as its own line.
    EXPECT_EQ(test::read_file(recorded), argument + "\ntwo words\n");
    EXPECT_FALSE(fs::exists(env.root() / "ran"));
}

TEST_F(RecordingProgram, ExitStatusAndAProgramThatCannotStart) {
    env.set("EXIT_STATUS", "4");
    EXPECT_EQ(run_child({"record-args"}).value_or(-1), 4);
    auto missing = run_child({"no-such-program-here"});
    ASSERT_FALSE(missing);
    // The error gives the program name and the system's text for the failed exec.
    EXPECT_EQ(missing.error(), "could not start no-such-program-here: No such file or directory");
}

TEST(FileUri, EscapesEverythingButUnreservedCharactersAndSlashes) {
    EXPECT_EQ(file_uri("/home/me/orvik-diagnostics-1.zip"), "file:///home/me/orvik-diagnostics-1.zip");
    // The space becomes %20, the comma %2C, and é its two UTF-8 bytes; slashes are kept.
    EXPECT_EQ(file_uri("/a b/c,d/é"), "file:///a%20b/c%2Cd/%C3%A9");
}

}  // namespace
}  // namespace orvik::platform
