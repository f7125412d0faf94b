/*
 * Tests for the indexing hook that the paperless, obsidian and bookstack connectors hand their
 * sync to. The hook is a replaceable global: InstalledSync swaps in a recording lambda and
 * restores the previous hook on scope exit. The tests check three things: the JSON connection each
 * connector passes, the rebuild flag, and how the hook's SyncSummary maps to a SyncOutcome. A
 * connector without indexing, or a build with no hook, must not reach the hook.
 */
#include "connectors/managed_sync.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connectors/bookstack.hpp"
#include "connectors/obsidian.hpp"
#include "connectors/paperless.hpp"
#include "connectors/searxng.hpp"
#include "connectors/service_fixture.hpp"

namespace orvik::connectors {
namespace {

using test::config_of;

// Installs a sync for one test and puts the previous one back.
class InstalledSync {
public:
    // install_managed_source_sync returns the hook it replaces, and the destructor installs that
    // hook again, so one test's lambda never outlives it.
    explicit InstalledSync(ManagedSourceSync sync)
        : previous_(install_managed_source_sync(std::move(sync))) {}
    ~InstalledSync() { install_managed_source_sync(std::move(previous_)); }

private:
    ManagedSourceSync previous_;
};

struct Managed {
    std::shared_ptr<const Connector> connector;
    ConnectorConfig config;
    nlohmann::json connection;
};

// The expected connections rename keys to camelCase and keep values untrimmed, trailing spaces
// included. An unset obsidian key arrives as an empty apiKey.
std::vector<Managed> managed_sources() {
    return {
        {make_paperless_connector(),
         config_of({{"url", "http://p.test/ "}, {"token", " t "}}),
         {{"url", "http://p.test/ "}, {"token", " t "}}},
        {make_obsidian_connector(),
         config_of({{"url", "https://localhost:27124/"}}),
         {{"url", "https://localhost:27124/"}, {"apiKey", ""}}},
        {make_bookstack_connector(),
         config_of({{"url", "http://b.test"}, {"token_id", "i"}, {"token_secret", "s"}}),
         {{"url", "http://b.test"}, {"tokenId", "i"}, {"tokenSecret", "s"}}},
    };
}

TEST(ManagedSync, HandsTheConnectionOverUnchangedAndMapsTheSummary) {
    // rebuild starts true so the later EXPECT_FALSE proves the hook received false.
    struct Seen {
        std::string source;
        nlohmann::json connection;
        std::string qdrant_url;
        bool rebuild = true;
    };
    std::vector<Seen> seen;
    SyncSummary reply;
    InstalledSync installed([&](std::string_view source, const nlohmann::json& connection,
                                const SyncContext& context, bool rebuild) {
        seen.push_back({std::string(source), connection, context.qdrant_url, rebuild});
        auto summary = reply;
        summary.source = std::string(source);
        return summary;
    });
    SyncContext context;
    context.qdrant_url = "http://127.0.0.1:6333";

    struct Case {
        const char* what;
        SyncSummary summary;
        SyncOutcome expected;
    };
    SyncSummary busy;
    busy.busy = true;
    busy.error = "ignored while busy";
    SyncSummary failed;
    failed.documents = 3;
    failed.error = "Qdrant HTTP 500 Internal Server Error";
    SyncSummary done;
    done.documents = 12;
    done.chunks = 80;
    done.duration_ms = 1500;
    // The busy flag wins over an error message. A set error gives failed even when documents were
    // counted. Only otherwise do documents, chunks and duration_ms become a completed outcome.
    const Case cases[] = {
        {"busy", busy, SyncOutcome::busy()},
        {"failed", failed, SyncOutcome::failed("Qdrant HTTP 500 Internal Server Error")},
        {"completed", done, SyncOutcome::completed(12, 80, 1500)},
    };
    for (const auto& c : cases) {
        reply = c.summary;
        for (const auto& source : managed_sources()) {
            seen.clear();
            EXPECT_EQ(source.connector->sync(source.config, context), c.expected)
                << c.what << " " << source.connector->id();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].source, source.connector->id());
            EXPECT_EQ(seen[0].connection, source.connection) << "values exactly as configured";
            EXPECT_EQ(seen[0].qdrant_url, "http://127.0.0.1:6333");
            EXPECT_FALSE(seen[0].rebuild);
        }
    }

    seen.clear();
    // SearXNG has no index to sync, so it reports not_supported without calling the hook.
    EXPECT_EQ(make_searxng_connector()->sync(config_of({{"url", "http://s.test"}}), context),
              SyncOutcome::not_supported());
    EXPECT_TRUE(seen.empty());
}

TEST(ManagedSync, WithoutTheIndexingSideEverySyncFailsClearly) {
    // Installing nullptr turns every managed sync into this fixed failure instead of a call
    // through an empty hook.
    InstalledSync none(nullptr);
    for (const auto& source : managed_sources())
        EXPECT_EQ(source.connector->sync(source.config, SyncContext{}),
                  SyncOutcome::failed("indexing is not available in this build"))
            << source.connector->id();
}

}  // namespace
}  // namespace orvik::connectors
