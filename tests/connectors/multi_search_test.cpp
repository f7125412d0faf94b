/*
 * Exercises search_sources, which sends one query to every requested, enabled source in a registry
 * of scripted connectors and gathers the answers. Each source runs under a request context with a
 * deadline and ends in one outcome: success, empty, partial, error or timeout. Outcomes return in
 * bytewise id order, and the hits of answering sources are fused with a fused_score and evidence.
 * With an event sink, each source sends its result list and then a done event, both tagged with
 * the request id, and nothing once the deadline passes or the parent is cancelled. Hold modes make
 * a scripted source wait for the request's end or for an explicit release.
 */
#include "connectors/multi_search.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "core/request_context.hpp"
#include "support/scripted_connector.hpp"

namespace orvik::connectors {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using test::scripted;
using test::scripted_hit;
using test::SourceScript;
using Hold = SourceScript::Hold;

// A hang is the fault these bounds catch; they are far above any real run.
constexpr auto kHangBound = std::chrono::seconds(5);

// A fresh default configuration per call, so edits made for one case don't carry into another.
config::AppConfig settings() { return config::default_app_config(); }

std::vector<std::string> ids_of(const std::vector<SourceOutcome>& outcomes) {
    std::vector<std::string> ids;
    for (const auto& outcome : outcomes) ids.push_back(outcome.connector_id);
    return ids;
}

// Returns null when no outcome has that id, that is, when the source was not searched.
const SourceOutcome* outcome_for(const FanOutResult& found, std::string_view id) {
    for (const auto& outcome : found.outcomes)
        if (outcome.connector_id == id) return &outcome;
    return nullptr;
}

// Script for a source that answers at once with the given hits.
SourceScript answers(std::vector<SearchResult> hits) {
    SourceScript script;
    script.hits = std::move(hits);
    return script;
}

// Script for a source that waits as the hold says before answering; it has no hits unless they are
// set afterwards.
SourceScript holds(Hold hold) {
    SourceScript script;
    script.hold = hold;
    return script;
}

// Each case requests some ids under some configuration and checks both which outcomes come back
// and that exactly the listed sources received one query.
TEST(MultiSearch, SearchesEachRequestedEnabledSourceOnce) {
    auto paperless = scripted("paperless", answers({scripted_hit("paperless", "Invoice")}));
    auto obsidian = scripted("obsidian");
    auto searxng = scripted("searxng", {}, ConnectorCategory::WebSearch);
    auto registry = test::scripted_registry({paperless, obsidian, searxng});

    auto hidden = settings();
    hidden.hidden_connectors = {"obsidian"};
    auto knowledge_off = settings();
    knowledge_off.enabled_categories.knowledge = false;
    auto cloud_off = settings();
    cloud_off.compliance.disable_cloud_search = true;

    struct Case {
        const char* why;
        std::vector<std::string> requested;
        config::AppConfig config;
        std::vector<std::string> searched;
    };
    // Ids match exactly, so "Paperless" finds nothing. The knowledge switch removes paperless and
    // obsidian but not the web-search source, and disabling cloud search removes only searxng.
    const Case cases[] = {
        {"nothing requested", {}, settings(), {}},
        {"unknown and other-case ids", {"nope", "Paperless"}, settings(), {}},
        {"the same id twice", {"paperless", "paperless"}, settings(), {"paperless"}},
        {"hidden source", {"paperless", "obsidian"}, hidden, {"paperless"}},
        {"knowledge switched off", {"paperless", "obsidian", "searxng"}, knowledge_off, {"searxng"}},
        {"cloud search off", {"obsidian", "searxng"}, cloud_off, {"obsidian"}},
    };
    for (const auto& c : cases) {
        // The connectors are shared across cases and keep every query they receive, so counts are
        // taken before the call and compared after it.
        std::map<std::string, std::size_t> before;
        for (const auto& source : {paperless, obsidian, searxng})
            before[source->id()] = source->queries().size();
        auto found = search_sources(nullptr, kSearchTimeout, *registry, "invoice", c.config, c.requested);
        EXPECT_EQ(ids_of(found.outcomes), c.searched) << c.why;
        for (const auto& source : {paperless, obsidian, searxng}) {
            bool expected = std::find(c.searched.begin(), c.searched.end(), source->id()) != c.searched.end();
            EXPECT_EQ(source->queries().size() - before[source->id()], expected ? 1u : 0u)
                << c.why << ": " << source->id();
        }
        if (c.searched.empty()) {
            EXPECT_TRUE(found.results.empty()) << c.why;
        }
    }
}

// The semantic source receives the query as typed, while keyword sources get it with stop words
// dropped. For example, "what is the budget for Q3" becomes "budget Q3". The dispatch lines
// written to stderr are checked for both.
TEST(MultiSearch, SemanticSourceGetsTheQueryAsTypedOthersTheKeywords) {
    auto qdrant = scripted("qdrant");
    auto bookstack = scripted("bookstack");
    auto registry = test::scripted_registry({bookstack, qdrant});
    struct Case {
        const char* query;
        const char* keywords;
    };
    const Case cases[] = {
        {"what is the budget for Q3", "budget Q3"},
        {"where is it", "where is it"},  // only stop words: sent unchanged
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        search_sources(nullptr, kSearchTimeout, *registry, c.query, settings(), {"qdrant", "bookstack"});
        auto err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(qdrant->queries().back(), c.query);
        EXPECT_EQ(bookstack->queries().back(), c.keywords);
        EXPECT_NE(err.find(fmt::format("[Search] Dispatching to 'qdrant' with query: '{}'\n", c.query)),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find(fmt::format("[Search] Dispatching to 'bookstack' with query: '{}'\n", c.keywords)),
                  std::string::npos)
            << err;
    }
}

// One source of each kind: a returned error, a thrown exception, a semantic source with one failed
// collection, one with hits and one with none. The search runs inside a request context so events
// carry its id.
TEST(MultiSearch, EachSourceEndsInItsOwnOutcomeAndEvents) {
    SourceScript failing;
    failing.error = "BookStack HTTP 500 Internal Server Error: down";
    SourceScript throwing;
    throwing.throws = "disk on fire";
    SourceScript semantic =
        answers({scripted_hit("qdrant:paperless", "Semantic", "budget notes", std::nullopt, 0.9)});
    semantic.collections = {{"orvik_paperless", SourceStatus::success(1)},
                            {"orvik_obsidian", SourceStatus::error("Qdrant HTTP 503")}};
    auto registry = test::scripted_registry({
        scripted("paperless",
                 answers({scripted_hit("paperless", "Budget 2024", "the budget", "http://127.0.0.1/1"),
                          scripted_hit("paperless", "Budget 2023", "old budget")})),
        scripted("bookstack", failing),
        scripted("qdrant", semantic),
        scripted("local_files", throwing),
        scripted("email"),
    });
    auto events = std::make_shared<test::RecordingEvents>();
    auto context = core::new_request_context("req-7", kSearchTimeout);

    auto found = core::run_in_request_context(context, [&] {
        return search_sources(events, kSearchTimeout, *registry, "the budget", settings(),
                              {"email", "local_files", "qdrant", "bookstack", "paperless"});
    });

    // Outcomes in bytewise id order, whatever order the sources finished in.
    json outcomes = json::array();
    // outcome_payload writes count for success and partial, message for error, and collections
    // only for an outcome that reports them.
    for (const auto& outcome : found.outcomes) outcomes.push_back(outcome_payload(outcome));
    EXPECT_EQ(outcomes, json::parse(R"([
        {"connectorId":"bookstack","status":"error","message":"BookStack HTTP 500 Internal Server Error: down"},
        {"connectorId":"email","status":"empty"},
        {"connectorId":"local_files","status":"error","message":"disk on fire"},
        {"connectorId":"paperless","status":"success","count":2},
        {"connectorId":"qdrant","status":"partial","count":1,"collections":[
            {"collection":"orvik_paperless","status":"success","count":1},
            {"collection":"orvik_obsidian","status":"error","message":"Qdrant HTTP 503"}]}
    ])"));

    // The fused list holds the hits of the sources that answered, each scored and with evidence.
    ASSERT_EQ(found.results.size(), 3u);
    // Three fused hits: paperless's two plus qdrant's one; the failing sources add none.
    for (const auto& hit : found.results) {
        EXPECT_TRUE(hit.metadata.contains("fused_score")) << hit.title;
        EXPECT_TRUE(hit.metadata.contains("evidence")) << hit.title;
    }

    // Every source reports once; a source with no hits still sends its empty result list first.
    auto results = events->payloads(kSearchResultEvent);
    // Five done events, one per source, but result lists only from sources that answered,
    // including email's empty one; bookstack and local_files send no result list.
    auto done = events->payloads(kSourceDoneEvent);
    ASSERT_EQ(done.size(), 5u);
    std::vector<std::string> with_results;
    for (const auto& payload : results) with_results.push_back(payload["connectorId"]);
    std::sort(with_results.begin(), with_results.end());
    EXPECT_EQ(with_results, (std::vector<std::string>{"email", "paperless", "qdrant"}));
    for (const auto& payload : done) EXPECT_EQ(payload["requestId"], "req-7");

    auto all = events->events();
    // Index of the first event with that name and source, or the list size when there is none, so
    // a missing result event fails the ordering check below.
    auto position = [&](std::string_view name, std::string_view id) {
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].name == name && all[i].payload["connectorId"] == id) return i;
        return all.size();
    };
    for (const char* id : {"email", "paperless", "qdrant"})
        EXPECT_LT(position(kSearchResultEvent, id), position(kSourceDoneEvent, id)) << id;

    // Keys come out in alphabetical order, nested objects included.
    for (const auto& event : all) {
        // Payloads are compared as whole dumps, which pins the key order and shows that an empty
        // result list is still sent as [].
        if (event.payload["connectorId"] == "email" && event.name == kSourceDoneEvent) {
            EXPECT_EQ(event.payload.dump(),
                      R"({"connectorId":"email","requestId":"req-7","status":"empty"})");
        }
        if (event.payload["connectorId"] == "email" && event.name == kSearchResultEvent) {
            EXPECT_EQ(event.payload.dump(), R"({"connectorId":"email","requestId":"req-7","results":[]})");
        }
        // Each hit in a result event carries exactly the six hit fields, and its evidence is built
        // from its snippet.
        if (event.payload["connectorId"] == "paperless" && event.name == kSearchResultEvent) {
            const auto& hit = event.payload["results"][0];
            std::vector<std::string> keys;
            for (const auto& [key, value] : hit.items()) keys.push_back(key);
            EXPECT_EQ(keys, (std::vector<std::string>{"metadata", "relevance_score", "snippet", "source",
                                                      "title", "url"}));
            EXPECT_EQ(hit["metadata"]["evidence"][0]["text"], "the budget");
        }
    }
}

// Collection outcomes decide the semantic source's status. Some failed and some not gives partial
// with the hit count. All failed gives the fixed error text yet keeps the hits in the fused list.
// None failed gives success or empty by hit count. The collection list passes through unchanged.
TEST(MultiSearch, SemanticCollectionsDecideTheStatus) {
    auto hit = scripted_hit("qdrant:obsidian", "Note", "text", std::nullopt, 0.8);
    struct Case {
        const char* why;
        std::vector<SearchResult> hits;
        std::vector<CollectionOutcome> collections;
        SourceStatus status;
        std::size_t fused;
    };
    const Case cases[] = {
        {"one of three failed",
         {hit, hit},
         {{"a", SourceStatus::success(2)}, {"b", SourceStatus::error("x")}, {"c", SourceStatus::empty()}},
         SourceStatus::partial(2),
         2},
        {"all timed out, hits kept",
         {hit},
         {{"a", SourceStatus::timeout()}, {"b", SourceStatus::timeout()}, {"c", SourceStatus::timeout()}},
         SourceStatus::error(std::string(kAllCollectionsFailedText)),
         1},
        {"none failed", {hit}, {{"a", SourceStatus::success(1)}}, SourceStatus::success(1), 1},
        {"none failed, no hits", {}, {{"a", SourceStatus::empty()}}, SourceStatus::empty(), 0},
    };
    for (const auto& c : cases) {
        SourceScript script = answers(c.hits);
        script.collections = c.collections;
        auto registry = test::scripted_registry({scripted("qdrant", script)});
        auto found = search_sources(nullptr, kSearchTimeout, *registry, "note", settings(), {"qdrant"});
        ASSERT_EQ(found.outcomes.size(), 1u) << c.why;
        EXPECT_EQ(found.outcomes[0].status, c.status) << c.why;
        EXPECT_EQ(found.outcomes[0].collections, c.collections) << c.why;
        EXPECT_EQ(found.results.size(), c.fused) << c.why;
    }
}

// Sources that outlast the deadline end "timeout" and tell the page nothing;
// the search returns at its deadline even when a source ignores it.
TEST(MultiSearch, StragglersAreTimedOutAtTheDeadline) {
    // One source answers at once, one holds until the request ends, and two hold until released
    // and so ignore the deadline; only the one-second deadline can end the call.
    auto fast = scripted("paperless", answers({scripted_hit("paperless", "Fast", "fast one")}));
    auto noticing = scripted("bookstack", holds(Hold::UntilRequestEnd));
    auto ignoring = scripted("obsidian", holds(Hold::UntilReleased));
    auto semantic = scripted("qdrant", [] {
        auto script = holds(Hold::UntilReleased);
        script.hits = {scripted_hit("qdrant:obsidian", "Late", "late")};
        return script;
    }());
    auto registry = test::scripted_registry({fast, noticing, ignoring, semantic});
    auto events = std::make_shared<test::RecordingEvents>();

    auto started = std::chrono::steady_clock::now();
    auto found = search_sources(events, milliseconds(1000), *registry, "report", settings(),
                                {"paperless", "bookstack", "obsidian", "qdrant"});
    // Returning inside kHangBound shows the call did not wait for the sources that ignore the
    // deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kHangBound);

    EXPECT_EQ(outcome_for(found, "paperless")->status, SourceStatus::success(1));
    for (const char* id : {"bookstack", "obsidian", "qdrant"}) {
        EXPECT_EQ(outcome_for(found, id)->status, SourceStatus::timeout()) << id;
    }
    ASSERT_EQ(found.results.size(), 1u);
    EXPECT_EQ(found.results[0].title, "Fast");

    // Only the fast source spoke; the late ones stay silent after they answer.
    EXPECT_EQ(events->events().size(), 2u);
    // Releasing lets the held sources finish; waiting 300 ms for a third event then shows their
    // late answers send nothing.
    ignoring->release();
    semantic->release();
    ASSERT_TRUE(ignoring->wait_answered());
    ASSERT_TRUE(semantic->wait_answered());
    EXPECT_FALSE(events->wait_count(3, milliseconds(300)));
    for (const auto& event : events->events()) EXPECT_EQ(event.payload["connectorId"], "paperless");
}

TEST(MultiSearch, RequestAlreadyOverSearchesNothing) {
    auto paperless = scripted("paperless", answers({scripted_hit("paperless", "x")}));
    auto qdrant = scripted("qdrant", answers({scripted_hit("qdrant:paperless", "y")}));
    auto registry = test::scripted_registry({paperless, qdrant});
    auto events = std::make_shared<test::RecordingEvents>();
    // A zero deadline makes the request over before the search starts, so every requested source
    // ends timeout without being queried.
    auto ended = core::new_request_context("over", std::chrono::nanoseconds(0));

    auto found = core::run_in_request_context(ended, [&] {
        return search_sources(events, kSearchTimeout, *registry, "x", settings(), {"paperless", "qdrant"});
    });
    json outcomes = json::array();
    for (const auto& outcome : found.outcomes) outcomes.push_back(outcome_payload(outcome));
    EXPECT_EQ(outcomes, json::parse(R"([{"connectorId":"paperless","status":"timeout"},
                                        {"connectorId":"qdrant","status":"timeout"}])"));
    EXPECT_TRUE(found.results.empty());
    EXPECT_TRUE(events->events().empty());

    // Run straight, a source task started after the end neither searches nor speaks.
    auto direct = run_source_search(qdrant, "qdrant", "x", {}, events, ended);
    // Called straight with the ended context, run_source_search returns timeout and no hits, and
    // the empty query lists confirm no source was asked.
    EXPECT_EQ(direct.outcome.status, SourceStatus::timeout());
    EXPECT_TRUE(direct.hits.empty());
    EXPECT_TRUE(qdrant->queries().empty());
    EXPECT_TRUE(paperless->queries().empty());
    EXPECT_TRUE(events->events().empty());
}

TEST(MultiSearch, SourceThatAnswersAfterTheEndSendsNoEvents) {
    // The semantic source is awaited to its end; what it returns after the
    // request ended reaches nobody.
    auto qdrant = scripted("qdrant", [] {
        auto script = holds(Hold::UntilRequestEnd);
        script.hits = {scripted_hit("qdrant:paperless", "Late")};
        return script;
    }());
    auto events = std::make_shared<test::RecordingEvents>();
    auto context = core::new_request_context("late", milliseconds(100));
    auto direct = run_source_search(qdrant, "qdrant", "x", {}, events, context);
    // Only the status kind is checked, so the count carried by Success is left open.
    EXPECT_EQ(direct.outcome.status.kind, SourceStatusKind::Success);
    EXPECT_TRUE(events->events().empty());

    // A live source racing the end loses its answer once the request is over.
    auto live = scripted("paperless", [] {
        auto script = holds(Hold::UntilRequestEnd);
        script.hits = {scripted_hit("paperless", "Late")};
        return script;
    }());
    // The same hold on a live source gives timeout and drops its hit, unlike the semantic source
    // above.
    auto raced = run_source_search(live, "paperless", "x", {}, events,
                                   core::new_request_context("late", milliseconds(100)));
    EXPECT_EQ(raced.outcome.status, SourceStatus::timeout());
    EXPECT_TRUE(raced.hits.empty());
    EXPECT_TRUE(events->events().empty());
}

// The parent's 90-second deadline is not reached, so the stop signal sent through its receiver is
// what ends the search and the held sources.
TEST(MultiSearch, ParentCancelEndsTheSearch) {
    auto fast = scripted("paperless", answers({scripted_hit("paperless", "Quick", "quick")}));
    auto noticing = scripted("bookstack", holds(Hold::UntilRequestEnd));
    auto ignoring = scripted("qdrant", holds(Hold::UntilReleased));
    auto registry = test::scripted_registry({fast, noticing, ignoring});
    auto events = std::make_shared<test::RecordingEvents>();
    core::StopSender stop;
    auto parent = core::new_request_context("answer-1", std::chrono::seconds(90), stop.receiver());

    auto started = std::chrono::steady_clock::now();
    // The search runs on another thread so this thread can send the stop while the search is
    // waiting.
    auto search = std::async(std::launch::async, [&] {
        return core::run_in_request_context(parent, [&] {
            return search_sources(events, kSearchTimeout, *registry, "quick", settings(),
                                  {"paperless", "bookstack", "qdrant"});
        });
    });
    // Both held sources must have started and the fast one finished before the stop, so the
    // outcomes show a stop landing mid-search.
    ASSERT_TRUE(noticing->wait_started());
    ASSERT_TRUE(ignoring->wait_started());
    ASSERT_TRUE(events->wait_count(2));  // the fast source's two events
    stop.send(true);
    ASSERT_EQ(search.wait_for(kHangBound), std::future_status::ready);
    auto found = search.get();
    EXPECT_LT(std::chrono::steady_clock::now() - started, kHangBound);

    EXPECT_EQ(outcome_for(found, "paperless")->status, SourceStatus::success(1));
    EXPECT_EQ(outcome_for(found, "bookstack")->status, SourceStatus::timeout());
    EXPECT_EQ(outcome_for(found, "qdrant")->status, SourceStatus::timeout());
    EXPECT_EQ(events->events().size(), 2u);
    for (const auto& event : events->events()) EXPECT_EQ(event.payload["requestId"], "answer-1");
    // Frees the source that ignores the stop so its thread can finish after the test.
    ignoring->release();
}

// With no current request context, search_sources creates one with a new id and uses that id for
// every event.
TEST(MultiSearch, WithoutContextMakesItsOwnRequest) {
    auto paperless = scripted("paperless", answers({scripted_hit("paperless", "x", "x")}));
    auto registry = test::scripted_registry({paperless});
    auto events = std::make_shared<test::RecordingEvents>();
    ASSERT_FALSE(core::current_request_context());
    search_sources(events, kSearchTimeout, *registry, "x", settings(), {"paperless"});
    auto done = events->payloads(kSourceDoneEvent);
    ASSERT_EQ(done.size(), 1u);
    std::string id = done[0]["requestId"];
    // The id is generated on each run, so only its fixed length and one fixed character are
    // checked.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(events->payloads(kSearchResultEvent)[0]["requestId"], id);
}

TEST(MultiSearch, PayloadsWriteTheFixedForms) {
    // A NaN score and a missing URL are both written as null, and the keys come out in
    // alphabetical order.
    SearchResult hit = scripted_hit("paperless", "T", "S", std::nullopt, std::nan(""), {{"k", 1}});
    EXPECT_EQ(
        hit_payload(hit).dump(),
        R"({"metadata":{"k":1},"relevance_score":null,"snippet":"S","source":"paperless","title":"T","url":null})");
    // Aggregate order: results, then the outcomes, each as id, collections and status.
    FanOutResult result{{hit}, {{"email", {}, SourceStatus::timeout()}}};
    auto payload = fan_out_payload(result);
    // An outcome with no collections is written without a collections key.
    EXPECT_EQ(payload["outcomes"].dump(), R"([{"connectorId":"email","status":"timeout"}])");
    // Each result in the fan-out payload has the same form that hit_payload writes.
    EXPECT_EQ(payload["results"][0], hit_payload(hit));
}

}  // namespace
}  // namespace orvik::connectors
