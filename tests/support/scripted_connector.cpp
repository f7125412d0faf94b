/*
 * Stands in for a search source inside the process and reports what it was asked. Each search
 * first records its query and config and counts itself as started under `mutex_`. It then waits as
 * the script says, counts itself as answered with a time stamp, and finally throws, fails or
 * returns the scripted hits and collections. One condition variable, `changed_`, is notified after
 * every change to this state. It wakes searches held by `release()` and the `wait_started` and
 * `wait_answered` callers alike. `search` is `search_with_outcomes` with the collection outcomes
 * dropped.
 */
#include "support/scripted_connector.hpp"

#include <stdexcept>
#include <thread>

#include "core/request_context.hpp"

namespace orvik::test {

using namespace connectors;

ScriptedConnector::ScriptedConnector(std::string id, SourceScript script, ConnectorCategory category)
    : id_(std::move(id)), script_(std::move(script)), category_(category) {}

HealthStatus ScriptedConnector::health_check(const ConnectorConfig&) const { return HealthStatus::healthy(); }

Result<std::vector<SearchResult>> ScriptedConnector::search(std::string_view query,
                                                            const ConnectorConfig& config) const {
    auto answer = search_with_outcomes(query, config);
    // An error or exception from the outcome search passes through unchanged; only the collections
    // are lost on success.
    if (!answer) return fail(std::move(answer).error());
    return std::move(answer->results);
}

Result<SearchOutcomes> ScriptedConnector::search_with_outcomes(std::string_view query,
                                                               const ConnectorConfig& config) const {
    {
        std::lock_guard lock(mutex_);
        ++started_;
        queries_.emplace_back(query);
        configs_.push_back(config);
    }
    // Notified after the lock is released, so a woken `wait_started` can take the mutex at once.
    changed_.notify_all();

    if (script_.latency.count() > 0) std::this_thread::sleep_for(script_.latency);
    if (script_.hold == SourceScript::Hold::UntilRequestEnd) {
        // With no current request context this hold does nothing and the search answers straight
        // away.
        if (auto context = core::current_request_context()) core::wait_request_end(*context);
    } else if (script_.hold == SourceScript::Hold::UntilReleased) {
        std::unique_lock lock(mutex_);
        // `released_` is never reset, so after one `release()` every later search passes this wait
        // at once.
        changed_.wait(lock, [&] { return released_; });
    }

    // Counting happens before the throw as well, so `wait_answered` also counts searches that
    // ended by exception.
    auto answered = [&] {
        {
            std::lock_guard lock(mutex_);
            ++answered_;
            answered_at_ = std::chrono::steady_clock::now();
        }
        changed_.notify_all();
    };
    if (script_.throws) {
        answered();
        throw std::runtime_error(*script_.throws);
    }
    answered();
    // `throws` is checked first, so if both are set the search throws. A set `error` discards
    // `hits` and `collections`.
    if (script_.error) return fail(*script_.error);
    return SearchOutcomes{script_.hits, script_.collections};
}

void ScriptedConnector::release() const {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

bool ScriptedConnector::wait_started(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // `wait_for` with a predicate returns the predicate's last value, so this is false only if
    // `count` was not reached by the time-out.
    return changed_.wait_for(lock, timeout, [&] { return started_ >= count; });
}

bool ScriptedConnector::wait_answered(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return answered_ >= count; });
}

std::vector<std::string> ScriptedConnector::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

std::vector<ConnectorConfig> ScriptedConnector::configs() const {
    std::lock_guard lock(mutex_);
    return configs_;
}

std::optional<std::chrono::steady_clock::time_point> ScriptedConnector::answered_at() const {
    std::lock_guard lock(mutex_);
    return answered_at_;
}

std::shared_ptr<ScriptedConnector> scripted(std::string id, SourceScript script, ConnectorCategory category) {
    return std::make_shared<ScriptedConnector>(std::move(id), std::move(script), category);
}

std::shared_ptr<ConnectorRegistry> scripted_registry(
    const std::vector<std::shared_ptr<ScriptedConnector>>& sources) {
    // Each pointer converts to `shared_ptr<const Connector>` in the given order, sharing ownership
    // with the caller's list.
    std::vector<std::shared_ptr<const Connector>> list(sources.begin(), sources.end());
    return std::make_shared<ConnectorRegistry>(std::move(list));
}

SearchResult scripted_hit(std::string source, std::string title, std::string snippet,
                          std::optional<std::string> url, double score, nlohmann::json metadata) {
    return SearchResult{std::move(source),  std::move(title), std::move(snippet), std::move(url), score,
                        std::move(metadata)};
}

Status RecordingEvents::emit(std::string_view event, const nlohmann::json& payload) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), payload});
    }
    changed_.notify_all();
    // Always reports success; the sink never refuses an event.
    return {};
}

std::vector<RecordingEvents::Event> RecordingEvents::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<nlohmann::json> RecordingEvents::payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& event : events_)
        if (event.name == name) out.push_back(event.payload);
    return out;
}

bool RecordingEvents::wait_count(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts events of every name, not one name.
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

}  // namespace orvik::test
