/*
 * Runs work on a pool of detached threads that start on demand and retire when idle; spawn posts a
 * job, and exceptions from a job are logged and do not propagate. WakeList keeps subscriber
 * callbacks that Semaphore fires when a permit comes back. Waiter turns such callbacks into one
 * condition-variable wake-up for a single thread. Permits share the Semaphore's State, so a permit
 * still goes back after the Semaphore object is gone. acquire_unless pairs a WakeList subscription
 * with a Waiter to wait until a permit returns or the caller gives up.
 */
#include "core/tasks.hpp"

#include <map>
#include <thread>

#include "logging/log.hpp"

namespace orvik::core {

// Each Subscription holds only a weak_ptr to this State. Ids start at 1, so the id 0 of an empty
// or moved-from subscription never matches a callback.
struct WakeList::State {
    std::mutex mutex;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
};

WakeList::WakeList() : state_(std::make_shared<State>()) {}

// The id and the map entry are made under one lock, so concurrent subscribes get distinct ids.
WakeList::Subscription WakeList::subscribe(std::function<void()> wake) const {
    Subscription subscription;
    std::lock_guard lock(state_->mutex);
    subscription.id_ = state_->next_id++;
    subscription.state_ = state_;
    state_->callbacks.emplace(subscription.id_, std::move(wake));
    return subscription;
}

// Callbacks run while the lock is held, so a reset on another thread blocks until this loop ends.
void WakeList::wake_all() const {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, wake] : state_->callbacks) wake();
}

// The source's id becomes 0, so its destructor erases nothing.
WakeList::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

WakeList::Subscription& WakeList::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

WakeList::Subscription::~Subscription() { reset(); }

void WakeList::Subscription::reset() {
    // When the list is already destroyed there is nothing to erase.
    if (auto state = state_.lock()) {
        std::lock_guard lock(state->mutex);
        state->callbacks.erase(id_);
    }
    state_.reset();
    id_ = 0;
}

// The constructor is private, so every Waiter is owned by a shared_ptr, which waker's
// shared_from_this needs.
std::shared_ptr<Waiter> Waiter::make() { return std::shared_ptr<Waiter>(new Waiter()); }

void Waiter::notify() {
    {
        // The flag is set under the lock, so a notify that lands between wait_for's predicate
        // check and its sleep is not lost.
        std::lock_guard lock(mutex_);
        notified_ = true;
    }
    cv_.notify_all();
}

void Waiter::wait_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return notified_; });
    // The flag is cleared after a wake-up and after a timeout alike: a notify before the call
    // makes it return at once, and the next call waits again.
    notified_ = false;
}

std::function<void()> Waiter::waker() {
    // The closure keeps the Waiter alive as long as any source holds the waker.
    return [self = shared_from_this()] { self->notify(); };
}

TaskPool::TaskPool() : TaskPool(Options{}) {}

TaskPool::TaskPool(Options options) : options_(options) {
    // Zero is raised to 1 so post can always start a thread.
    if (options_.max_threads == 0) options_.max_threads = 1;
}

TaskPool::~TaskPool() {
    // Workers drain the queue before they check stopping_, so queued jobs still run. Waiting for
    // threads_ to reach 0 keeps detached workers from using this object after it is destroyed.
    std::unique_lock lock(mutex_);
    stopping_ = true;
    work_cv_.notify_all();
    drained_cv_.wait(lock, [&] { return threads_ == 0; });
}

void TaskPool::post(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    // Every queued job needs a thread of its own unless the pool is full.
    if (queue_.size() <= idle_) {
        work_cv_.notify_one();
    } else if (threads_ < options_.max_threads) {
        // The thread is counted before it starts, so the destructor waits for it even if it has
        // not run yet. Example: with 2 idle workers and 3 queued jobs, a new thread starts while
        // below max_threads.
        ++threads_;
        std::thread([this] { worker(); }).detach();
    }
}

std::size_t TaskPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void TaskPool::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!queue_.empty()) {
            auto job = std::move(queue_.front());
            queue_.pop_front();
            // The job runs without the lock, so posts and other workers can proceed.
            lock.unlock();
            try {
                job();
            } catch (...) {
                detail::report_task_exception(std::current_exception());
            }
            // Destroys the job and what it captured before the lock is taken again.
            job = nullptr;
            lock.lock();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        bool woke =
            work_cv_.wait_for(lock, options_.idle_timeout, [&] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!woke) break;
    }
    // The last worker to exit releases the destructor's wait.
    if (--threads_ == 0) drained_cv_.notify_all();
}

TaskPool& task_pool() {
    // Leaked on purpose: detached work may still run while the process exits.
    static auto* pool = new TaskPool();
    return *pool;
}

namespace detail {

std::string report_task_exception(std::exception_ptr error) {
    logging::report_caught_panic(error);
    try {
        // Rethrown only to read its message; it was already logged above.
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace detail

void spawn(std::move_only_function<void()> job, TaskPool& pool) {
    // Exceptions are caught inside the posted job, so the worker's own handler does not see them.
    pool.post([job = std::move(job)]() mutable {
        try {
            job();
        } catch (...) {
            detail::report_task_exception(std::current_exception());
        }
    });
}

struct Semaphore::State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::size_t available = 0;
    WakeList released;

    // A non-blocking take, used by try_acquire and acquire_unless.
    bool try_take() {
        std::lock_guard lock(mutex);
        if (available == 0) return false;
        --available;
        return true;
    }
    void give_back() {
        {
            std::lock_guard lock(mutex);
            ++available;
        }
        // Wakes both kinds of waiter: acquire sleeps on cv, and acquire_unless waits through the
        // released list.
        cv.notify_one();
        released.wake_all();
    }
};

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) { state_->available = permits; }

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() {
    // Exchanging with null means a release followed by destruction gives back one permit, not two.
    if (auto state = std::exchange(state_, nullptr)) state->give_back();
}

Semaphore::Permit Semaphore::acquire() {
    std::unique_lock lock(state_->mutex);
    // There is no way to give up here; the check and the decrement happen under the same lock.
    state_->cv.wait(lock, [&] { return state_->available > 0; });
    --state_->available;
    return Permit(state_);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
    if (!state_->try_take()) return std::nullopt;
    return Permit(state_);
}

std::optional<Semaphore::Permit> Semaphore::acquire_unless(const std::function<bool()>& give_up,
                                                           Waiter& waiter, std::chrono::nanoseconds poll) {
    // Subscribed before the first try_take. Because the Waiter's flag persists, a release between
    // a failed take and wait_for still cuts the wait short. The subscription is removed when the
    // function returns.
    auto subscription = state_->released.subscribe([&waiter] { waiter.notify(); });
    for (;;) {
        if (give_up()) return std::nullopt;
        if (state_->try_take()) return Permit(state_);
        waiter.wait_for(poll);
    }
}

std::size_t Semaphore::available() const {
    // A snapshot that can change as soon as the lock is released.
    std::lock_guard lock(state_->mutex);
    return state_->available;
}

}  // namespace orvik::core
