/*
 * Drives the connector_search command in-process through dispatch_command, using a fresh AppState
 * that holds scripted connectors in a registry and a recording event sink, then runs it once more
 * through a headless process with no settings. The dispatch helper turns the command's completion
 * callback into a future, so a test can block on it or, with a fake clock, check that it is still
 * pending. The tests pin down several behaviours: which requested sources are searched, the order
 * and shape of per-source outcomes, how the request id is taken or made, which arguments refuse
 * the call, the poisoned config lock, and the fifteen-second per-source deadline.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>

#include "commands/dispatcher.hpp"
#include "config/config_state.hpp"
#include "connectors/multi_search.hpp"
#include "support/fake_clock.hpp"
#include "support/orvik_process.hpp"
#include "support/scripted_connector.hpp"

namespace orvik::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::scripted;
using test::scripted_hit;

// The promise sits in a shared_ptr so that the callback, which may run after this function
// returns, shares ownership of it. When the table has no entry, the future is still completed with
// an error, so a caller is not left waiting.
std::future<Result<json>> dispatch(const std::shared_ptr<AppState>& state, json args) {
    auto reply = std::make_shared<std::promise<Result<json>>>();
    auto future = reply->get_future();
    bool handled = dispatch_command("connector_search", std::move(args), state,
                                    [reply](Result<json> result) { reply->set_value(std::move(result)); });
    if (!handled) reply->set_value(fail("connector_search is not in the table"));
    return future;
}

// Blocks until the command replies.
Result<json> run(const std::shared_ptr<AppState>& state, json args) {
    return dispatch(state, std::move(args)).get();
}

// Each test gets a fresh AppState with hydration already signalled, the scripted registry
// installed, and events captured for inspection.
struct Fixture {
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    std::shared_ptr<test::RecordingEvents> events = std::make_shared<test::RecordingEvents>();

    explicit Fixture(const std::vector<std::shared_ptr<test::ScriptedConnector>>& sources) {
        // Sends true on the hydration channel before any command is dispatched.
        state->hydration_sender.send(true);
        state->registry = test::scripted_registry(sources);
        state->shell.events = events;
    }
};

TEST(SearchCommand, SearchesTheEnabledRequestedSources) {
    test::SourceScript invoices;
    invoices.hits = {
        scripted_hit("paperless", "March invoices", "invoices of March", "http://127.0.0.1/d/1")};
    auto paperless = scripted("paperless", invoices);
    // This source is in the Ai category. The searxng script below is empty, so that source can
    // search but finds nothing.
    auto assistant = scripted("assistant", {}, connectors::ConnectorCategory::Ai);
    auto obsidian = scripted("obsidian");
    auto searxng = scripted("searxng", {}, connectors::ConnectorCategory::WebSearch);
    Fixture f({paperless, assistant, obsidian, searxng});
    {
        // The guard is falsy when the config lock cannot be taken; the block ends before run(), so
        // the lock is free again.
        auto guard = f.state->config->lock();
        ASSERT_TRUE(guard);
        (*guard)->hidden_connectors = {"obsidian"};
    }

    // Of the five ids, assistant is an Ai source, obsidian is hidden and nope is not registered,
    // which leaves only paperless and searxng to search.
    auto reply = run(f.state, {{"query", "the invoices"},
                               {"connectorIds", {"searxng", "assistant", "paperless", "obsidian", "nope"}},
                               {"requestId", "req-42"}});
    ASSERT_TRUE(reply) << reply.error();
    // Outcomes are in connector id order; an empty source reports status empty with no count
    // field.
    EXPECT_EQ((*reply)["outcomes"], json::parse(R"([{"connectorId":"paperless","status":"success","count":1},
                                                    {"connectorId":"searxng","status":"empty"}])"));
    ASSERT_EQ((*reply)["results"].size(), 1u);
    const auto& hit = (*reply)["results"][0];
    EXPECT_EQ(hit["title"], "March invoices");
    EXPECT_EQ(hit["url"], "http://127.0.0.1/d/1");
    EXPECT_TRUE(hit["metadata"].contains("fused_score"));
    EXPECT_TRUE(hit["metadata"].contains("evidence"));

    // A source that cannot search is left out even when enabled and asked for.
    EXPECT_TRUE(assistant->queries().empty());
    EXPECT_TRUE(obsidian->queries().empty());
    // The query "the invoices" reaches the source as "invoices".
    EXPECT_EQ(paperless->queries(), std::vector<std::string>{"invoices"});

    auto all = f.events->events();
    // Each searched source records two events, so two sources give four, all tagged with the
    // caller's request id.
    ASSERT_EQ(all.size(), 4u);
    for (const auto& event : all) EXPECT_EQ(event.payload["requestId"], "req-42") << event.name;
}

// An absent requestId and an explicit null both make the command generate one.
TEST(SearchCommand, RequestIdIsMadeWhenAbsent) {
    Fixture f({scripted("paperless")});
    // This matches a version-4 UUID in lower-case hex: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (json args : {json{{"query", "x"}, {"connectorIds", {"paperless"}}},
                      json{{"query", "x"}, {"connectorIds", {"paperless"}}, {"requestId", nullptr}}}) {
        auto before = f.events->events().size();
        auto reply = run(f.state, args);
        ASSERT_TRUE(reply) << reply.error();
        auto all = f.events->events();
        // A one-source search records exactly two events, and the first and last share the
        // generated id.
        ASSERT_EQ(all.size(), before + 2);
        std::string id = all.back().payload["requestId"];
        EXPECT_TRUE(std::regex_match(id, uuid_v4)) << id;
        EXPECT_EQ(all[before].payload["requestId"], id);
        seen.insert(id);
    }
    // Two calls must yield two distinct ids.
    EXPECT_EQ(seen.size(), 2u);
}

TEST(SearchCommand, RefusedCalls) {
    Fixture f({scripted("paperless")});
    struct Case {
        json args;
        std::string contains;
    };
    // The cases are a missing query, missing connectorIds, connectorIds given as a string instead
    // of an array, a numeric query and a numeric requestId; each error must name the bad field and
    // the command.
    const Case cases[] = {
        {{{"connectorIds", {"paperless"}}}, "query"},
        {{{"query", "x"}}, "connectorIds"},
        {{{"query", "x"}, {"connectorIds", "paperless"}}, "connectorIds"},
        {{{"query", 3}, {"connectorIds", {"paperless"}}}, "query"},
        {{{"query", "x"}, {"connectorIds", {"paperless"}}, {"requestId", 5}}, "requestId"},
    };
    for (const auto& c : cases) {
        auto reply = run(f.state, c.args);
        ASSERT_FALSE(reply) << c.args.dump();
        EXPECT_NE(reply.error().find(c.contains), std::string::npos) << reply.error();
        EXPECT_NE(reply.error().find("connector_search"), std::string::npos) << reply.error();
    }

    // Throwing while the guard is held poisons the config lock, so the next search is refused with
    // this exact text.
    try {
        auto guard = f.state->config->lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    auto poisoned = run(f.state, {{"query", "x"}, {"connectorIds", {"paperless"}}});
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error(), "poisoned lock: another task failed inside");
    // No refused call recorded an event, so argument and lock checks fail before any source is
    // searched.
    EXPECT_TRUE(f.events->events().empty());
}

// The fake clock drives the deadline, so the test runs in real milliseconds rather than seconds.
TEST(SearchCommand, SlowSourceEndsAtTheFifteenSecondDeadline) {
    test::ScopedFakeClock clock;
    test::SourceScript slow;
    // The source holds its search open until the request ends, so only the deadline can finish it.
    slow.hold = test::SourceScript::Hold::UntilRequestEnd;
    auto bookstack = scripted("bookstack", slow);
    Fixture f({bookstack});

    auto reply = dispatch(f.state, {{"query", "x"}, {"connectorIds", {"bookstack"}}, {"requestId", "r"}});
    // The clock is advanced only once the source has started; advancing earlier could let the
    // deadline begin after the clock had already moved.
    ASSERT_TRUE(bookstack->wait_started());
    clock->advance(std::chrono::seconds(14));
    // At 14 seconds the reply must still be pending; 200 ms of real time gives a wrongly early
    // reply room to appear.
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // The fifteenth second ends the search, and the source reports timeout with no count.
    clock->advance(std::chrono::seconds(1));
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto result = reply.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["outcomes"], json::parse(R"([{"connectorId":"bookstack","status":"timeout"}])"));
    // A timed-out source emits no events.
    EXPECT_TRUE(f.events->events().empty());
}

// No settings file exists in this root, so the source has nothing configured.
TEST(SearchCommand, HeadlessSearchReportsEachSource) {
    auto root = fs::temp_directory_path() / ("orvik-search-cmd-" + std::to_string(std::random_device{}()));
    fs::create_directories(root);
    {
        test::OrvikProcess orvik(root, {"--headless"},
                                 {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()}});
        // lm_studio is not a search source and nope is unknown, so only paperless reports.
        auto reply = orvik.request("connector_search", {{"query", "quarterly report"},
                                                        {"connectorIds", {"lm_studio", "paperless", "nope"}},
                                                        {"requestId", "page-search-1"}});
        ASSERT_TRUE(reply.contains("ok")) << reply.dump();
        const auto& outcomes = reply["ok"]["outcomes"];
        ASSERT_EQ(outcomes.size(), 1u) << reply.dump();
        EXPECT_EQ(outcomes[0]["connectorId"], "paperless");
        // Without settings the source either fails or finds nothing; either way it reports.
        std::string status = outcomes[0]["status"];
        EXPECT_TRUE(status == "error" || status == "empty") << status;
        EXPECT_TRUE(reply["ok"]["results"].empty());

        auto done = orvik.wait_event("search:source_done");
        ASSERT_TRUE(done);
        // The source_done payload is the outcome itself plus the request id.
        auto expected = outcomes[0];
        expected["requestId"] = "page-search-1";
        EXPECT_EQ((*done)["payload"], expected);

        // Through the process as well, a missing query is refused with an error that names it.
        auto missing = orvik.request("connector_search", {{"connectorIds", json::array()}});
        EXPECT_NE(missing.value("error", "").find("query"), std::string::npos) << missing.dump();
        orvik.close_stdin();
        EXPECT_EQ(orvik.wait(), 0);
    }
    // The process object has left scope before the root is removed.
    fs::remove_all(root);
}

}  // namespace
}  // namespace orvik::commands
