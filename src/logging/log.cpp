/*
 * Filters events, formats them on the calling thread and hands each line to the one process-wide
 * writer. That writer is held in an atomic pointer that init_logging installs once. While the
 * pointer is null, events reach only the test observer. Setup failures print to the standard error
 * stream and end the process with code 101.
 */
#include "logging/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/version.hpp"
#include "logging/line_format.hpp"
#include "logging/panic.hpp"
#include "logging/time_text.hpp"
#include "logging/writer.hpp"

namespace orvik::logging {
namespace {

std::atomic<LogWriter*> g_writer{nullptr};

// The observer is for tests; the flag keeps its lock off the normal path.
std::atomic<bool> g_has_observer{false};

// Allocated on first use and never deleted, so the mutex and the observer stay usable from atexit
// handlers and static destructors that still log.
std::mutex& observer_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

EventObserver& observer() {
    static auto* value = new EventObserver;
    return *value;
}

[[noreturn]] void fatal(std::string_view text) {
    std::fprintf(stderr, "Fatal: failed to set up logging: %.*s\n", static_cast<int>(text.size()),
                 text.data());
    std::exit(101);
}

}  // namespace

Field debug_field(std::string_view name, std::string_view value) {
    std::string quoted;
    quoted.reserve(value.size() + 2);
    quoted += '"';
    for (const char c : value) {
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            case '\t':
                quoted += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    quoted +=
                        fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                else
                    quoted += c;
        }
    }
    quoted += '"';
    return Field{name, std::move(quoted)};
}

bool enabled(Level level, std::string_view target) {
    // Any target beginning with "orvik" needs Info or above, and every other target needs Warn or
    // above. A Debug event for orvik::db is dropped, while a Warn from another library is kept.
    if (target.starts_with("orvik")) return level >= Level::Info;
    return level >= Level::Warn;
}

void set_event_observer(EventObserver next) {
    std::lock_guard lock(observer_mutex());
    // The flag is stored under the lock before the function. write_event re-checks the function
    // itself under the same lock, so a cleared observer is never called.
    g_has_observer.store(static_cast<bool>(next));
    observer() = std::move(next);
}

void write_event(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields) {
    // Checked again here because write_event can be called directly, not only through log.
    if (!enabled(level, target)) return;
    if (g_has_observer.load(std::memory_order_relaxed)) {
        std::lock_guard lock(observer_mutex());
        if (observer()) observer()(level, target, message);
    }
    LogWriter* writer = g_writer.load(std::memory_order_acquire);
    if (writer == nullptr) return;
    try {
        const auto when = core::now();
        // The day number travels with the line so the writer can choose the daily file. Formatting
        // may throw, and the catch below absorbs it.
        writer->push(utc_day(when),
                     format_line(when, level, target, message, {fields.begin(), fields.size()}));
    } catch (...) {
        // Logging never fails its caller; the line is lost.
    }
}

// Swaps in another writer, or null, and returns the one it replaces.
LogWriter* route_process_events(LogWriter* writer) { return g_writer.exchange(writer); }
LogWriter* process_writer() { return g_writer.load(std::memory_order_acquire); }

void init_logging() {
    if (g_writer.load() != nullptr) fatal("a log destination is already installed");
    const auto dir = core::log_dir();
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    auto* writer = new LogWriter(dir, kQueueCapacity);
    if (auto opened = writer->open(utc_day(core::now())); !opened) fatal(opened.error());
    if (auto started = writer->start(); !started) fatal(started.error());
    LogWriter* expected = nullptr;
    // The compare-exchange catches a writer installed between the first check and here. The panic
    // hooks come after it, so the signal handler can find the writer to drain.
    if (!g_writer.compare_exchange_strong(expected, writer)) fatal("a log destination is already installed");
    install_panic_hooks(dir);
    std::atexit([] { flush(); });
    info("orvik::logging", "Orvik v{} started", kAppVersion);
}

void flush() {
    if (LogWriter* writer = g_writer.load(std::memory_order_acquire)) writer->flush();
}

}  // namespace orvik::logging
