#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logging/log.hpp"

namespace orvik::testing {

// Collects the log events of its lifetime.
class LogCapture {
public:
    struct Line {
        logging::Level level;
        std::string target;
        std::string message;
        bool operator==(const Line&) const = default;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const;
    // The messages whose target starts with `target_prefix`.
    std::vector<std::string> messages(const std::string& target_prefix = "orvik") const;

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace orvik::testing
