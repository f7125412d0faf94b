#include "logging/log.hpp"

#include <cstdio>
#include <mutex>

namespace orvik::logging {

// Minimal synchronous sink until the background writer lands.
bool enabled(Level level, std::string_view target) {
    if (target.starts_with("orvik")) return level >= Level::Info;
    return level >= Level::Warn;
}

void write_event(Level, std::string_view target, std::string_view message, std::initializer_list<Field>) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fprintf(stderr, "%.*s: %.*s\n", int(target.size()), target.data(), int(message.size()), message.data());
}

void init_logging() {}
void flush() {}

}  // namespace orvik::logging
