#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connector.hpp"
#include "connectors/registry.hpp"
#include "platform/shell_services.hpp"

namespace orvik::test {

// What an in-process source does when searched.
struct SourceScript {
    std::vector<connectors::SearchResult> hits;
    // Collection outcomes reported beside the hits (a semantic-like source).
    std::vector<connectors::CollectionOutcome> collections;
    // Fails the search with this text instead of answering.
    std::optional<std::string> error;
    // Throws std::runtime_error with this text instead of answering.
    std::optional<std::string> throws;
    // Real time spent before answering (benchmarks; tests use `hold`).
    std::chrono::microseconds latency{0};
    enum class Hold {
        None,
        // Answers once its request has ended (cancelled or past its deadline),
        // like a source that notices the end through the context.
        UntilRequestEnd,
        // Ignores its request and answers only after `release()`.
        UntilReleased,
    };
    Hold hold = Hold::None;
};

// A source scripted in the test: records what it was asked and answers as
// its script says. Safe to search from many tasks at once.
class ScriptedConnector final : public connectors::Connector {
public:
    ScriptedConnector(std::string id, SourceScript script,
                      connectors::ConnectorCategory category = connectors::ConnectorCategory::Knowledge);

    std::string id() const override { return id_; }
    std::string display_name() const override { return id_; }
    connectors::ConnectorCategory category() const override { return category_; }
    std::vector<connectors::ConfigField> config_schema() const override { return schema_; }
    bool has_sync() const override { return false; }
    bool has_discover() const override { return false; }
    connectors::HealthStatus health_check(const connectors::ConnectorConfig&) const override;
    Result<std::vector<connectors::SearchResult>> search(
        std::string_view query, const connectors::ConnectorConfig& config) const override;
    Result<connectors::SearchOutcomes> search_with_outcomes(
        std::string_view query, const connectors::ConnectorConfig& config) const override;

    // A settings form, so tests can see which settings reach the source.
    void set_schema(std::vector<connectors::ConfigField> schema) { schema_ = std::move(schema); }

    // Lets every held search (and every later one) answer.
    void release() const;
    // Waits until `count` searches have begun; false on time-out.
    bool wait_started(std::size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until `count` searches have answered; false on time-out.
    bool wait_answered(std::size_t count = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    std::vector<std::string> queries() const;
    std::vector<connectors::ConnectorConfig> configs() const;
    // Steady time at which the last search returned its answer.
    std::optional<std::chrono::steady_clock::time_point> answered_at() const;

private:
    std::string id_;
    SourceScript script_;
    connectors::ConnectorCategory category_;
    std::vector<connectors::ConfigField> schema_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable bool released_ = false;
    mutable std::size_t started_ = 0;
    mutable std::size_t answered_ = 0;
    mutable std::vector<std::string> queries_;
    mutable std::vector<connectors::ConnectorConfig> configs_;
    mutable std::optional<std::chrono::steady_clock::time_point> answered_at_;
};

std::shared_ptr<ScriptedConnector> scripted(
    std::string id, SourceScript script = {},
    connectors::ConnectorCategory category = connectors::ConnectorCategory::Knowledge);

// A registry holding exactly these sources, in this order.
std::shared_ptr<connectors::ConnectorRegistry> scripted_registry(
    const std::vector<std::shared_ptr<ScriptedConnector>>& sources);

// A hit with the fields tests usually set.
connectors::SearchResult scripted_hit(std::string source, std::string title, std::string snippet = "",
                                      std::optional<std::string> url = std::nullopt, double score = 0.0,
                                      nlohmann::json metadata = nlohmann::json::object());

// An event sink that keeps every event it is given.
class RecordingEvents final : public platform::Events {
public:
    struct Event {
        std::string name;
        nlohmann::json payload;
    };

    Status emit(std::string_view event, const nlohmann::json& payload) override;
    std::vector<Event> events() const;
    // The events with this name, in the order sent.
    std::vector<nlohmann::json> payloads(std::string_view name) const;
    // Waits until `count` events in all were sent; false on time-out.
    bool wait_count(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
};

}  // namespace orvik::test
