/*
 * Builds the text of log lines, daily file names and panic blocks on top of the fixed-buffer date
 * helpers, sizing each string once before appending to it.
 */
#include "logging/line_format.hpp"

#include "core/version.hpp"
#include "logging/time_text.hpp"

namespace orvik::logging {

// Every level text is five characters, padded on the left, so the message column lines up. The
// return after the switch covers values outside the enum.
std::string_view level_text(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return " INFO";
        case Level::Warn:
            return " WARN";
        case Level::Error:
            return "ERROR";
    }
    return "ERROR";
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields) {
    FixedText<40> stamp;
    put_event_time(stamp, civil_from(when));
    // Reserves the exact length. The 7 is the level's five characters plus the blank on each side,
    // the 2 is ": ", the 1 is the line feed, and each field adds a blank and "=". A 27-character
    // stamp with target "orvik::db" and message "ok" gives 27+7+9+2+2+1 = 48.
    std::size_t size = stamp.size + 7 + target.size() + 2 + message.size() + 1;
    for (const auto& field : fields) size += 2 + field.name.size() + field.value.size();
    std::string line;
    line.reserve(size);
    line.append(stamp.data, stamp.size);
    line += ' ';
    line += level_text(level);
    line += ' ';
    line += target;
    line += ": ";
    line += message;
    for (const auto& field : fields) {
        line += ' ';
        line += field.name;
        line += '=';
        line += field.value;
    }
    line += '\n';
    return line;
}

std::string daily_file_name(std::int64_t day) {
    FixedText<40> name;
    put_daily_file_name(name, day);
    return std::string(name.data, name.size);
}

std::string format_panic_time(std::chrono::system_clock::time_point when) {
    FixedText<48> text;
    put_panic_time(text, civil_from(when));
    return std::string(text.data, text.size);
}

std::string format_panic_block(const PanicReport& report) {
    std::string block;
    block.reserve(256 + report.message.size() + report.backtrace.size());
    block += "\n===== ORVIK PANIC =====\n";
    block += "time:      " + report.time + "\n";
    block += "version:   " + std::string(kAppVersion) + "\n";
    block += "thread:    " + report.thread + "\n";
    block += "location:  " + report.location + "\n";
    block += "message:   " + report.message + "\n";
    block += "backtrace:\n";
    block += report.backtrace;
    // A last frame without a line feed still gets one, so the closing row starts on its own line.
    // An empty backtrace adds nothing here.
    if (!report.backtrace.empty() && report.backtrace.back() != '\n') block += '\n';
    block += "=======================\n";
    return block;
}

}  // namespace orvik::logging
