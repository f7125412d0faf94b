#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/tasks.hpp"

namespace orvik::core {

inline constexpr std::string_view kResponseStoppedText = "Response stopped";
inline constexpr std::string_view kDeadlineExceededText = "Request deadline exceeded";
inline constexpr std::string_view kRequestStoppedText = "Request stopped";

using SteadyTime = std::chrono::steady_clock::time_point;

// Receiving end of a request's stop signal: a latest-value boolean, true once
// the page asked to stop. Copies read the same channel.
class StopSignal {
public:
    bool stopped() const { return state_->value.load(std::memory_order_acquire); }
    // `wake` runs on every change of the value.
    WakeList::Subscription on_change(std::function<void()> wake) const;

private:
    friend class StopSender;
    struct State {
        std::atomic<bool> value{false};
        WakeList changed;
    };
    explicit StopSignal(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Sending end, held by whoever may stop the request (an answer stream).
class StopSender {
public:
    StopSender();
    void send(bool stop) const;
    StopSignal receiver() const { return StopSignal(state_); }
    // True when both send on the same signal.
    bool same_signal(const StopSender& other) const { return state_ == other.state_; }

private:
    std::shared_ptr<StopSignal::State> state_;
};

// Key of the per-request query-embedding cache; equal when all five fields are.
struct QueryEmbeddingKey {
    std::string endpoint;
    std::string model;
    std::string contract;
    std::string query;
    std::uint32_t dimension = 0;
    bool operator==(const QueryEmbeddingKey&) const = default;
};

struct QueryEmbeddingKeyHash {
    std::size_t operator()(const QueryEmbeddingKey& key) const;
};

// Held (via `lock`) while one task computes an embedding, so the other tasks
// of the request wait for it instead of computing it again. Take the lock with
// `acquire_for_request` so the wait ends with the request.
struct QueryEmbeddingCache {
    Semaphore lock{1};
    std::unordered_map<QueryEmbeddingKey, std::vector<float>, QueryEmbeddingKeyHash> entries;  // under `lock`
};

// Stage name → durations in milliseconds, in the order recorded.
using StageTimings = std::map<std::string, std::vector<double>>;

// Identity, deadline, stop signal and shared per-request state of one search
// or answer. Copies are cheap and share the cache and timings.
class RequestContext {
public:
    const std::string& id() const { return id_; }
    SteadyTime deadline() const { return deadline_; }
    SteadyTime start() const { return start_; }
    const std::optional<StopSignal>& cancel() const { return cancel_; }
    QueryEmbeddingCache& query_embedding_cache() const;

    // True when both are copies of one root request (same shared state).
    bool shares_state_with(const RequestContext& other) const { return shared_ == other.shared_; }

private:
    friend RequestContext new_request_context(std::string, std::chrono::nanoseconds,
                                              std::optional<StopSignal>);
    friend RequestContext child_request_context(const RequestContext&, std::chrono::nanoseconds);
    friend void record_stage_timing(const RequestContext&, std::string_view, SteadyTime);
    friend StageTimings stage_timings(const RequestContext&);
    friend void mark_first_token(const RequestContext&);
    struct Shared;

    std::string id_;
    SteadyTime deadline_{};
    SteadyTime start_{};
    std::shared_ptr<Shared> shared_;
    std::optional<StopSignal> cancel_;
};

// A random UUID v4 in lower-case hyphenated form, for contexts made on the spot.
std::string new_request_id();

RequestContext new_request_context(std::string id, std::chrono::nanoseconds timeout,
                                   std::optional<StopSignal> cancel = std::nullopt);
// The earlier of the parent's deadline and now + timeout; shares everything else.
RequestContext child_request_context(const RequestContext& parent, std::chrono::nanoseconds timeout);

// "Response stopped" (looked at first), "Request deadline exceeded", or success.
Status check_request_context(const RequestContext& context);
bool is_request_live(const RequestContext& context);
// The text for a step that lost the race against the end of its request: the
// check's error, or "Request stopped" when the check finds nothing wrong.
std::string request_end_error(const RequestContext& context);
// Blocks until the stop signal reads true or the deadline passes.
void wait_request_end(const RequestContext& context);

// Appends the milliseconds elapsed since `since` under `stage`.
void record_stage_timing(const RequestContext& context, std::string_view stage, SteadyTime since);
// Records the time from the request's start to now as the mark "first_token".
void mark_first_token(const RequestContext& context);
StageTimings stage_timings(const RequestContext& context);

// The context installed on this thread, or none.
std::optional<RequestContext> current_request_context();

// Installs a copy of `context` as this thread's current one; the previous one
// is current again when the scope ends. Spawned work does not inherit it.
class RequestContextScope {
public:
    explicit RequestContextScope(const RequestContext& context);
    ~RequestContextScope();
    RequestContextScope(const RequestContextScope&) = delete;
    RequestContextScope& operator=(const RequestContextScope&) = delete;

private:
    std::optional<RequestContext> previous_;
};

template <class F>
decltype(auto) run_in_request_context(const RequestContext& context, F&& work) {
    RequestContextScope scope(context);
    return std::forward<F>(work)();
}

namespace detail {
// Blocks until the request ends (looked at first) or `ready()` holds; true
// when `ready` won. Sources that can make `ready` true must notify `waiter`.
bool wait_ready_or_request_end(const RequestContext& context, const std::function<bool()>& ready,
                               Waiter& waiter);

template <class T>
struct Unwrap;
template <class T>
struct Unwrap<Result<T>> {
    using type = T;
};

template <class T>
Result<T> flatten(Result<Result<T>> outcome) {
    if (!outcome) return fail(std::move(outcome).error());
    return std::move(*outcome);
}

template <class T>
Result<T> finish_race(const RequestContext& context, Task<Result<T>>& task,
                      const std::shared_ptr<Waiter>& waiter) {
    auto subscription = task.on_done(waiter->waker());
    if (!wait_ready_or_request_end(
            context, [&] { return task.ready(); }, *waiter))
        return fail(request_end_error(context));
    auto result = flatten(task.get());
    if (auto check = check_request_context(context); !check) return fail(std::move(check).error());
    return result;
}
}  // namespace detail

// Waits for a permit of `semaphore`, giving up when the request ends first;
// the error is `request_end_error`.
Result<Semaphore::Permit> acquire_for_request(Semaphore& semaphore, const RequestContext& context);

// Bounds one step by its request: runs `work` (returning Result<T>) as a task
// under a copy of the context and waits for it or for the end of the request,
// whichever comes first. A step that loses keeps running until it notices the
// end through the context, so `work` must own everything it uses.
template <class F>
auto run_until_request_end(const RequestContext& context, F work) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    using T = typename detail::Unwrap<R>::type;
    if (auto check = check_request_context(context); !check) return fail(std::move(check).error());
    auto task = spawn_with_result([context, work = std::move(work)]() mutable -> R {
        RequestContextScope scope(context);
        return work();
    });
    auto waiter = Waiter::make();
    return detail::finish_race<T>(context, task, waiter);
}

// At most two pieces of blocking local-files work run at once process-wide.
Semaphore& local_work_permits();

// Runs blocking `work(RequestContext)` (returning Result<T>) on the pool
// under one of the local-work permits. The permit stays with the work until
// it returns, also when the request ended long before; the work should check
// its copy of the context between units of work.
template <class F>
auto run_blocking_in_request_context(const RequestContext& context, F work)
    -> std::invoke_result_t<F&, RequestContext> {
    using R = std::invoke_result_t<F&, RequestContext>;
    using T = typename detail::Unwrap<R>::type;
    if (auto check = check_request_context(context); !check) return fail(std::move(check).error());
    auto permit = acquire_for_request(local_work_permits(), context);
    if (!permit) return fail(std::move(permit).error());
    if (auto check = check_request_context(context); !check) return fail(std::move(check).error());
    auto task = spawn_with_result([context, work = std::move(work),
                                   permit = std::move(*permit)]() mutable -> R { return work(context); });
    if (auto check = check_request_context(context); !check) {
        task.cancel();
        return fail(std::move(check).error());
    }
    auto waiter = Waiter::make();
    return detail::finish_race<T>(context, task, waiter);
}

}  // namespace orvik::core
