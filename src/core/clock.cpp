#include "core/clock.hpp"

#include <atomic>
#include <mutex>

namespace orvik::core {
namespace {

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::now();
    }
};

// Nothing here is ever destroyed: detached threads may still read the clock
// (to stamp a log line, say) while the process runs its exit handlers.
const Clock* system_clock_instance() {
    static const Clock* instance = new SystemClock();
    return instance;
}

std::mutex g_clock_mutex;
std::shared_ptr<const Clock>* g_installed = nullptr;  // guarded by g_clock_mutex
std::atomic<const Clock*> g_clock_raw{nullptr};

}  // namespace

const Clock& clock() {
    const Clock* current = g_clock_raw.load(std::memory_order_acquire);
    return current != nullptr ? *current : *system_clock_instance();
}

std::shared_ptr<const Clock> set_clock(std::shared_ptr<const Clock> next) {
    std::lock_guard lock(g_clock_mutex);
    if (g_installed == nullptr) g_installed = new std::shared_ptr<const Clock>();
    auto previous = *g_installed;
    if (!previous) previous = std::shared_ptr<const Clock>(system_clock_instance(), [](const Clock*) {});
    g_clock_raw.store(next.get(), std::memory_order_release);
    *g_installed = std::move(next);
    return previous;
}

}  // namespace orvik::core
