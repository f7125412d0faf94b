/*
 * Tests the opener from make_xdg_opener against a fake xdg-open script placed first on PATH. The
 * script appends each argument to the file named in OPENED and exits with OPEN_STATUS or 0. That
 * shows what the opener passed, and lets a test force a failing exit. file_uri is checked as well.
 */
#include "platform/desktop_opener.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/child_process.hpp"
#include "support/temp_env.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;

// A stand-in xdg-open first on PATH that records its arguments, one a line.
class FakeXdgOpen : public ::testing::Test {
protected:
    FakeXdgOpen() {
        fs::create_directories(bin);
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\n"
                                           "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$OPENED\"; done\n"
                                           "exit \"${OPEN_STATUS:-0}\"\n";
        // Without the execute bit the opener could not start the script.
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        env.set("PATH", bin.string() + ":/usr/bin:/bin");
        env.set("OPENED", opened.string());
    }
    test::TempEnv env;
    fs::path bin = env.root() / "bin";
    fs::path opened = env.root() / "opened.txt";
};

TEST_F(FakeXdgOpen, TheTargetTravelsAsOneArgumentAndNoShellReadsIt) {
    auto opener = make_xdg_opener();
    std::string target = "https://example.org/a?b=$(touch " + (env.root() / "ran").string() + ");c `id` |x";
    ASSERT_TRUE(opener->open(target));
    // One recorded line means the target arrived as exactly one argument.
    EXPECT_EQ(test::read_file(opened), target + "\n");
    // No "ran" file means the $(touch ...) inside the target was never run by a shell.
    EXPECT_FALSE(fs::exists(env.root() / "ran"));
}

TEST_F(FakeXdgOpen, ALauncherThatFailsIsReported) {
    env.set("OPEN_STATUS", "4");
    auto opened_status = make_xdg_opener()->open("https://example.org/");
    ASSERT_FALSE(opened_status);
    // A non-zero exit becomes an error that carries the status.
    EXPECT_EQ(opened_status.error(), "xdg-open exited with status 4");
    // A PATH holding only a folder without xdg-open makes the lookup fail.
    env.set("PATH", (env.root() / "empty").string());
    auto missing = make_xdg_opener()->open("https://example.org/");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "could not start xdg-open: No such file or directory");
}

TEST(FileUri, EscapesEverythingButUnreservedCharactersAndSlashes) {
    EXPECT_EQ(file_uri("/home/me/orvik-diagnostics-1.zip"), "file:///home/me/orvik-diagnostics-1.zip");
    // Only unreserved characters and slashes are kept; é becomes %C3%A9, one escape per UTF-8
    // byte.
    EXPECT_EQ(file_uri("/a b/c,d/é"), "file:///a%20b/c%2Cd/%C3%A9");
}

}  // namespace
}  // namespace orvik::platform
