#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace orvik::logging {

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR"
std::string_view level_text(Level level);

// One log line, line feed included:
// "2026-12-14T10:11:12.123456Z  INFO orvik::db: message name=value"
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields);

// "orvik.log.2026-12-14" for the UTC day `day` (days since 1970-01-01).
std::string daily_file_name(std::int64_t day);

// "2026-12-14T10:11:12.5+00:00" with the fraction in 0, 3, 6 or 9 digits.
std::string format_panic_time(std::chrono::system_clock::time_point when);

struct PanicReport {
    std::string time;
    std::string thread;
    std::string location;
    std::string message;
    // Frames, one per line, each line ending with a line feed.
    std::string backtrace;
};

// The block appended to orvik-panic.log, from its leading empty line to the
// closing row of equals signs.
std::string format_panic_block(const PanicReport& report);

}  // namespace orvik::logging
