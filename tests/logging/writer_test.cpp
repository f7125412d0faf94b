/*
 * Tests LogWriter and the logging calls debug, info, warn, write_event and flush. Most tests use
 * the RoutedLog fixture, whose fake clock and writer the test drives directly. Others use a bare
 * LogWriter over a temporary folder, in the order construct, open(day), start(), push(day, text),
 * flush. Lines pushed before start wait in the queue until the writer thread runs. Each UTC day
 * gets its own file, "orvik.log." plus the day.
 */
#include "logging/writer.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

#include "log_test_support.hpp"
#include "logging/log.hpp"
#include "logging/time_text.hpp"

namespace orvik::logging {
namespace {

using test::FakeClock;
using namespace std::chrono_literals;

// By the cases below, orvik::db passes at info but not debug, hyper passes at warn but not info,
// and event fields follow the message as key=value.
TEST(LogWriter, WritesOnlyWhatPassesTheFilter) {
    RoutedLog log;
    debug("orvik::db", "not written");
    info("orvik::db", "pool opened with {} connections", 10);
    info("hyper", "not written either");
    warn("hyper", "connection reset");
    write_event(Level::Info, "orvik::api_server", "[api] listening", {{"port", "4567"}});
    write_event(Level::Debug, "orvik::api_server", "dropped by the filter", {{"port", "1"}});
    // Writes go through the queue, so the file is read only after flush.
    flush();
    EXPECT_EQ(file_lines(log.file("2026-12-14")),
              (std::vector<std::string>{
                  "2026-12-14T12:00:00.000000Z  INFO orvik::db: pool opened with 10 connections",
                  "2026-12-14T12:00:00.000000Z  WARN hyper: connection reset",
                  "2026-12-14T12:00:00.000000Z  INFO orvik::api_server: [api] listening port=4567",
              }));
}

TEST(LogWriter, RollsOverAtUtcMidnightNotLocalMidnight) {
    // The clock starts one microsecond before UTC midnight, and true starts the writer thread
    // (compare the false case further down).
    RoutedLog log(1024, true, FakeClock::utc(2026, 12, 14, 23, 59, 59) + 999999us);
    // Fourteen hours east of UTC: local midnight falls at 10:00 UTC.
    log.env.set("TZ", "<+14>-14");
    // In POSIX TZ syntax the offset sign is inverted, so "-14" means fourteen hours ahead; tzset
    // makes the C library reread TZ.
    tzset();
    info("orvik", "last line of the 14th");
    // Two microseconds later it is 00:00:00.000001 on the 15th UTC, so the file changes.
    log.clock->advance(2us);
    info("orvik", "first line of the 15th");
    log.clock->set(FakeClock::utc(2026, 12, 15, 9, 59, 59));
    info("orvik", "before local midnight");
    log.clock->set(FakeClock::utc(2026, 12, 15, 10, 0, 1));
    info("orvik", "after local midnight");
    flush();
    // TZ is restored and reread before the checks, so later tests run in the usual zone.
    log.env.set("TZ", std::nullopt);
    tzset();

    EXPECT_EQ(file_lines(log.file("2026-12-14")),
              (std::vector<std::string>{"2026-12-14T23:59:59.999999Z  INFO orvik: last line of the 14th"}));
    EXPECT_EQ(file_lines(log.file("2026-12-15")),
              (std::vector<std::string>{
                  "2026-12-15T00:00:00.000001Z  INFO orvik: first line of the 15th",
                  "2026-12-15T09:59:59.000000Z  INFO orvik: before local midnight",
                  "2026-12-15T10:00:01.000000Z  INFO orvik: after local midnight",
              }));
    // Local midnight at 10:00 UTC did not start a third file.
    EXPECT_FALSE(std::filesystem::exists(log.file("2026-12-16")));
}

TEST(LogWriter, AppendsToAnExistingDailyFile) {
    test::TempEnv env;
    // utc_day gives the day key that open and push take.
    const auto day = utc_day(FakeClock::utc(2026, 12, 14));
    std::filesystem::create_directories(env.log_dir());
    {
        // A file from an earlier run shows that open appends rather than truncates.
        std::ofstream earlier(env.log_dir() / "orvik.log.2026-12-14");
        earlier << "an earlier run\n";
    }
    LogWriter writer(env.log_dir(), 16);
    ASSERT_TRUE(writer.open(day).has_value());
    ASSERT_TRUE(writer.start().has_value());
    writer.push(day, "this run\n");
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ(test::read_file(env.log_dir() / "orvik.log.2026-12-14"), "an earlier run\nthis run\n");
}

TEST(LogWriter, KeepsThePreviousFileWhenTheNextDayCannotBeCreated) {
    RoutedLog log(1024, true, FakeClock::utc(2026, 12, 14, 23, 59, 59));
    // A folder at that path makes creating the 15th's file fail. The later line then goes to the
    // 14th's file but keeps its own timestamp.
    std::filesystem::create_directories(log.file("2026-12-15"));  // a folder where the file should go
    info("orvik", "before midnight");
    log.clock->advance(2s);
    info("orvik", "after midnight");
    flush();
    const auto lines = file_lines(log.file("2026-12-14"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "2026-12-15T00:00:01.000000Z  INFO orvik: after midnight");
}

TEST(LogWriter, FullQueueDropsNewLinesWithoutWaiting) {
    // The writer thread is not running, so nothing drains the queue: a caller
    // that waited for room would hang here.
    RoutedLog log(4, false);
    for (int i = 0; i < 10; ++i) info("orvik", "line {}", i);
    EXPECT_FALSE(log.writer->push(utc_day(FakeClock::utc(2026, 12, 14)), "one more\n"));
    EXPECT_EQ(log.writer->dropped(), 7u);
    // The timed flush gives up and returns false because no thread drains the queue.
    EXPECT_FALSE(log.writer->flush(10ms));  // nobody writes yet

    ASSERT_TRUE(log.writer->start().has_value());
    ASSERT_TRUE(log.writer->flush());
    const auto lines = file_lines(log.file("2026-12-14"));
    // Only the first four remain, in order: a full queue drops the newest lines, not the oldest.
    ASSERT_EQ(lines.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(lines[i].ends_with("orvik: line " + std::to_string(i))) << lines[i];

    // Room again once the writer has caught up.
    info("orvik", "after the drain");
    flush();
    EXPECT_EQ(file_lines(log.file("2026-12-14")).size(), 5u);
}

TEST(LogWriter, LinesFromManyThreadsStayWholeAndInOrderPerThread) {
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    // The queue holds every line, so any drop would show in the final check.
    RoutedLog log(kThreads * kLines);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                info("orvik::worker", "thread {} line {} {}", t, i, std::string(40, 'x'));
        });
    for (auto& thread : threads) thread.join();
    flush();

    const std::regex shape(
        R"(2026-12-14T12:00:00\.000000Z  INFO orvik::worker: thread (\d) line (\d+) x{40})");
    std::vector<int> next(kThreads, 0);
    const auto lines = file_lines(log.file("2026-12-14"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        const int t = std::stoi(match[1]);
        // Threads may interleave in the file, but each thread's lines must appear in its own
        // order, and the whole-line regex rejects torn lines.
        EXPECT_EQ(std::stoi(match[2]), next[t]++);
    }
    EXPECT_EQ(log.writer->dropped(), 0u);
}

TEST(LogWriter, DestructionWritesWhatIsQueued) {
    test::TempEnv env;
    const auto day = utc_day(FakeClock::utc(2026, 12, 14));
    {
        LogWriter writer(env.log_dir(), 100);
        ASSERT_TRUE(writer.open(day).has_value());
        // All 50 pushes fit in the queue of 100 before the thread starts; leaving the scope must
        // write them.
        for (int i = 0; i < 50; ++i) writer.push(day, "line\n");
        ASSERT_TRUE(writer.start().has_value());
    }
    EXPECT_EQ(file_lines(env.log_dir() / "orvik.log.2026-12-14").size(), 50u);
}

TEST(LogWriter, OpenFailsWithAClearErrorWhenTheFolderCannotBeMade) {
    test::TempEnv env;
    std::filesystem::create_directories(env.state_home() / "Orvik");
    // A regular file where the log folder should be makes creating the folder fail, so open must
    // name both the step and the file.
    std::ofstream(env.log_dir()) << "a file where the folder should be";
    LogWriter writer(env.log_dir(), 4);
    auto opened = writer.open(utc_day(FakeClock::utc(2026, 12, 14)));
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().find("could not open log file"), std::string::npos) << opened.error();
    EXPECT_NE(opened.error().find("orvik.log.2026-12-14"), std::string::npos) << opened.error();
}

}  // namespace
}  // namespace orvik::logging
