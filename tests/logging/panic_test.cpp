/*
 * Tests crash reporting. In-process cases report a caught exception or text, then check the block
 * appended to the panic file, the ERROR event in the daily log and the message on stderr.
 * Child-process cases let exceptions escape, call terminate or raise fatal signals. They check
 * that each child still exits normally with code 101 after writing the same report. read_blocks
 * parses the panic file into fields, and the regexes check the parts that vary between runs.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <source_location>
#include <stdexcept>
#include <thread>

#include "log_test_support.hpp"
#include "logging/log.hpp"
#include "support/child_mode.hpp"

namespace orvik::logging {
namespace {

using test::FakeClock;

// Field values of one panic block, without their labels.
struct Block {
    std::string time, version, thread, location, message, backtrace;
};

// Splits orvik-panic.log into its blocks, checking the frame of each.
std::vector<Block> read_blocks(const std::filesystem::path& path) {
    const std::string text = test::read_file(path);
    // Each block opens with an empty line plus the banner and closes with the line of equals
    // signs; a missing closing line stops parsing with a failure.
    const std::string head = "\n===== ORVIK PANIC =====\n";
    const std::string tail = "=======================\n";
    std::vector<Block> blocks;
    std::size_t at = 0;
    while (at < text.size()) {
        EXPECT_EQ(text.compare(at, head.size(), head), 0)
            << "block must start with an empty line and the banner";
        const auto end = text.find(tail, at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "block without its closing line";
            break;
        }
        // The body is everything between the banner and the closing line; at then moves past the
        // closing line to the next block.
        const std::string body = text.substr(at + head.size(), end - at - head.size());
        at = end + tail.size();
        // Reads one labelled single-line field at pos, checks its label and moves pos to the start
        // of the next line.
        auto field = [&](const std::string& label, std::size_t& pos) {
            EXPECT_EQ(body.compare(pos, label.size(), label), 0) << "expected " << label << " in\n" << body;
            const auto line_end = body.find('\n', pos);
            std::string value = body.substr(pos + label.size(), line_end - pos - label.size());
            pos = line_end + 1;
            return value;
        };
        Block block;
        std::size_t pos = 0;
        block.time = field("time:      ", pos);
        block.version = field("version:   ", pos);
        block.thread = field("thread:    ", pos);
        block.location = field("location:  ", pos);
        // The message may span lines, so it runs up to the backtrace label instead of the next
        // newline. 11 is the length of the padded message label, and 12 the length of the
        // newline-framed backtrace label.
        const auto trace = body.find("\nbacktrace:\n", pos);
        EXPECT_NE(trace, std::string::npos);
        EXPECT_EQ(body.compare(pos, 11, "message:   "), 0);
        block.message = body.substr(pos + 11, trace - pos - 11);
        block.backtrace = body.substr(trace + 12);
        blocks.push_back(block);
    }
    return blocks;
}

// Panic times in blocks show zero, three, six or nine fraction digits followed by a +00:00 offset.
const std::regex kPanicTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
// A backtrace is one or more indented numbered frame lines, each optionally followed by an
// indented at line.
const std::regex kFrames(R"((\s+\d+: [^\n]+\n(\s+at [^\n]+\n)?)+)");

void expect_frames(const std::string& backtrace) {
    EXPECT_TRUE(std::regex_match(backtrace, kFrames)) << backtrace;
}

// Each payload kind maps to message text. An exception gives its what(), a thrown std::string or C
// string gives itself, and any other type gives a fixed placeholder.
TEST(CaughtPanic, WritesTheBlockAndTheEventAndTheProcessGoesOn) {
    struct Case {
        const char* name;
        std::function<void()> throw_it;
        const char* message;
    };
    const Case cases[] = {
        {"standard exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
        {"text payload", [] { throw std::string("a built text"); }, "a built text"},
        {"fixed text payload", [] { throw "a fixed text"; }, "a fixed text"},
        {"several lines", [] { throw std::logic_error("first\nsecond"); }, "first\nsecond"},
        {"not text", [] { throw 42; }, "<non-string panic payload>"},
    };
    for (const auto& c : cases) {
        RoutedLog log;
        // The location is taken inside the catch block and passed in, so the report must repeat it
        // exactly as file:line:column.
        std::source_location where;
        testing::internal::CaptureStderr();
        try {
            c.throw_it();
        } catch (...) {
            where = std::source_location::current();
            report_caught_panic(std::current_exception(), where);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string location = std::string(where.file_name()) + ":" + std::to_string(where.line()) +
                                     ":" + std::to_string(where.column());

        const auto blocks = read_blocks(log.env.log_dir() / "orvik-panic.log");
        ASSERT_EQ(blocks.size(), 1u) << c.name;
        // The time has no fraction because the fake clock sits on a whole second.
        EXPECT_EQ(blocks[0].time, "2026-12-14T12:00:00+00:00") << c.name;
        EXPECT_EQ(blocks[0].version, "1.10.2");
        EXPECT_EQ(blocks[0].thread, "main") << c.name;
        EXPECT_EQ(blocks[0].location, location) << c.name;
        EXPECT_EQ(blocks[0].message, c.message) << c.name;
        expect_frames(blocks[0].backtrace);

        // The event was flushed with the report, nothing else needed.
        EXPECT_EQ(test::read_file(log.file("2026-12-14")),
                  "2026-12-14T12:00:00.000000Z ERROR orvik::panic: panic: " + std::string(c.message) +
                      " thread=main location=" + location + "\n")
            << c.name;
        // stderr gets a line naming the thread and the location, followed by the message.
        EXPECT_NE(err.find("thread 'main' panicked at " + location + ":\n" + c.message), std::string::npos)
            << err;
    }
}

// Thread names are per thread: an unnamed worker reports <unnamed>, a named one reports its name,
// and the main thread still reports main afterwards.
TEST(CaughtPanic, NamesTheThreadOrSaysUnnamed) {
    struct Case {
        const char* name;  // empty: never named
        const char* expected;
    };
    const Case cases[] = {{"", "<unnamed>"}, {"indexing-scheduler", "indexing-scheduler"}};
    for (const auto& c : cases) {
        RoutedLog log;
        testing::internal::CaptureStderr();
        std::thread([&] {
            if (*c.name != '\0') set_thread_name(c.name);
            EXPECT_EQ(current_thread_name(), c.expected);
            try {
                throw std::runtime_error("task failed");
            } catch (...) {
                report_caught_panic(std::current_exception());
            }
        }).join();
        testing::internal::GetCapturedStderr();
        const auto blocks = read_blocks(log.env.log_dir() / "orvik-panic.log");
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].thread, c.expected);
        EXPECT_NE(
            test::read_file(log.file("2026-12-14")).find(std::string(" thread=") + c.expected + " location="),
            std::string::npos);
    }
    EXPECT_EQ(current_thread_name(), "main");
}

TEST(CaughtPanic, TwoPanicsAppendTwoBlocks) {
    RoutedLog log;
    testing::internal::CaptureStderr();
    report_caught_panic("first failure");
    // Advancing 250 ms shows in the second block as a three-digit fraction.
    log.clock->advance(std::chrono::milliseconds(250));
    report_caught_panic("second failure");
    testing::internal::GetCapturedStderr();
    const auto blocks = read_blocks(log.env.log_dir() / "orvik-panic.log");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].message, "first failure");
    EXPECT_EQ(blocks[1].message, "second failure");
    EXPECT_EQ(blocks[1].time, "2026-12-14T12:00:00.250+00:00");
    // The daily log holds one event line per panic.
    EXPECT_EQ(file_lines(log.file("2026-12-14")).size(), 2u);
}

TEST(CaughtPanic, UnwritableLogFolderStillLogsTheEventAndWarns) {
    RoutedLog log;
    // The panic file's folder is a plain file, so the block cannot be written
    // (a read-only mode would not stop root).
    const auto events = log.env.root() / "events";
    // A second writer in a separate folder takes the events, so only the panic file's folder is
    // broken.
    LogWriter writer(events, 16);
    ASSERT_TRUE(writer.open(utc_day(FakeClock::utc(2026, 12, 14))).has_value());
    ASSERT_TRUE(writer.start().has_value());
    route_process_events(&writer);
    std::filesystem::remove_all(log.env.log_dir());
    std::ofstream(log.env.log_dir()) << "not a folder";

    testing::internal::CaptureStderr();
    report_caught_panic("nowhere to write");
    const std::string err = testing::internal::GetCapturedStderr();
    // Routing goes back to the fixture's writer before the local writer is destroyed at the end of
    // the test.
    route_process_events(log.writer.get());

    EXPECT_TRUE(std::filesystem::is_regular_file(log.env.log_dir()));
    EXPECT_NE(test::read_file(events / "orvik.log.2026-12-14").find("panic: nowhere to write thread=main"),
              std::string::npos);
    // The failed block write still leaves a panic line on stderr.
    EXPECT_NE(err.find("panicked at"), std::string::npos);
}

// ---- panics that end the process, each in a fresh child process ----

ORVIK_CHILD_MODE(throw_on_main) {
    // Each child mode runs in its own process. init_logging sets up logging before anything fails,
    // and the info line must appear just before the panic event.
    init_logging();
    info("orvik::test", "before the panic");
    throw std::runtime_error("the main thread gave up");
}

ORVIK_CHILD_MODE(throw_on_unnamed_thread) {
    init_logging();
    // A non-text payload escapes from a thread that was never named.
    std::thread([] { throw 7; }).join();
    return 0;
}

ORVIK_CHILD_MODE(throw_on_named_thread) {
    init_logging();
    std::thread([] {
        set_thread_name("orvik-sync");
        throw std::logic_error("sync state broken");
    }).join();
    return 0;
}

ORVIK_CHILD_MODE(call_terminate) {
    init_logging();
    std::terminate();
}

ORVIK_CHILD_MODE(fatal_signal) {
    init_logging();
    info("orvik::test", "before the signal");
    // The signal number and how to provoke it come from the environment the parent test sets.
    // abort calls abort, fault writes to a page mapped with no access, thread fires on a named
    // thread, and any other value raises the signal directly.
    const int signal = std::atoi(std::getenv("ORVIK_TEST_SIGNAL"));
    const std::string how = std::getenv("ORVIK_TEST_SIGNAL_HOW");
    auto fire = [&] {
        if (how == "abort") std::abort();
        if (how == "fault") {
            // A real invalid access that the sanitizers do not intercept first.
            void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<volatile int*>(page) = 1;
        }
        // Reached in the raise and thread modes, and after fault if the access did not end the
        // process.
        raise(signal);
    };
    if (how == "thread") {
        std::thread([&] {
            set_thread_name("orvik-ocr");
            fire();
        }).join();
    } else {
        fire();
    }
    return 0;
}

// One row of the child-process tests: mode, extra environment, expected thread name and message,
// and the line expected just before the event.
struct ProcessPanic {
    const char* mode;
    std::vector<std::pair<std::string, std::string>> env;
    const char* thread;
    const char* message;
    const char* line_before;  // last line logged before the panic, if any
};

// Builds a readable case name. Signal rows become names like signal_SEGV_by_fault, because they
// all share one mode.
std::string describe(const ProcessPanic& c) {
    std::string name = c.mode;
    for (const auto& [key, value] : c.env) {
        if (key == "ORVIK_TEST_SIGNAL") name = std::string("signal_") + sigabbrev_np(std::stoi(value));
        if (key == "ORVIK_TEST_SIGNAL_HOW") name += "_by_" + value;
    }
    return name;
}

// Lets gtest print a row by its readable name instead of raw bytes.
void PrintTo(const ProcessPanic& c, std::ostream* out) { *out << describe(c); }
std::string case_name(const ::testing::TestParamInfo<ProcessPanic>& info) { return describe(info.param); }

void expect_process_panic(const ProcessPanic& c) {
    test::TempEnv env;
    const auto child = test::run_child_mode(c.mode, c.env);
    // Even fatal signals must end in a normal exit with code 101, not in death by signal.
    ASSERT_TRUE(child.exited) << c.mode << " signal " << child.signal << "\n" << child.err;
    EXPECT_EQ(child.exit_code, 101) << c.mode << "\n" << child.err;

    const auto blocks = read_blocks(env.log_dir() / "orvik-panic.log");
    ASSERT_EQ(blocks.size(), 1u) << c.mode;
    // The child uses the real clock, so the time is checked by shape only.
    EXPECT_TRUE(std::regex_match(blocks[0].time, kPanicTime)) << blocks[0].time;
    EXPECT_EQ(blocks[0].version, "1.10.2");
    EXPECT_EQ(blocks[0].thread, c.thread) << c.mode;
    // Uncaught panics report no source location.
    EXPECT_EQ(blocks[0].location, "<unknown location>") << c.mode;
    EXPECT_EQ(blocks[0].message, c.message) << c.mode;
    expect_frames(blocks[0].backtrace);

    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::directory_iterator(env.log_dir()))
        if (entry.path().filename().string().starts_with("orvik.log.")) lines = file_lines(entry.path());
    ASSERT_GE(lines.size(), 2u) << c.mode;
    // The first line must be the startup line. When a line is given, the second-to-last must be
    // the one logged before the panic, and the last must be the panic event.
    EXPECT_TRUE(lines.front().ends_with(" INFO orvik::logging: Orvik v1.10.2 started")) << lines.front();
    if (c.line_before != nullptr) {
        EXPECT_TRUE(lines[lines.size() - 2].ends_with(c.line_before)) << c.mode;
    }
    // Regex metacharacters in the message and angle brackets in the thread name are escaped so
    // they match literally. Examples are the parentheses around invalid memory reference and the
    // brackets of <unnamed>.
    const std::regex event(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR orvik::panic: panic: )" +
        std::regex_replace(std::string(c.message), std::regex(R"([()\[\]<>.*+?])"), R"(\$&)") +
        " thread=" + std::regex_replace(std::string(c.thread), std::regex(R"([<>])"), R"(\$&)") +
        " location=<unknown location>");
    EXPECT_TRUE(std::regex_match(lines.back(), event)) << c.mode << ": " << lines.back();
    EXPECT_NE(child.err.find(std::string("thread '") + c.thread + "' panicked at <unknown location>"),
              std::string::npos)
        << child.err;
}

// One test per row, so each child process runs under its own time limit.
class ProcessPanicTest : public ::testing::TestWithParam<ProcessPanic> {};

TEST_P(ProcessPanicTest, EndsWith101AfterTheReport) { expect_process_panic(GetParam()); }

// These rows keep gtest's default index names, since each uses a different mode.
INSTANTIATE_TEST_SUITE_P(
    UncaughtExceptionsAndTerminate, ProcessPanicTest,
    ::testing::Values(
        ProcessPanic{
            "throw_on_main", {}, "main", "the main thread gave up", "INFO orvik::test: before the panic"},
        ProcessPanic{"throw_on_unnamed_thread", {}, "<unnamed>", "<non-string panic payload>", nullptr},
        ProcessPanic{"throw_on_named_thread", {}, "orvik-sync", "sync state broken", nullptr},
        ProcessPanic{"call_terminate", {}, "main", "terminate called without an active exception", nullptr}));

// Environment pairs read by the fatal_signal child mode.
std::vector<std::pair<std::string, std::string>> signal_env(int number, const char* how) {
    return {{"ORVIK_TEST_SIGNAL", std::to_string(number)}, {"ORVIK_TEST_SIGNAL_HOW", how}};
}

constexpr const char* kBeforeSignal = "INFO orvik::test: before the signal";

// The signal rows share one mode, so case_name gives each a unique test name.
INSTANTIATE_TEST_SUITE_P(
    FatalSignals, ProcessPanicTest,
    ::testing::Values(ProcessPanic{"fatal_signal", signal_env(SIGSEGV, "fault"), "main",
                                   "fatal signal SIGSEGV (invalid memory reference)", kBeforeSignal},
                      ProcessPanic{"fatal_signal", signal_env(SIGSEGV, "raise"), "main",
                                   "fatal signal SIGSEGV (invalid memory reference)", kBeforeSignal},
                      ProcessPanic{"fatal_signal", signal_env(SIGABRT, "abort"), "main",
                                   "fatal signal SIGABRT (abort)", kBeforeSignal},
                      ProcessPanic{"fatal_signal", signal_env(SIGBUS, "raise"), "main",
                                   "fatal signal SIGBUS (bus error)", kBeforeSignal},
                      ProcessPanic{"fatal_signal", signal_env(SIGFPE, "raise"), "main",
                                   "fatal signal SIGFPE (arithmetic error)", kBeforeSignal},
                      ProcessPanic{"fatal_signal", signal_env(SIGILL, "raise"), "main",
                                   "fatal signal SIGILL (illegal instruction)", kBeforeSignal},
                      ProcessPanic{"fatal_signal", signal_env(SIGSEGV, "thread"), "orvik-ocr",
                                   "fatal signal SIGSEGV (invalid memory reference)", kBeforeSignal}),
    case_name);

}  // namespace
}  // namespace orvik::logging
