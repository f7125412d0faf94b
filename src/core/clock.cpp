#include "core/clock.hpp"

#include <atomic>
#include <mutex>

namespace orvik::core {
namespace {

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override {
        return std::chrono::system_clock::now();
    }
    std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::now();
    }
};

std::mutex g_clock_mutex;
std::shared_ptr<const Clock> g_clock = std::make_shared<SystemClock>();
std::atomic<const Clock*> g_clock_raw{g_clock.get()};

}  // namespace

const Clock& clock() { return *g_clock_raw.load(std::memory_order_acquire); }

std::shared_ptr<const Clock> set_clock(std::shared_ptr<const Clock> next) {
    std::lock_guard lock(g_clock_mutex);
    if (!next) next = std::make_shared<SystemClock>();
    auto previous = g_clock;
    g_clock = std::move(next);
    g_clock_raw.store(g_clock.get(), std::memory_order_release);
    return previous;
}

}  // namespace orvik::core
