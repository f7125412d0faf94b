/*
 * Tests the pure text side of logging: which level and target pairs pass the filter, the exact
 * event line layout, the daily file name, the panic block and its time text. It also tests the
 * conversion from Unix seconds to calendar fields. Every case builds times with the fake clock's
 * UTC constructor, so results do not depend on the local time zone or the real clock.
 */
#include "logging/line_format.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "logging/log.hpp"
#include "logging/time_text.hpp"
#include "support/fake_clock.hpp"

namespace orvik::logging {
namespace {

using test::FakeClock;
using namespace std::chrono_literals;

// The program's own targets, including the bare namespace name, pass at Info and above. Any other
// target, such as hyper or glib::Gtk, needs Warn or above.
TEST(LogFilter, PassesOrvikAtInfoAndOthersAtWarn) {
    struct Case {
        Level level;
        const char* target;
        bool passes;
    };
    const Case cases[] = {
        {Level::Debug, "orvik::db", false}, {Level::Info, "orvik::db", true},
        {Level::Warn, "orvik::db", true},   {Level::Error, "orvik::indexing::obsidian", true},
        {Level::Trace, "orvik", false},     {Level::Info, "orvik", true},
        {Level::Info, "hyper", false},      {Level::Debug, "hyper", false},
        {Level::Warn, "hyper", true},       {Level::Error, "glib::Gtk", true},
    };
    // The level is printed as an integer so a failing row can be identified.
    for (const auto& c : cases)
        EXPECT_EQ(enabled(c.level, c.target), c.passes)
            << "level " << static_cast<int>(c.level) << " " << c.target;
}

// The time is printed with six fraction digits and a Z, and the level is right-aligned to five
// characters, so INFO and WARN get a leading space. Then come the target, a colon, the message,
// each field as key=value, and a newline.
TEST(LogLine, ExactFormat) {
    struct Case {
        const char* name;
        std::chrono::system_clock::time_point when;
        Level level;
        const char* target;
        const char* message;
        std::vector<Field> fields;
        const char* line;
    };
    // Base time with a zero fraction; rows add sub-second offsets to it.
    const auto at = FakeClock::utc(2026, 12, 14, 10, 11, 12);
    // Fractions are truncated: 123456789 ns prints .123456, and 999999999 ns on a day's last
    // second prints .999999 without rolling into the next day. A debug_field value is printed
    // quoted, with its quotes and newline escaped.
    const Case cases[] = {
        {"info, micro-seconds truncated",
         at + 123456789ns,
         Level::Info,
         "orvik::db",
         "opened pool",
         {},
         "2026-12-14T10:11:12.123456Z  INFO orvik::db: opened pool\n"},
        {"whole second keeps six digits",
         at,
         Level::Warn,
         "hyper",
         "slow",
         {},
         "2026-12-14T10:11:12.000000Z  WARN hyper: slow\n"},
        {"fields after the message",
         at + 5us,
         Level::Error,
         "orvik::panic",
         "panic: boom",
         {{"thread", "main"}, {"location", "src/a.cpp:1:2"}},
         "2026-12-14T10:11:12.000005Z ERROR orvik::panic: panic: boom thread=main location=src/a.cpp:1:2\n"},
        {"debug level", at, Level::Debug, "orvik", "x", {}, "2026-12-14T10:11:12.000000Z DEBUG orvik: x\n"},
        {"trace level", at, Level::Trace, "orvik", "x", {}, "2026-12-14T10:11:12.000000Z TRACE orvik: x\n"},
        {"debug-form field is quoted",
         at,
         Level::Info,
         "orvik::api_server",
         "[api] request",
         {debug_field("path", "/a \"b\"\n")},
         "2026-12-14T10:11:12.000000Z  INFO orvik::api_server: [api] request path=\"/a \\\"b\\\"\\n\"\n"},
        {"leap day, last microsecond of the day",
         FakeClock::utc(2000, 2, 29, 23, 59, 59) + 999999999ns,
         Level::Info,
         "orvik",
         "m",
         {},
         "2000-02-29T23:59:59.999999Z  INFO orvik: m\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_line(c.when, c.level, c.target, c.message, c.fields), c.line) << c.name;
}

// The file name follows the UTC date: the last microsecond of a day keeps that day, midnight
// starts the next, and times before the Unix epoch still get their own date.
TEST(LogLine, DailyFileNameIsTheUtcDate) {
    struct Case {
        std::chrono::system_clock::time_point when;
        const char* name;
    };
    const Case cases[] = {
        {FakeClock::utc(2026, 12, 14, 0, 0, 0), "orvik.log.2026-12-14"},
        {FakeClock::utc(2026, 12, 14, 23, 59, 59) + 999999us, "orvik.log.2026-12-14"},
        {FakeClock::utc(2026, 12, 15, 0, 0, 0), "orvik.log.2026-12-15"},
        {FakeClock::utc(2028, 2, 29, 12, 0, 0), "orvik.log.2028-02-29"},
        {FakeClock::utc(1969, 12, 31, 23, 0, 0), "orvik.log.1969-12-31"},
    };
    for (const auto& c : cases) EXPECT_EQ(daily_file_name(utc_day(c.when)), c.name);
}

// The panic time uses the fewest of 0, 3, 6 or 9 fraction digits that show the fraction exactly:
// 500 ms gives .500, 123456 us gives .123456, and 123000001 ns needs all nine.
TEST(PanicBlock, TimeShowsOnlyTheFractionItNeeds) {
    struct Case {
        std::chrono::nanoseconds fraction;
        const char* text;
    };
    const Case cases[] = {
        {0ns, "2026-12-14T10:11:12+00:00"},           {500ms, "2026-12-14T10:11:12.500+00:00"},
        {1ms, "2026-12-14T10:11:12.001+00:00"},       {123456us, "2026-12-14T10:11:12.123456+00:00"},
        {1us, "2026-12-14T10:11:12.000001+00:00"},    {123000001ns, "2026-12-14T10:11:12.123000001+00:00"},
        {7ns, "2026-12-14T10:11:12.000000007+00:00"},
    };
    const auto at = FakeClock::utc(2026, 12, 14, 10, 11, 12);
    for (const auto& c : cases) EXPECT_EQ(format_panic_time(at + c.fraction), c.text);
}

// Labels are padded so values start in one column. The message is copied raw, so its second line
// starts at the left edge, and the backtrace follows unchanged. The version line is added by the
// formatter, not taken from the report.
TEST(PanicBlock, ExactLayout) {
    PanicReport report{"2026-12-14T10:11:12+00:00", "<unnamed>", "src/db/pool.cpp:10:5", "first\nsecond",
                       "   0: orvik::db::open\n             at src/db/pool.cpp:10\n"};
    EXPECT_EQ(format_panic_block(report),
              "\n"
              "===== ORVIK PANIC =====\n"
              "time:      2026-12-14T10:11:12+00:00\n"
              "version:   1.10.2\n"
              "thread:    <unnamed>\n"
              "location:  src/db/pool.cpp:10:5\n"
              "message:   first\nsecond\n"
              "backtrace:\n"
              "   0: orvik::db::open\n"
              "             at src/db/pool.cpp:10\n"
              "=======================\n");
}

// Checks calendar conversion at the epoch, one second before it (which lands in the previous
// year), a leap day and far-future times.
TEST(TimeText, CivilDatesAcrossEras) {
    struct Case {
        std::int64_t unix_seconds;
        std::int64_t year;
        unsigned month, day, hour, minute, second;
    };
    const Case cases[] = {
        {0, 1970, 1, 1, 0, 0, 0},
        {-1, 1969, 12, 31, 23, 59, 59},
        {951782400, 2000, 2, 29, 0, 0, 0},
        {4102444799, 2099, 12, 31, 23, 59, 59},
        {1797206400, 2026, 12, 14, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const auto t = civil_from_unix(c.unix_seconds, 0);
        EXPECT_EQ(t.year, c.year) << c.unix_seconds;
        EXPECT_EQ(t.month, c.month) << c.unix_seconds;
        EXPECT_EQ(t.day, c.day) << c.unix_seconds;
        EXPECT_EQ(t.hour, c.hour) << c.unix_seconds;
        EXPECT_EQ(t.minute, c.minute) << c.unix_seconds;
        EXPECT_EQ(t.second, c.second) << c.unix_seconds;
    }
}

}  // namespace
}  // namespace orvik::logging
