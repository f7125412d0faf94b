/*
 * Records log events while alive: the constructor installs an observer that appends each event
 * under a mutex, the destructor clears it with an empty observer, and the readers return copies
 * taken under the same lock.
 */
#include "support/log_capture.hpp"

namespace orvik::testing {

LogCapture::LogCapture() {
    logging::set_event_observer(
        [this](logging::Level level, std::string_view target, std::string_view message) {
            std::lock_guard lock(mutex_);
            lines_.push_back({level, std::string(target), std::string(message)});
        });
}

LogCapture::~LogCapture() { logging::set_event_observer({}); }

std::vector<LogCapture::Line> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::messages(const std::string& target_prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_)
        if (line.target.starts_with(target_prefix)) out.push_back(line.message);
    return out;
}

}  // namespace orvik::testing
