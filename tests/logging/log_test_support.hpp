/*
 * Shared helpers for logging tests: a guard that sends the process's log events to a writer in a
 * private environment under a fake clock, and functions that read a log file back as lines.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "logging/time_text.hpp"
#include "logging/writer.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_env.hpp"

namespace orvik::logging {

// A private environment, a fake clock and a writer of the test's own that
// the process's events go to while the object lives.
struct RoutedLog {
    // Opens the writer on the clock's starting day and, unless start is false, starts it. It then
    // routes process events to it, keeping the previous target to restore later. Members are built
    // in declaration order, so env exists before the writer takes its log folder.
    explicit RoutedLog(std::size_t capacity = 1024, bool start = true,
                       std::chrono::system_clock::time_point when = test::FakeClock::utc(2026, 12, 14, 12, 0,
                                                                                         0))
        : clock(when), writer(std::make_unique<LogWriter>(env.log_dir(), capacity)) {
        EXPECT_TRUE(writer->open(utc_day(when)).has_value());
        if (start) {
            EXPECT_TRUE(writer->start().has_value());
        }
        previous = route_process_events(writer.get());
    }
    // Routing is restored in the destructor body, before the members are destroyed, so no event
    // goes to a writer that no longer exists.
    ~RoutedLog() { route_process_events(previous); }

    // Path of the daily log file for a day given as text.
    std::filesystem::path file(const char* day) const {
        return env.log_dir() / (std::string("orvik.log.") + day);
    }

    test::TempEnv env;
    test::ScopedFakeClock clock;
    std::unique_ptr<LogWriter> writer;
    LogWriter* previous = nullptr;
};

// A final newline adds no empty entry, while inner empty lines are kept: a, newline, newline, b,
// newline gives a, an empty line and b. Empty text gives no lines.
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

inline std::vector<std::string> file_lines(const std::filesystem::path& path) {
    return split_lines(test::read_file(path));
}

}  // namespace orvik::logging
