/*
 * Implements request contexts. Each root context gets one Shared block, holding the embedding
 * cache and the timings under a mutex, and every copy and child points at it. Deadline and stop
 * signal are plain values checked against the injectable clock. That clock cannot wake sleepers,
 * so waits pair a stop-signal subscription with re-checks at most every 50 ms. A thread-local slot
 * holds the current context, which RequestContextScope installs and restores.
 */
#include "core/request_context.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <random>

namespace orvik::core {
namespace {

// Deadlines are read through the injectable clock, which cannot wake anyone,
// so waits re-read it at least this often.
constexpr auto kClockPoll = std::chrono::milliseconds(50);

// Per thread; each thread starts with none.
thread_local std::optional<RequestContext> t_current;

}  // namespace

struct RequestContext::Shared {
    QueryEmbeddingCache embedding_cache;
    std::mutex timings_mutex;
    StageTimings timings;
};

WakeList::Subscription StopSignal::on_change(std::function<void()> wake) const {
    return state_->changed.subscribe(std::move(wake));
}

StopSender::StopSender() : state_(std::make_shared<StopSignal::State>()) {}

// The value is stored before waking, so every woken waiter reads the new value. send(false) wakes
// subscribers too.
void StopSender::send(bool stop) const {
    state_->value.store(stop, std::memory_order_release);
    state_->changed.wake_all();
}

// The dimension seeds the hash and the four strings are mixed into it in a fixed order. Every
// field feeds it, so keys that compare equal hash equally.
std::size_t QueryEmbeddingKeyHash::operator()(const QueryEmbeddingKey& key) const {
    std::size_t seed = std::hash<std::uint32_t>{}(key.dimension);
    for (const auto* part : {&key.endpoint, &key.model, &key.contract, &key.query})
        seed ^= std::hash<std::string>{}(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}

QueryEmbeddingCache& RequestContext::query_embedding_cache() const { return shared_->embedding_cache; }

std::string new_request_id() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // The CSPRNG failing is near impossible; an id only has to be unique.
        std::random_device device;
        for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
    }
    // Sets the version nibble to 4 and the variant bits to 10. The loop then prints 8-4-4-4-12
    // lower-case hex.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text += fmt::format("{:02x}", bytes[i]);
    }
    return text;
}

RequestContext new_request_context(std::string id, std::chrono::nanoseconds timeout,
                                   std::optional<StopSignal> cancel) {
    RequestContext context;
    context.id_ = std::move(id);
    context.start_ = steady_now();
    // A zero timeout gives a context that already fails check_request_context, because that check
    // uses >=.
    context.deadline_ = context.start_ + timeout;
    context.shared_ = std::make_shared<RequestContext::Shared>();
    context.cancel_ = std::move(cancel);
    return context;
}

// The copy keeps the parent's id, shared state and stop signal. The deadline can only tighten:
// with 2 s left on the parent and a 5 s timeout, the parent's deadline stays.
RequestContext child_request_context(const RequestContext& parent, std::chrono::nanoseconds timeout) {
    RequestContext child = parent;
    auto own = steady_now() + timeout;
    if (own < parent.deadline_) child.deadline_ = own;
    return child;
}

Status check_request_context(const RequestContext& context) {
    // Stop is checked before the deadline, so a request that is both stopped and expired reports
    // "Response stopped".
    if (context.cancel() && context.cancel()->stopped()) return fail(std::string(kResponseStoppedText));
    if (steady_now() >= context.deadline()) return fail(std::string(kDeadlineExceededText));
    return {};
}

bool is_request_live(const RequestContext& context) {
    if (context.cancel() && context.cancel()->stopped()) return false;
    return steady_now() < context.deadline();
}

std::string request_end_error(const RequestContext& context) {
    auto check = check_request_context(context);
    // A successful check means the request was still live when the step gave up, so the generic
    // text is used.
    return check ? std::string(kRequestStoppedText) : std::move(check).error();
}

namespace detail {

bool wait_ready_or_request_end(const RequestContext& context, const std::function<bool()>& ready,
                               Waiter& waiter) {
    WakeList::Subscription stop;
    // The subscription lives until return, so a stop change wakes the waiter mid-sleep instead of
    // after the slice.
    if (context.cancel()) stop = context.cancel()->on_change([&waiter] { waiter.notify(); });
    for (;;) {
        // Liveness is checked before ready, so an ended request wins even if the work is also
        // done. With 120 ms left, the sleeps are 50, 50, then 20 ms.
        if (!is_request_live(context)) return false;
        if (ready()) return true;
        auto left = context.deadline() - steady_now();
        waiter.wait_for(std::clamp<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0), kClockPoll));
    }
}

}  // namespace detail

void wait_request_end(const RequestContext& context) {
    auto waiter = Waiter::make();
    detail::wait_ready_or_request_end(
        context, [] { return false; }, *waiter);
}

Result<Semaphore::Permit> acquire_for_request(Semaphore& semaphore, const RequestContext& context) {
    auto waiter = Waiter::make();
    WakeList::Subscription stop;
    if (context.cancel()) stop = context.cancel()->on_change(waiter->waker());
    auto left = [&] {
        return std::clamp<std::chrono::nanoseconds>(context.deadline() - steady_now(),
                                                    std::chrono::nanoseconds(0), kClockPoll);
    };
    // The permit is refused once the request is stopped or past its deadline. The waiter is woken
    // by the stop signal, and the wait slice is at most 50 ms.
    auto permit = semaphore.acquire_unless([&] { return !is_request_live(context); }, *waiter, left());
    if (!permit) return fail(request_end_error(context));
    return std::move(*permit);
}

void record_stage_timing(const RequestContext& context, std::string_view stage, SteadyTime since) {
    double ms = std::chrono::duration<double, std::milli>(steady_now() - since).count();
    // Copies of the context on other threads record into the same map, hence the lock.
    std::lock_guard lock(context.shared_->timings_mutex);
    context.shared_->timings[std::string(stage)].push_back(ms);
}

void mark_first_token(const RequestContext& context) {
    // Only the first token counts; later calls leave the mark as it is.
    double ms = std::chrono::duration<double, std::milli>(steady_now() - context.start()).count();
    std::lock_guard lock(context.shared_->timings_mutex);
    auto& mark = context.shared_->timings["first_token"];
    if (mark.empty()) mark.push_back(ms);
}

StageTimings stage_timings(const RequestContext& context) {
    std::lock_guard lock(context.shared_->timings_mutex);
    // Returns a copy taken under the lock, so the caller can read it without racing later records.
    return context.shared_->timings;
}

std::optional<RequestContext> current_request_context() { return t_current; }

// The outer context is saved and restored by the destructor, so nested scopes unwind in reverse
// order.
RequestContextScope::RequestContextScope(const RequestContext& context) : previous_(std::move(t_current)) {
    t_current = context;
}

RequestContextScope::~RequestContextScope() { t_current = std::move(previous_); }

Semaphore& local_work_permits() {
    // Two permits, allocated once and never freed, so the semaphore stays valid for users at
    // process exit.
    static auto* permits = new Semaphore(2);
    return *permits;
}

}  // namespace orvik::core
