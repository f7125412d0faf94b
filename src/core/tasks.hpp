#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/result.hpp"

namespace orvik::core {

// Wake-up callbacks for everyone watching one thing that changes (a task that
// finishes, a permit that comes back, a stop signal). Callbacks run on the
// notifying thread under the list's lock, so once a subscription is gone its
// callback never runs again; they must be quick and must not subscribe.
class WakeList {
    struct State;

public:
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription();
        void reset();

    private:
        friend class WakeList;
        std::weak_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    WakeList();
    Subscription subscribe(std::function<void()> wake) const;
    void wake_all() const;

private:
    std::shared_ptr<State> state_;
};

// One thread waiting for the first of several things: each source it watches
// gets `waker()`, and `wait_for` returns on the first notification.
class Waiter : public std::enable_shared_from_this<Waiter> {
public:
    static std::shared_ptr<Waiter> make();
    void notify();
    // Returns when notified since the last call, or after `timeout` of real time.
    void wait_for(std::chrono::nanoseconds timeout);
    std::function<void()> waker();

private:
    Waiter() = default;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool notified_ = false;
};

// Threads are added on demand up to `max_threads` and retire after
// `idle_timeout` without work, so work that waits on other work cannot starve
// the pool. Jobs beyond `max_threads` queue.
class TaskPool {
public:
    struct Options {
        std::size_t max_threads = 512;
        std::chrono::milliseconds idle_timeout{10'000};
    };

    TaskPool();
    explicit TaskPool(Options options);
    // Waits for queued and running jobs to finish. The process pool is never destroyed.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void post(std::move_only_function<void()> job);
    std::size_t thread_count() const;

private:
    void worker();

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable work_cv_;
    std::condition_variable drained_cv_;
    std::deque<std::move_only_function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// The process-wide pool every asynchronous and blocking job runs on.
TaskPool& task_pool();

namespace detail {
// Reports an exception caught at a task's entry like any panic; returns its text.
std::string report_task_exception(std::exception_ptr error);

template <class T>
struct TaskState {
    enum class Phase { Pending, Running, Done };
    std::mutex mutex;
    std::condition_variable cv;
    Phase phase = Phase::Pending;
    std::optional<Result<T>> outcome;
    WakeList done;

    void finish(Result<T> result) {
        {
            std::lock_guard lock(mutex);
            outcome.emplace(std::move(result));
            phase = Phase::Done;
        }
        cv.notify_all();
        done.wake_all();
    }
};
}  // namespace detail

inline constexpr std::string_view kTaskCancelledText = "task was cancelled before it started";

// Handle to a job started with `spawn_with_result`. Dropping the handle does
// not stop the job.
template <class T>
class Task {
public:
    Task() = default;
    explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    bool ready() const {
        std::lock_guard lock(state_->mutex);
        return state_->phase == detail::TaskState<T>::Phase::Done;
    }
    void wait() const {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return state_->phase == detail::TaskState<T>::Phase::Done; });
    }
    // Waits, then hands over the job's value, or the failure text when it threw
    // or was cancelled before it started. Call once.
    Result<T> get() {
        wait();
        std::lock_guard lock(state_->mutex);
        return std::move(*state_->outcome);
    }
    // Keeps the job from starting; true when it will never run.
    bool cancel() {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->phase != detail::TaskState<T>::Phase::Pending) return false;
        }
        state_->finish(fail(std::string(kTaskCancelledText)));
        return true;
    }
    // `wake` runs once the job is done (at once when it already is).
    WakeList::Subscription on_done(std::function<void()> wake) const {
        auto subscription = state_->done.subscribe(wake);
        if (ready()) wake();
        return subscription;
    }

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Runs `job` on the pool with nobody waiting for it. An exception it throws
// is logged, never propagated.
void spawn(std::move_only_function<void()> job, TaskPool& pool = task_pool());

// Runs `job` on the pool; the handle gives its value. The job object is
// destroyed as soon as it returns, so what it owns (a permit) goes back then.
template <class F>
auto spawn_with_result(F job, TaskPool& pool = task_pool()) -> Task<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::TaskState<T>>();
    pool.post([state, job = std::make_unique<F>(std::move(job))]() mutable {
        {
            std::lock_guard lock(state->mutex);
            if (state->phase != detail::TaskState<T>::Phase::Pending) {
                job.reset();
                return;
            }
            state->phase = detail::TaskState<T>::Phase::Running;
        }
        std::optional<Result<T>> result;
        try {
            if constexpr (std::is_void_v<T>) {
                (*job)();
                result.emplace();
            } else {
                result.emplace((*job)());
            }
        } catch (...) {
            result.emplace(fail("task panicked: " + detail::report_task_exception(std::current_exception())));
        }
        job.reset();
        state->finish(std::move(*result));
    });
    return Task<T>(std::move(state));
}

// A counting limit. Permits are move-only and go back when destroyed; they
// may outlive the semaphore.
class Semaphore {
    struct State;

public:
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept = default;
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit();
        void release();
        explicit operator bool() const { return state_ != nullptr; }

    private:
        friend class Semaphore;
        explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    explicit Semaphore(std::size_t permits);

    Permit acquire();
    std::optional<Permit> try_acquire();
    // Waits for a permit until `give_up()` holds. `give_up` is looked at before
    // every attempt, so a waiter that gives up never takes (or leaks) a permit.
    // The caller subscribes `waiter` to whatever can make `give_up` true;
    // `give_up` is also re-read at least every `poll`.
    std::optional<Permit> acquire_unless(const std::function<bool()>& give_up, Waiter& waiter,
                                         std::chrono::nanoseconds poll = std::chrono::milliseconds(50));
    std::size_t available() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace orvik::core
