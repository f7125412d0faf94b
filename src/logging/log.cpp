#include "logging/log.hpp"

#include <cstdio>
#include <mutex>

namespace orvik::logging {

// Minimal synchronous sink until the background writer lands.
bool enabled(Level level, std::string_view target) {
    if (target.starts_with("orvik")) return level >= Level::Info;
    return level >= Level::Warn;
}

namespace {

std::mutex& observer_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

EventObserver& observer() {
    static auto* value = new EventObserver;
    return *value;
}

}  // namespace

void set_event_observer(EventObserver next) {
    std::lock_guard lock(observer_mutex());
    observer() = std::move(next);
}

void write_event(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field>) {
    {
        std::lock_guard lock(observer_mutex());
        if (observer()) observer()(level, target, message);
    }
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fprintf(stderr, "%.*s: %.*s\n", int(target.size()), target.data(), int(message.size()),
                 message.data());
}

void init_logging() {}
void flush() {}

}  // namespace orvik::logging
