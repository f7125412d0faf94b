/*
 * Tests init_database, the startup task that resolves the config folder, migrates the database and
 * opens the pool. It then prunes old history according to the stored retention setting and waits
 * for the server URL to reconcile index generations. Only after that does it publish the pool.
 * DatabaseTaskInputs supplies every outside dependency as a callback or a future. Harness records
 * what the task hands out and logs, under a mutex because the task may run on another thread. The
 * tests cover the order of these effects, the failures that stop the task before any pool exists,
 * and those that are only logged.
 */
#include "db/task.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "db_fixture.hpp"

namespace orvik::db {
namespace {

using namespace std::chrono_literals;
using testing::ClockScope;
using testing::TempDir;

// kNow is the fixed Unix time set on the clock, and kDay is the number of seconds in a day.
constexpr std::int64_t kNow = 1'750'000'000;
constexpr std::int64_t kDay = 86400;

// Everything the task hands out or logs, seen from outside.
struct Harness {
    TempDir dir;
    ClockScope clock;
    // The task is expected to create this folder, which sits two levels below the temporary
    // directory.
    std::filesystem::path folder = dir.path() / "config" / "tech.quennimark.orvik";
    std::mutex mutex;
    std::vector<LogLine> lines;
    std::vector<std::string> backfilled;
    PoolHandle published;
    // Kept apart from published so a test can check that the registry slot and the published pool
    // get the same handle.
    PoolHandle slot;
    int spawned = 0;
    // Feeds the future the task waits on for the URL. Destroying it without a value is one of the
    // failure cases.
    std::promise<std::string> qdrant_url;

    Harness() { clock->set_unix_seconds(kNow); }

    // A migrated file with old rows in both tables.
    void seed_database() {
        ASSERT_TRUE(run_migrations(folder / "orvik.db"));
        auto db = testing::open_or_die(folder / "orvik.db");
        ASSERT_TRUE(db->execute("INSERT INTO search_history (id, query, created_at) VALUES ('old', 'q', ?)",
                                kNow - 40 * kDay));
        ASSERT_TRUE(
            db->execute("INSERT INTO search_audit_log (id, query, sources_queried, sources_responded, "
                        "total_results, total_duration_ms, created_at) VALUES ('old', 'q', '', '', 0, 0, ?)",
                        kNow - 40 * kDay));
    }

    DatabaseTaskInputs inputs(const char* store_json) {
        DatabaseTaskInputs in;
        in.config_dir = [this]() -> Result<std::filesystem::path> { return folder; };
        // A null store becomes an empty string, which read_config_store then reports as an
        // unreadable store.
        std::string store = store_json ? store_json : "";
        in.read_config_store = [store]() -> Result<nlohmann::json> {
            if (store.empty()) return fail("cannot open config-store.json");
            return nlohmann::json::parse(store);
        };
        // A promise hands out its future only once, so inputs() may be called only once per
        // Harness.
        in.qdrant_url = qdrant_url.get_future();
        // Records the URL exactly as received and reports success.
        in.backfill = [this](const PoolHandle&, std::string_view url) -> Result<std::int64_t> {
            std::lock_guard lock(mutex);
            backfilled.emplace_back(url);
            return 0;
        };
        in.fill_registry_slot = [this](const PoolHandle& pool) { slot = pool; };
        in.publish_pool = [this](const PoolHandle& pool) {
            std::lock_guard lock(mutex);
            published = pool;
        };
        // Runs the clean-up at once, so its effect is visible when the task ends.
        in.spawn = [this](std::function<void()> job) {
            ++spawned;
            job();
        };
        in.log = [this](const LogLine& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
        return in;
    }

    std::vector<std::string> messages() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& line : lines) out.push_back(line.message);
        return out;
    }
    std::int64_t count(const char* table) {
        auto db = testing::open_or_die(folder / "orvik.db");
        return testing::scalar(*db, std::string("SELECT count(*) FROM ") + table);
    }
};

TEST(DatabaseTask, RunsInOrderAndPublishesLast) {
    Harness h;
    h.seed_database();
    auto inputs = h.inputs(R"({"compliance": {"dataRetentionDays": 30}})");
    // Running the task on its own thread lets the test look at the state before the URL is sent.
    std::thread task(init_database, std::move(inputs));

    // The clean-up runs while the task waits for the URL; the pool is not out yet.
    for (int i = 0; i < 5000 && h.messages().empty(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(h.count("search_history"), 0);
    EXPECT_EQ(h.count("search_audit_log"), 0);
    {
        std::lock_guard lock(h.mutex);
        EXPECT_EQ(h.published, nullptr);
        EXPECT_TRUE(h.backfilled.empty());
    }
    // The trailing slashes check that the URL reaches backfill unchanged.
    h.qdrant_url.set_value("http://127.0.0.1:6333//");
    task.join();

    EXPECT_EQ(h.backfilled, std::vector<std::string>{"http://127.0.0.1:6333//"});  // as received
    ASSERT_NE(h.published, nullptr);
    // The registry slot and the published pool get the same handle.
    EXPECT_EQ(h.slot, h.published);
    // The clean-up is logged before the pool is announced.
    EXPECT_EQ(h.messages(), (std::vector<std::string>{
                                "Startup cleanup: pruned 1 search history + 1 audit entries (>30 days)",
                                "Database connection pool initialized"}));
    EXPECT_TRUE(h.published->execute("SELECT 1"));
}

TEST(DatabaseTask, ReconciliationFailuresAreLoggedAndThePoolStillPublished) {
    struct Case {
        const char* name;
        bool drop_sender;
        const char* backfill_error;
        const char* logged;
    };
    const Case cases[] = {
        {"setup never sent the URL", true, nullptr, "Persisted configuration did not finish loading"},
        {"backfill failed", false, "no such table: active_index_generations",
         "no such table: active_index_generations"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.seed_database();
        auto inputs = h.inputs(R"({})");
        if (c.backfill_error) {
            std::string text = c.backfill_error;
            // A backfill that always fails with the driver-style text of this case.
            inputs.backfill = [text](const PoolHandle&, std::string_view) -> Result<std::int64_t> {
                return fail(text);
            };
            h.qdrant_url.set_value("http://127.0.0.1:6333");
        }
        if (c.drop_sender) {
            // Moving the promise into a local that is destroyed at once abandons it without a
            // value, so the task's wait on the future fails.
            auto dropped = std::move(h.qdrant_url);
        }
        // Run synchronously here, because every input the task waits on is already settled.
        init_database(std::move(inputs));

        // An error line followed by the announcement shows that a reconciliation failure does not
        // stop the pool from being published.
        ASSERT_EQ(h.lines.size(), 2u);
        EXPECT_EQ(h.lines[0].level, logging::Level::Error);
        EXPECT_EQ(h.lines[0].message, "Generation stamp reconciliation failed");
        ASSERT_TRUE(h.lines[0].field);
        EXPECT_EQ(h.lines[0].field->first, "error");
        EXPECT_EQ(h.lines[0].field->second, c.logged);
        EXPECT_EQ(h.lines[1].message, "Database connection pool initialized");
        EXPECT_NE(h.published, nullptr);
    }
}

TEST(DatabaseTask, FailuresBeforeThePoolLeaveDatabaseFeaturesOff) {
    struct Case {
        const char* name;
        std::function<void(Harness&, DatabaseTaskInputs&)> arrange;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"no configuration folder",
         [](Harness&, DatabaseTaskInputs& in) {
             in.config_dir = []() -> Result<std::filesystem::path> { return fail("HOME is not set"); };
         },
         "Failed to resolve app config dir; DB features disabled: HOME is not set"},
        {"folder cannot be created",
         [](Harness& h, DatabaseTaskInputs&) {
             // A regular file at the folder's path makes creating the directory fail.
             std::filesystem::create_directories(h.folder.parent_path());
             std::ofstream(h.folder) << "a file in the way";
         },
         "Failed to create app config dir "},
        {"database cannot be opened",
         [](Harness& h, DatabaseTaskInputs&) { std::filesystem::create_directories(h.folder / "orvik.db"); },
         "Failed to initialize database pool: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto inputs = h.inputs(R"({"compliance": {"dataRetentionDays": 30}})");
        c.arrange(h, inputs);
        h.qdrant_url.set_value("http://127.0.0.1:6333");
        init_database(std::move(inputs));
        // A single error line, with nothing published, no clean-up spawned and no backfill, shows
        // the task stopped before the pool existed.
        ASSERT_EQ(h.lines.size(), 1u);
        EXPECT_EQ(h.lines[0].level, logging::Level::Error);
        EXPECT_TRUE(h.lines[0].message.starts_with(c.prefix)) << h.lines[0].message;
        EXPECT_EQ(h.published, nullptr);
        EXPECT_EQ(h.slot, nullptr);
        EXPECT_EQ(h.spawned, 0);
        EXPECT_TRUE(h.backfilled.empty());
    }
}

TEST(DatabaseTask, NoRetentionLimitKeepsTheAuditTrail) {
    struct Case {
        const char* name;
        const char* store;
        bool cleaned;
    };
    // Only the unreadable store falls back to the default clean-up. A null limit, or no compliance
    // record at all, keeps every row.
    const Case cases[] = {
        {"audit logging on, no limit", R"({"compliance": {"auditLogging": true, "dataRetentionDays": null}})",
         false},
        {"no compliance record", R"({"qdrantUrl": ""})", false},
        {"unreadable store", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.seed_database();
        // Put the rows past 90 days so a default clean-up would delete them.
        {
            auto db = testing::open_or_die(h.folder / "orvik.db");
            ASSERT_TRUE(db->execute("UPDATE search_history SET created_at = ?", kNow - 400 * kDay));
            ASSERT_TRUE(db->execute("UPDATE search_audit_log SET created_at = ?", kNow - 400 * kDay));
        }
        auto inputs = h.inputs(c.store);
        // The URL is sent before the task starts, so the task does not block waiting for it.
        h.qdrant_url.set_value("");
        init_database(std::move(inputs));
        // spawned counts clean-up jobs, and the harness runs each one at once, so the row counts
        // below already reflect it.
        EXPECT_EQ(h.spawned, c.cleaned ? 1 : 0);
        EXPECT_EQ(h.count("search_audit_log"), c.cleaned ? 0 : 1);
        EXPECT_EQ(h.count("search_history"), c.cleaned ? 0 : 1);
        EXPECT_NE(h.published, nullptr);
    }
}

}  // namespace
}  // namespace orvik::db
