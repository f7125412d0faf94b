/*
 * Bounded pool of SQLite connections to one file, with waiting callers served in arrival order.
 * The counters, the idle list and the waiter queue live in State behind one mutex. acquire
 * reserves a connection or a free slot under that lock, then pings or opens connections outside
 * it; a PooledConnection's destructor hands its connection back through release, which rolls back
 * any open transaction, drops over-age connections and wakes the head waiter. A slot in `open` is
 * counted before its connection is opened and given back if the open fails, so the limit holds
 * while opens are in flight.
 */
#include "db/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "core/clock.hpp"
#include "logging/log.hpp"

namespace orvik::db {

namespace {
constexpr std::string_view kTarget = "orvik::db";
}

struct Pool::State {
    struct Idle {
        std::unique_ptr<Connection> connection;
        std::chrono::steady_clock::time_point since;
    };

    // One per blocked acquire call, living on that caller's stack; the queue holds its address, so
    // acquire must remove it from the queue on every path before returning.
    struct Waiter {
        std::condition_variable wake;
    };

    mutable std::mutex mutex;
    std::vector<Idle> idle;  // most recently returned last
    std::size_t open = 0;    // idle + on loan + being opened
    // Waiting acquirers, first come first served. Only the first is woken, so
    // a release does not stir every waiter.
    std::deque<Waiter*> queue;

    // Must be called with the mutex held. Notifying only the head means the earliest waiter gets
    // the next connection, and it passes the wake on after it leaves the queue.
    void wake_first() {
        if (!queue.empty()) queue.front()->wake.notify_one();
    }
};

Pool::Pool(std::filesystem::path path, PoolOptions options)
    : path_(std::move(path)), options_(options), state_(std::make_unique<State>()) {}

Pool::~Pool() = default;

PooledConnection::~PooledConnection() {
    if (connection_ && pool_) pool_->release(std::move(connection_));
}

// A snapshot taken under the lock; any value may change as soon as it returns.
Pool::Stats Pool::stats() const {
    std::lock_guard lock(state_->mutex);
    return {state_->open, state_->idle.size(), state_->queue.size()};
}

// Only the waiter at the front of the queue may take an idle connection or a slot; later arrivals
// wait even when something is free, which keeps arrival order. Connections found stale are moved
// into `expired` and closed only after the lock is released.
Result<PooledConnection> Pool::acquire() {
    auto& state = *state_;
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + options_.acquire_timeout;

    std::unique_ptr<Connection> connection;
    std::vector<std::unique_ptr<Connection>> expired;
    bool open_new = false;
    {
        std::unique_lock lock(state.mutex);
        State::Waiter me;
        state.queue.push_back(&me);
        for (;;) {
            if (state.queue.front() == &me) {
                // Drop idle connections past their idle time or lifetime.
                const auto now = core::steady_now();
                // Each dropped connection also decrements open, so its slot can be used for a
                // fresh connection further down.
                std::erase_if(state.idle, [&](State::Idle& entry) {
                    bool stale = now - entry.since >= options_.idle_timeout ||
                                 now - entry.connection->opened_at() >= options_.max_lifetime;
                    if (stale) {
                        expired.push_back(std::move(entry.connection));
                        --state.open;
                    }
                    return stale;
                });
                // Takes the most recently returned connection from the back, leaving older ones to
                // reach their idle time-out and be dropped.
                if (!state.idle.empty()) {
                    connection = std::move(state.idle.back().connection);
                    state.idle.pop_back();
                    break;
                }
                if (state.open < options_.max_connections) {
                    ++state.open;
                    open_new = true;
                    break;
                }
            }
            // A wake before the deadline, or a spurious one, just loops and re-checks. On a real
            // time-out the caller leaves the queue and wakes the new head, since the notify may
            // have been meant for this caller.
            if (me.wake.wait_until(lock, deadline) == std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= deadline) {
                state.queue.erase(std::find(state.queue.begin(), state.queue.end(), &me));
                state.wake_first();
                return fail(fmt::format("timed out after {} ms waiting for a database connection",
                                        options_.acquire_timeout.count()));
            }
        }
        // The caller breaks out of the loop only while at the front, so this removes its own
        // entry.
        state.queue.pop_front();
        // More may be free than this one took.
        state.wake_first();
    }
    // Closes the stale SQLite handles outside the lock so other acquirers are not held up by it.
    expired.clear();

    if (connection) {
        // Test before hand-out: a connection that no longer answers is
        // replaced by a fresh one in the same slot.
        if (!connection->execute("SELECT 1")) {
            // The slot stays counted in open, so the replacement below opens without incrementing
            // it.
            connection.reset();
            open_new = true;
        }
    }
    // Opening happens outside the lock since it may touch the disk; on failure the reserved slot
    // is returned and the head waiter woken so it can try instead.
    if (open_new) {
        auto opened = Connection::open(path_, options_.connection);
        if (!opened) {
            std::lock_guard lock(state.mutex);
            --state.open;
            state.wake_first();
            return fail(std::move(opened).error());
        }
        connection = std::move(*opened);
    }

    // Counts queueing, the ping and any open, not only time spent waiting.
    const auto waited = std::chrono::steady_clock::now() - started;
    if (waited > options_.slow_acquire)
        logging::warn(kTarget, "slow database connection acquisition: waited {} ms",
                      std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    // shared_from_this needs the pool to be owned by a shared_ptr, which open_pool provides; the
    // loan keeps the pool alive until the connection is returned.
    return PooledConnection(shared_from_this(), std::move(connection));
}

// Runs from PooledConnection's destructor. A connection whose ROLLBACK fails, or that is past its
// lifetime, is closed instead of kept, and its slot is freed; a kept one starts its idle time now.
void Pool::release(std::unique_ptr<Connection> connection) {
    // A loan must never hand an open transaction to the next user.
    if (connection->in_transaction() && !connection->execute_script("ROLLBACK")) connection.reset();
    if (connection && core::steady_now() - connection->opened_at() >= options_.max_lifetime)
        connection.reset();

    auto& state = *state_;
    {
        std::lock_guard lock(state.mutex);
        if (connection)
            state.idle.push_back({std::move(connection), core::steady_now()});
        else
            --state.open;
        state.wake_first();
    }
}

// The constructor is private to Pool, so the handle is built with new here rather than
// make_shared.
Result<PoolHandle> open_pool(const std::filesystem::path& path, const PoolOptions& options) {
    PoolHandle pool(new Pool(path, options));
    // The one test connection: proves the file opens with these settings.
    ORVIK_TRY(pool->acquire());
    return pool;
}

}  // namespace orvik::db
