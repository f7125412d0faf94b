#pragma once

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>

namespace orvik::logging {

enum class Level { Trace, Debug, Info, Warn, Error };

// One extra field of an event, written as " name=value" after the message.
struct Field {
    std::string_view name;
    std::string value;
};

// A field recorded for debugging: the value is written quoted and escaped.
Field debug_field(std::string_view name, std::string_view value);

// True when an event of this level and target passes the fixed filter
// "orvik=info,warn"; checked before anything is formatted.
bool enabled(Level level, std::string_view target);

// Formats one line on the calling thread and hands it to the writer queue;
// never waits on disk, drops the line when the queue is full.
void write_event(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {});

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level, target)) return;
    write_event(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Debug, target, format, std::forward<Args>(args)...);
}

// Sees every event that passes the filter, on the calling thread, before it
// is queued. Tests only; an empty function removes it.
using EventObserver = std::function<void(Level level, std::string_view target, std::string_view message)>;
void set_event_observer(EventObserver observer);

// Sets up the daily file, the writer thread and the panic hooks, then logs
// "Orvik v1.10.2 started". Called once, first thing in main; a second call,
// or a log file that cannot be opened, ends the process with code 101.
void init_logging();

// Writes every queued line before returning (bounded by a few seconds);
// called on each orderly exit. init_logging also registers it with atexit.
void flush();

// Names the calling thread in panic reports. Without a name the process's
// main thread reads "main" and every other thread "<unnamed>".
void set_thread_name(std::string_view name);
std::string current_thread_name();

// For task and thread entry points that caught an exception: appends the
// panic block to orvik-panic.log, logs the "panic: " event with the fields
// `thread` and `location`, flushes the queue and returns; the process goes on.
// `where` defaults to the catching site.
void report_caught_panic(std::exception_ptr error,
                         std::source_location where = std::source_location::current()) noexcept;
void report_caught_panic(std::string_view message,
                         std::source_location where = std::source_location::current()) noexcept;

}  // namespace orvik::logging
