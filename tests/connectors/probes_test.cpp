/*
 * Drives the timed health and discovery probes with connectors whose behaviour each test scripts.
 * ScriptedConnector runs a supplied health function and, when given one, a discovery function. It
 * counts health calls so a test can tell whether a source was checked at all. Gate holds blocked
 * scripts until the test body ends, and its destructor releases them so threads left behind by
 * timed-out probes can return. The tests cover how one health check maps a return, a throw and a
 * hang, which named sources check_connectors_health visits, and that discover_connectors reports
 * findings in the order they finish rather than in registry order.
 */
#include "connectors/probes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "core/request_context.hpp"

namespace orvik::connectors {
namespace {

using namespace std::chrono_literals;

// A source whose health check and discovery run what the test scripts.
class ScriptedConnector final : public Connector {
public:
    // An empty discovery function makes has_discover false and sends discover on to the base
    // Connector::discover.
    ScriptedConnector(std::string id, ConnectorCategory category, std::function<HealthStatus()> health,
                      std::function<std::optional<DiscoveryResult>()> discovery = {})
        : id_(std::move(id)),
          category_(category),
          health_(std::move(health)),
          discovery_(std::move(discovery)) {}

    std::string id() const override { return id_; }
    std::string display_name() const override { return id_; }
    ConnectorCategory category() const override { return category_; }
    std::vector<ConfigField> config_schema() const override { return {}; }
    bool has_sync() const override { return false; }
    bool has_discover() const override { return static_cast<bool>(discovery_); }
    HealthStatus health_check(const ConnectorConfig&) const override {
        // Counted before the script runs, so a script that throws or hangs still counts. The
        // counter is atomic and mutable because health_check is const and runs on probe threads.
        ++calls;
        return health_();
    }
    Result<std::vector<SearchResult>> search(std::string_view, const ConnectorConfig&) const override {
        return std::vector<SearchResult>{};
    }
    std::optional<DiscoveryResult> discover() const override {
        return discovery_ ? discovery_() : Connector::discover();
    }

    // The selection test reads this as a before/after difference, so a source named twice must
    // still show a single call.
    mutable std::atomic<int> calls{0};

private:
    std::string id_;
    ConnectorCategory category_;
    std::function<HealthStatus()> health_;
    std::function<std::optional<DiscoveryResult>()> discovery_;
};

// Released when the test ends, so abandoned probes finish.
struct Gate {
    std::promise<void> open;
    // Shared so every hung script can wait on its own copy. Each copy keeps the shared state alive
    // after the Gate itself is gone.
    std::shared_future<void> opened = open.get_future().share();
    // Releases every waiter when the test scope ends. Without it, a probe abandoned after its
    // timeout would keep its thread blocked forever.
    ~Gate() { open.set_value(); }
};

// Converting to a map drops the order for comparison, but a duplicated id would collapse into one
// entry, so callers also compare the vector size.
std::map<std::string, HealthStatus> as_map(
    const std::vector<std::pair<std::string, HealthStatus>>& statuses) {
    return {statuses.begin(), statuses.end()};
}

TEST(HealthProbe, FinishedThrownAndHung) {
    Gate gate;
    // Copied so the hung script can capture the future by value rather than referring to the Gate.
    auto opened = gate.opened;
    auto healthy = std::make_shared<ScriptedConnector>("a", ConnectorCategory::Knowledge,
                                                       [] { return HealthStatus::healthy(); });
    auto thrower = std::make_shared<ScriptedConnector>(
        "b", ConnectorCategory::Knowledge,
        []() -> HealthStatus { throw std::runtime_error("socket exploded"); });
    auto hung = std::make_shared<ScriptedConnector>("c", ConnectorCategory::Knowledge, [opened] {
        opened.wait();
        return HealthStatus::healthy();
    });
    EXPECT_EQ(health_check_with_timeout(healthy, {}, 5s), HealthStatus::healthy());
    // The exception's message becomes the unreachable reason.
    EXPECT_EQ(health_check_with_timeout(thrower, {}, 5s), HealthStatus::unreachable("socket exploded"));
    // With a 50 ms bound the call returns the timeout status while the script is still blocked;
    // the Gate frees it at scope end.
    EXPECT_EQ(health_check_with_timeout(hung, {}, 50ms), HealthStatus::unreachable("Health check timed out"));
}

TEST(HealthProbe, CheckRunsUnderItsOwnDeadline) {
    bool had_context = false;
    auto probe = std::make_shared<ScriptedConnector>("a", ConnectorCategory::Knowledge, [&] {
        auto context = core::current_request_context();
        // The script must see a current request context that is still live, which shows the check
        // runs under a deadline of its own.
        had_context = context && core::is_request_live(*context);
        return HealthStatus::degraded("HTTP 401 Unauthorized");
    });
    // A degraded verdict passes through unchanged.
    EXPECT_EQ(health_check_with_timeout(probe, {}, 5s), HealthStatus::degraded("HTTP 401 Unauthorized"));
    EXPECT_TRUE(had_context);
}

TEST(HealthCheckAll, SelectsNamedSources) {
    Gate gate;
    auto opened = gate.opened;
    auto make = [](std::string id, ConnectorCategory category, std::function<HealthStatus()> health) {
        return std::make_shared<ScriptedConnector>(std::move(id), category, std::move(health));
    };
    auto paperless = make("paperless", ConnectorCategory::Knowledge, [] { return HealthStatus::healthy(); });
    auto hidden =
        make("hidden", ConnectorCategory::Knowledge, [] { return HealthStatus::degraded("old token"); });
    auto web = make("searxng", ConnectorCategory::WebSearch, [] { return HealthStatus::healthy(); });
    auto ai = make("lm_studio", ConnectorCategory::Ai, [] { return HealthStatus::healthy(); });
    auto thrower = make("boom", ConnectorCategory::Knowledge,
                        []() -> HealthStatus { throw std::runtime_error("bad reply"); });
    auto hung = make("slow", ConnectorCategory::Knowledge, [opened] {
        opened.wait();
        return HealthStatus::healthy();
    });
    ConnectorRegistry registry({paperless, hidden, web, ai, thrower, hung});

    // Knowledge and web search are switched off and one source is hidden, yet the cases expect any
    // named id to be checked; only the engine switch gates the web search source.
    auto settings = config::default_app_config();
    settings.hidden_connectors = {"hidden"};
    settings.enabled_categories.knowledge = false;
    settings.enabled_categories.web_search = false;

    struct Case {
        const char* what;
        std::vector<std::string> ids;
        bool engine;
        std::map<std::string, HealthStatus> expected;
    };
    const Case cases[] = {
        {"nothing named", {}, true, {}},
        {"web search with the engine off", {"searxng"}, false, {}},
        {"web search with the engine on (category switch ignored)",
         {"searxng"},
         true,
         {{"searxng", HealthStatus::healthy()}}},
        {"named twice and unknown ids",
         {"paperless", "paperless", "nope", "Paperless"},
         true,
         {{"paperless", HealthStatus::healthy()}}},
        {"hidden and disabled are checked when named",
         {"hidden", "lm_studio"},
         true,
         {{"hidden", HealthStatus::degraded("old token")}, {"lm_studio", HealthStatus::healthy()}}},
        {"a throw and a hang do not hide the others",
         {"slow", "boom", "paperless"},
         true,
         {{"slow", HealthStatus::unreachable("Health check timed out")},
          {"boom", HealthStatus::unreachable("bad reply")},
          {"paperless", HealthStatus::healthy()}}},
    };
    for (const auto& c : cases) {
        // The engine flag is the only setting that changes between cases.
        settings.search_engine_enabled = c.engine;
        int before = paperless->calls;
        // The 100 ms bound keeps the hung case short, and its probe stays parked on the Gate.
        auto statuses = check_connectors_health(registry, settings, c.ids, 100ms);
        EXPECT_EQ(as_map(statuses), c.expected) << c.what;
        // Catches duplicates that as_map would hide.
        EXPECT_EQ(statuses.size(), c.expected.size()) << c.what;
        // The healthy knowledge source must be probed exactly once when it is expected and never
        // otherwise, so naming it twice still costs one call. Ids also match case-sensitively,
        // since the capitalised spelling is ignored.
        EXPECT_EQ(paperless->calls - before, static_cast<int>(c.expected.count("paperless"))) << c.what;
    }
}

TEST(DiscoverAll, KeepsFindingsInFinishOrder) {
    Gate gate;
    auto opened = gate.opened;
    // Set by the quick script so the other script can wait until quick is nearly done.
    std::promise<void> first_done;
    auto first_done_future = first_done.get_future().share();
    auto found = [](std::string id) {
        return DiscoveryResult{std::move(id), "http://127.0.0.1:8000", true, "sig"};
    };
    auto healthy = [] { return HealthStatus::healthy(); };
    auto quick =
        std::make_shared<ScriptedConnector>("quick", ConnectorCategory::Knowledge, healthy, [&, found] {
            auto result = found("quick");
            first_done.set_value();
            return std::optional(result);
        });
    // Listed first but finishes after "quick".
    auto later = std::make_shared<ScriptedConnector>("later", ConnectorCategory::Knowledge, healthy,
                                                     [first_done_future, found] {
                                                         first_done_future.wait();
                                                         // "quick" signals just before it returns; give
                                                         // its task time to finish first.
                                                         std::this_thread::sleep_for(200ms);
                                                         return std::optional(found("later"));
                                                     });
    auto none = std::make_shared<ScriptedConnector>("none", ConnectorCategory::Knowledge, healthy);
    auto thrower = std::make_shared<ScriptedConnector>(
        "boom", ConnectorCategory::Knowledge, healthy,
        []() -> std::optional<DiscoveryResult> { throw std::runtime_error("no"); });
    auto hung =
        std::make_shared<ScriptedConnector>("slow", ConnectorCategory::Knowledge, healthy, [opened, found] {
            opened.wait();
            return std::optional(found("slow"));
        });
    // The registry lists later first and quick last, so results that match finish order show the
    // ordering follows completion.
    ConnectorRegistry registry({later, none, thrower, hung, quick});
    // Generous bound: only the hung probe should ever reach it.
    auto results = discover_connectors(registry, 2s);
    // Only two findings are expected: the source without a script, the thrower and the hung source
    // contribute nothing.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], found("quick"));
    EXPECT_EQ(results[1], found("later"));

    // A timeout and a throw both come back as no finding.
    EXPECT_EQ(discover_with_timeout(hung, 20ms), std::nullopt);
    EXPECT_EQ(discover_with_timeout(thrower, 1s), std::nullopt);
    // An empty registry gives an empty list.
    EXPECT_TRUE(discover_connectors(ConnectorRegistry({}), 1s).empty());
}

}  // namespace
}  // namespace orvik::connectors
