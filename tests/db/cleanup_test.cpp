/*
 * Tests retention cleanup. It reads the retention period from a parsed store and computes a cutoff
 * that saturates instead of overflowing. It deletes unpinned history rows and audit rows older
 * than the cutoff, and it logs the outcome of the startup cleanup. The Fixture migrates a fresh
 * database inside a TempDir, pins the clock at kNow through ClockScope, and opens a pool with an
 * adjustable busy timeout. Its history and audit helpers insert rows, and ids reads the ids back
 * in order.
 */
#include "db/cleanup.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "db_fixture.hpp"

namespace orvik::db {
namespace {

using namespace std::chrono_literals;
using testing::ClockScope;
using testing::scalar;
using testing::TempDir;

// A fixed current time in Unix seconds; every created_at in these tests is set relative to it.
constexpr std::int64_t kNow = 1'750'000'000;
constexpr std::int64_t kDay = 86400;
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

TEST(Cleanup, RetentionPeriodFromTheStore) {
    struct Case {
        const char* name;
        const char* store;  // nullptr: the store could not be opened
        std::optional<std::int64_t> days;
    };
    // The rules these cases show: a positive integer is used as is, and null, a missing limit or a
    // missing compliance record mean no limit. Any other value, a store that is not an object, or
    // an unreadable store falls back to 90.
    const Case cases[] = {
        {"thirty days", R"({"compliance": {"auditLogging": true, "dataRetentionDays": 30}})", 30},
        {"one day", R"({"compliance": {"dataRetentionDays": 1}})", 1},
        {"largest 64-bit", R"({"compliance": {"dataRetentionDays": 9223372036854775807}})", kMax},
        // A null or absent limit, or no compliance record, is no limit.
        {"null limit", R"({"compliance": {"auditLogging": true, "dataRetentionDays": null}})", std::nullopt},
        {"absent limit", R"({"compliance": {"auditLogging": true}})", std::nullopt},
        {"absent compliance", R"({"qdrantUrl": "http://127.0.0.1:6333"})", std::nullopt},
        // Other unusable values keep the default.
        {"zero", R"({"compliance": {"dataRetentionDays": 0}})", 90},
        {"negative", R"({"compliance": {"dataRetentionDays": -5}})", 90},
        {"whole number with a fraction part", R"({"compliance": {"dataRetentionDays": 30.0}})", 90},
        {"fraction", R"({"compliance": {"dataRetentionDays": 30.5}})", 90},
        {"exponent", R"({"compliance": {"dataRetentionDays": 3e1}})", 90},
        {"text", R"({"compliance": {"dataRetentionDays": "30"}})", 90},
        {"boolean", R"({"compliance": {"dataRetentionDays": true}})", 90},
        {"past 64-bit", R"({"compliance": {"dataRetentionDays": 9223372036854775808}})", 90},
        {"compliance null", R"({"compliance": null})", 90},
        {"compliance a list", R"({"compliance": [30]})", 90},
        {"compliance text", R"({"compliance": "strict"})", 90},
        {"store not an object", R"([1, 2])", 90},
        {"store unreadable", nullptr, 90},
    };
    for (const auto& c : cases) {
        // A null store text stands for a failed read and is passed as a failed Result.
        Result<nlohmann::json> store = c.store ? Result<nlohmann::json>(nlohmann::json::parse(c.store))
                                               : Result<nlohmann::json>(fail("cannot open"));
        EXPECT_EQ(retention_days_from_store(store), c.days) << c.name;
    }
}

TEST(Cleanup, CutoffNeverOverflowsOrPassesNow) {
    struct Case {
        const char* name;
        std::int64_t now;
        std::int64_t days;
        std::int64_t cutoff;
    };
    // An overflowing product saturates to kMin. kMax / kDay is the largest day count whose seconds
    // fit. In the last case, now minus two days would go below kMin, so the cutoff clamps there.
    const Case cases[] = {
        {"thirty days", kNow, 30, kNow - 30 * kDay},
        {"one day", kNow, 1, kNow - kDay},
        {"product overflows", kNow, kMax, kMin},
        {"largest product that fits", kNow, kMax / kDay, kNow - (kMax / kDay) * kDay},
        {"difference overflows", kMin + kDay - 1, 2, kMin},
    };
    for (const auto& c : cases) {
        auto cutoff = retention_cutoff(c.now, c.days);
        EXPECT_EQ(cutoff, c.cutoff) << c.name;
        // Every cutoff, even a saturated one, stays strictly before now.
        EXPECT_LT(cutoff, c.now) << c.name;
    }
}

struct Fixture {
    TempDir dir;
    ClockScope clock;
    PoolHandle pool;

    // busy sets the connection busy timeout; the locking test shortens it so a blocked write gives
    // up quickly.
    explicit Fixture(std::chrono::milliseconds busy = 5000ms) {
        // The clock is set before the pool opens, so cleanup reads kNow as the current time.
        clock->set_unix_seconds(kNow);
        auto path = testing::migrated_database(dir);
        PoolOptions options;
        options.connection.busy_timeout = busy;
        pool = *open_pool(path, options);
    }
    void history(const char* id, std::int64_t created_at, bool pinned = false) {
        ASSERT_TRUE(pool->execute(
            "INSERT INTO search_history (id, query, created_at, is_pinned) VALUES (?, 'q', ?, ?)", id,
            created_at, pinned));
    }
    void audit(const char* id, std::int64_t created_at) {
        ASSERT_TRUE(pool->execute(
            "INSERT INTO search_audit_log (id, query, sources_queried, sources_responded, "
            "total_results, total_duration_ms, created_at) VALUES (?, 'q', '[]', '[]', 0, 0, ?)",
            id, created_at));
    }
    std::vector<std::string> ids(const char* table) {
        std::vector<std::string> out;
        auto connection = pool->acquire();
        auto rows = (*connection)->prepare(fmt::format("SELECT id FROM {} ORDER BY id", table));
        while (rows->step().value_or(false)) out.push_back(rows->column_text(0));
        return out;
    }
};

TEST(Cleanup, PurgeDeletesOnlyUnpinnedRowsBeforeTheCutoff) {
    Fixture f;
    const auto cutoff = kNow - 30 * kDay;
    // Rows sit one second either side of the cutoff. Only unpinned rows strictly older than the
    // cutoff are deleted: a-old and e-ancient go, while b-at-cutoff, c-new and d-old-pinned stay.
    f.history("a-old", cutoff - 1);
    f.history("b-at-cutoff", cutoff);
    f.history("c-new", cutoff + 1);
    f.history("d-old-pinned", cutoff - 1000, true);
    f.history("e-ancient", 0);
    f.audit("a-old", cutoff - 1);
    f.audit("b-at-cutoff", cutoff);
    f.audit("c-new", kNow);

    auto purged = purge_old_records(f.pool, 30);
    ASSERT_TRUE(purged) << purged.error();
    EXPECT_EQ(purged->history, 2u);
    EXPECT_EQ(purged->audit, 1u);
    EXPECT_EQ(f.ids("search_history"), (std::vector<std::string>{"b-at-cutoff", "c-new", "d-old-pinned"}));
    EXPECT_EQ(f.ids("search_audit_log"), (std::vector<std::string>{"b-at-cutoff", "c-new"}));

    // A period too long to express deletes nothing rather than everything.
    auto huge = purge_old_records(f.pool, kMax);
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->history + huge->audit, 0u);
    // Zero days is refused with an error and deletes nothing; the three history rows remain.
    EXPECT_FALSE(purge_old_records(f.pool, 0));
    EXPECT_EQ(f.ids("search_history").size(), 3u);
}

TEST(Cleanup, StartupCleanupLogsWhatItDid) {
    struct Case {
        const char* name;
        int old_history;
        int old_audit;
        std::vector<std::string> lines;
    };
    // The message carries both counts and the period in days; a run that deletes nothing logs no
    // line at all.
    const std::vector<Case> cases = {
        {"history only", 3, 0, {"Startup cleanup: pruned 3 search history + 0 audit entries (>90 days)"}},
        {"both", 1, 2, {"Startup cleanup: pruned 1 search history + 2 audit entries (>90 days)"}},
        {"nothing old enough", 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (int i = 0; i < c.old_history; ++i)
            f.history(("h" + std::to_string(i)).c_str(), kNow - 91 * kDay);
        for (int i = 0; i < c.old_audit; ++i) f.audit(("a" + std::to_string(i)).c_str(), kNow - 91 * kDay);
        // An 89-day-old row is inside the 90-day period, so it survives and is not counted.
        f.history("fresh", kNow - 89 * kDay);
        std::vector<LogLine> seen;
        run_startup_cleanup(f.pool, 90, [&](const LogLine& line) { seen.push_back(line); });
        ASSERT_EQ(seen.size(), c.lines.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].level, logging::Level::Info);
            EXPECT_EQ(seen[i].message, c.lines[i]);
        }
    }
}

TEST(Cleanup, LockedDatabaseFailsBeforeTheAuditDelete) {
    // A 30ms busy timeout makes the pool's delete give up quickly while another connection holds
    // the write lock.
    Fixture f(30ms);
    f.history("old", kNow - 100 * kDay);
    f.audit("old", kNow - 100 * kDay);
    // The page's side of the file holds the write lock.
    auto other = testing::open_or_die(f.pool->path());
    // begin_immediate takes the write lock on a second connection to the same file.
    auto lock = other->begin_immediate();
    ASSERT_TRUE(lock);

    std::vector<LogLine> seen;
    run_startup_cleanup(f.pool, 90, [&](const LogLine& line) { seen.push_back(line); });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].level, logging::Level::Error);
    // A single error line passes on the database's own message, and no success line follows it.
    EXPECT_EQ(seen[0].message, "Startup cleanup failed: database is locked");

    ASSERT_TRUE(lock->rollback());
    // With the lock rolled back, neither table has lost its row.
    EXPECT_EQ(f.ids("search_history").size(), 1u);
    EXPECT_EQ(f.ids("search_audit_log").size(), 1u);
}

TEST(Cleanup, FailedAuditDeleteKeepsTheHistoryDeletion) {
    Fixture f;
    f.history("old", kNow - 100 * kDay);
    // Dropping the audit table makes the audit delete fail after the history delete has already
    // run.
    ASSERT_TRUE(f.pool->execute("DROP TABLE search_audit_log"));
    auto purged = purge_old_records(f.pool, 90);
    ASSERT_FALSE(purged);
    EXPECT_EQ(purged.error(), "no such table: search_audit_log");
    // The history row stays deleted even though purge returned an error, so the two deletes are
    // not undone together.
    EXPECT_TRUE(f.ids("search_history").empty());
}

}  // namespace
}  // namespace orvik::db
