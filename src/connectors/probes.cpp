/*
 * Runs connector health checks and discoveries against a deadline, each probe on its own task
 * under a request context that carries the same timeout. The two single probes spawn the connector
 * call, then block in wait_until, which is woken by the task's completion and gives up at the
 * deadline; a late task is no longer waited on and its result is dropped. The two fan-outs start
 * one bounded probe per connector as separate tasks and then gather them. Health statuses come
 * back in registry order; discoveries come back in the order they finished, through an index list
 * filled by completion callbacks.
 */
#include "connectors/probes.hpp"

#include <algorithm>
#include <mutex>

#include "core/request_context.hpp"
#include "core/tasks.hpp"

namespace orvik::connectors {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until `task` is done or `deadline` passes; true when it is done. The
// task is looked at first, so a finished probe wins over an expired timer.
template <class T>
bool wait_until(core::Task<T>& task, Clock::time_point deadline) {
    // The subscription is held in a local for the whole loop, so the waker stays registered until
    // the function returns.
    auto waiter = core::Waiter::make();
    auto subscription = task.on_done(waiter->waker());
    // Readiness is checked again after every wake-up, so an early or spurious wake only loops.
    // Each wait is given only the time left, so the total never passes the deadline.
    while (!task.ready()) {
        auto now = Clock::now();
        if (now >= deadline) return false;
        waiter->wait_for(deadline - now);
    }
    return true;
}

// Rethrows the captured exception to read its what() text; anything not derived from
// std::exception becomes "unknown error".
std::string exception_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

HealthStatus health_check_with_timeout(std::shared_ptr<const Connector> connector, ConnectorConfig config,
                                       std::chrono::nanoseconds timeout) {
    // The deadline is taken before the spawn, so time spent starting the task counts against the
    // timeout.
    auto deadline = Clock::now() + timeout;
    auto context = core::new_request_context(core::new_request_id(), timeout);
    auto task =
        core::spawn_with_result([connector = std::move(connector), config = std::move(config), context] {
            // Installs the context on the task's thread for the whole call, so the connector runs
            // under this request id and timeout.
            core::RequestContextScope scope(context);
            try {
                return connector->health_check(config);
            } catch (...) {
                // Any exception is turned into a status here, so the task itself always yields a
                // value.
                return HealthStatus::unreachable(exception_text(std::current_exception()));
            }
        });
    if (!wait_until(task, deadline)) return HealthStatus::unreachable(std::string(kHealthCheckTimedOut));
    auto status = task.get();
    // This error is a failure of the task itself, not of the connector; it is still reported as
    // unreachable, with that error's text.
    if (!status) return HealthStatus::unreachable(std::move(status).error());
    return std::move(*status);
}

std::optional<DiscoveryResult> discover_with_timeout(std::shared_ptr<const Connector> connector,
                                                     std::chrono::nanoseconds timeout) {
    // Same shape as the health probe, except that a throw, a timeout and a task failure all fold
    // into nullopt, so the caller cannot tell them apart.
    auto deadline = Clock::now() + timeout;
    auto context = core::new_request_context(core::new_request_id(), timeout);
    auto task = core::spawn_with_result(
        [connector = std::move(connector), context]() -> std::optional<DiscoveryResult> {
            core::RequestContextScope scope(context);
            try {
                return connector->discover();
            } catch (...) {
                return std::nullopt;
            }
        });
    if (!wait_until(task, deadline)) return std::nullopt;
    auto found = task.get();
    if (!found) return std::nullopt;
    return std::move(*found);
}

std::vector<std::pair<std::string, HealthStatus>> check_connectors_health(const ConnectorRegistry& registry,
                                                                          const config::AppConfig& app_config,
                                                                          const std::vector<std::string>& ids,
                                                                          std::chrono::nanoseconds timeout) {
    // Each entry is an outer task that runs a full bounded health probe, so all selected sources
    // are checked concurrently and each one ends at its own timeout.
    std::vector<std::pair<std::string, core::Task<HealthStatus>>> running;
    for (const auto& connector : registry.connectors()) {
        auto id = connector->id();
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
        // Web-search sources are skipped entirely while the search engine is off; they get no
        // entry at all, not even an unreachable one.
        if (connector->category() == ConnectorCategory::WebSearch && !app_config.search_engine_enabled)
            continue;
        // Registry ids are unique in practice; a second source with the same id is not probed again.
        if (std::any_of(running.begin(), running.end(), [&](const auto& entry) { return entry.first == id; }))
            continue;
        // The config is built on the calling thread, before the spawn, so the task receives its
        // own copy.
        auto config = build_connector_config(registry, id, app_config);
        running.emplace_back(
            id, core::spawn_with_result([connector, config = std::move(config), timeout]() mutable {
                return health_check_with_timeout(connector, std::move(config), timeout);
            }));
    }
    std::vector<std::pair<std::string, HealthStatus>> statuses;
    // Results are collected in registry order, whatever order the probes finish in. The total wait
    // is about that of the slowest probe: with three sources and a 10 s timeout, at most about 10
    // s.
    for (auto& [id, task] : running) {
        auto status = task.get();
        statuses.emplace_back(id, status ? std::move(*status) : HealthStatus::unreachable(status.error()));
    }
    return statuses;
}

std::vector<DiscoveryResult> discover_connectors(const ConnectorRegistry& registry,
                                                 std::chrono::nanoseconds timeout) {
    std::vector<core::Task<std::optional<DiscoveryResult>>> running;
    for (const auto& connector : registry.connectors())
        running.push_back(core::spawn_with_result(
            [connector, timeout] { return discover_with_timeout(connector, timeout); }));

    // Probes are gathered in the order they finish, even when several finish
    // between two wake-ups.
    auto waiter = core::Waiter::make();
    // Holds a mutex and an append-only list of finished indexes. It is shared through a pointer
    // because every callback keeps its own copy.
    auto finished = std::make_shared<std::pair<std::mutex, std::vector<std::size_t>>>();
    std::vector<core::WakeList::Subscription> subscriptions;
    for (std::size_t i = 0; i < running.size(); ++i) {
        // The callback appends its index under the lock, then wakes the waiter after the lock is
        // released.
        subscriptions.push_back(running[i].on_done([finished, i, wake = waiter->waker()] {
            {
                std::lock_guard lock(finished->first);
                finished->second.push_back(i);
            }
            wake();
        }));
    }

    // A probe that finishes while it is being subscribed is reported twice;
    // it is gathered once.
    std::vector<bool> taken(running.size(), false);
    std::vector<DiscoveryResult> found;
    std::size_t gathered = 0;
    std::size_t read = 0;
    while (gathered < running.size()) {
        std::vector<std::size_t> done;
        {
            std::lock_guard lock(finished->first);
            // `read` is a cursor into the list, so each pass copies only the indexes appended
            // since the last pass. For example, with [2, 0] and read 0, done is [2, 0] and read
            // becomes 2; later, [2, 0, 1] gives done [1].
            done.assign(finished->second.begin() + std::ptrdiff_t(read), finished->second.end());
            read = finished->second.size();
        }
        for (std::size_t i : done) {
            // `taken` keeps a doubly reported index from being counted or read twice; otherwise
            // `gathered` could reach the total while a probe was still unread.
            if (taken[i]) continue;
            taken[i] = true;
            ++gathered;
            auto result = running[i].get();
            // The outer check drops a failed task; the inner one drops a probe that found nothing,
            // failed or timed out.
            if (result && *result) found.push_back(std::move(**result));
        }
        // Each probe ends itself at its timeout, so this wait is bounded.
        if (gathered < running.size()) waiter->wait_for(std::chrono::milliseconds(100));
    }
    return found;
}

}  // namespace orvik::connectors
