// Database costs: the start-up retention purge over a large history, and the
// pool's acquire/release against using one connection directly.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/cleanup.hpp"
#include "db/migrations.hpp"
#include "db/pool.hpp"

namespace {

using namespace orvik;

// One million rows go into each of the two tables the purge touches.
constexpr std::int64_t kRows = 1'000'000;
constexpr std::int64_t kDay = 86400;

// Creates one unique temporary directory per process on first call and removes it at exit; by then
// the static is set, so the nested bench_dir() call returns the same path.
std::filesystem::path bench_dir() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvik-db-bench-XXXXXX").string();
        std::filesystem::path made = ::mkdtemp(pattern.data());
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(bench_dir(), ignored);
        });
        return made;
    }();
    return dir;
}

// One million history rows (and as many audit rows) spread over two years;
// every tenth row pinned. Built once, copied for each measured run.
const std::filesystem::path& template_database() {
    // Built at most once per process on first use, so inserting two million rows is paid once and
    // outside every timed region.
    static const std::filesystem::path path = [] {
        auto file = bench_dir() / "template.db";
        if (!db::run_migrations(file)) std::abort();
        auto connection = *db::Connection::open(file);
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        // All inserts share one transaction, committed after the loop.
        auto tx = *connection->begin();
        for (std::int64_t i = 0; i < kRows; ++i) {
            // i % 730 spreads rows over days 0 to 729 back from now, minus one second; with a
            // 90-day cutoff days 90 to 729, about 640 of every 730 rows, are old, and since 730 is
            // a multiple of 10 exactly a tenth of those are pinned.
            const auto created = now - (i % 730) * kDay - 1;
            const auto id = std::to_string(i);
            (void)connection->execute(
                "INSERT INTO search_history (id, query, results_count, created_at, is_pinned) VALUES (?, ?, "
                "3, ?, ?)",
                id, "quarterly report", created, i % 10 == 0);
            (void)connection->execute(
                "INSERT INTO search_audit_log (id, query, sources_queried, sources_responded, total_results, "
                "total_duration_ms, created_at) VALUES (?, 'quarterly report', '[\"paperless\"]', "
                "'[\"paperless\"]', 3, 120, ?)",
                id, created);
        }
        (void)tx.commit();
        (void)connection->execute_script("PRAGMA wal_checkpoint(TRUNCATE)");
        // By here the TRUNCATE checkpoint has written the write-ahead log into template.db, so
        // copying that single file carries every row.
        return file;
    }();
    return path;
}

// Gives each measured run an untouched database: a leftover run.db would make copy_file fail, and
// its -wal and -shm files are removed with it so none from an earlier run sits beside the new
// copy.
std::filesystem::path fresh_copy() {
    auto copy = bench_dir() / "run.db";
    std::filesystem::remove(copy);
    std::filesystem::remove(bench_dir() / "run.db-wal");
    std::filesystem::remove(bench_dir() / "run.db-shm");
    std::filesystem::copy_file(template_database(), copy);
    return copy;
}

// Baseline: count the rows the purge would delete, through the same index.
void BM_CountOldRows(benchmark::State& state) {
    auto pool = *db::open_pool(fresh_copy());
    // Same 90 days the purge below is given, in seconds; the single iteration counts only rows the
    // delete would remove.
    const auto cutoff = static_cast<std::int64_t>(std::time(nullptr)) - 90 * kDay;
    for (auto _ : state) {
        auto connection = *pool->acquire();
        auto count = *connection->query(
            "SELECT count(*) FROM search_history WHERE created_at < ? AND is_pinned = 0", cutoff);
        (void)count.step();
        benchmark::DoNotOptimize(count.column_int64(0));
    }
}
BENCHMARK(BM_CountOldRows)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PurgeMillionHistoryRows(benchmark::State& state) {
    std::uint64_t deleted = 0;
    for (auto _ : state) {
        // Copying the template and opening the pool stay out of the measured time, so the figure
        // is the purge alone.
        state.PauseTiming();
        auto pool = *db::open_pool(fresh_copy());
        state.ResumeTiming();
        auto purged = db::purge_old_records(pool, 90);
        if (!purged) state.SkipWithError(purged.error().c_str());
        // Sums the rows removed from both tables; a failed purge reports 0.
        deleted = purged ? purged->history + purged->audit : 0;
    }
    state.counters["rows_deleted"] = static_cast<double>(deleted);
    state.counters["history_rows"] = static_cast<double>(kRows);
}
BENCHMARK(BM_PurgeMillionHistoryRows)->Unit(benchmark::kMillisecond)->Iterations(1);

// Baseline: one cached statement on a connection held by the caller.
void BM_DirectConnectionSelect(benchmark::State& state) {
    auto connection = *db::Connection::open(bench_dir() / "pool.db");
    for (auto _ : state) benchmark::DoNotOptimize(connection->execute("SELECT 1"));
}
BENCHMARK(BM_DirectConnectionSelect);

db::PoolHandle shared_pool() {
    // One pool per process, created on first call; every thread and both pool benchmarks share it,
    // so with 4 or 16 threads they contend for the same connections.
    static db::PoolHandle pool = *db::open_pool(bench_dir() / "pool.db");
    return pool;
}

void BM_PoolAcquireRelease(benchmark::State& state) {
    auto pool = shared_pool();
    for (auto _ : state) {
        // The acquired value is destroyed at the end of each iteration, so its destruction is
        // inside the timed loop as well.
        auto connection = pool->acquire();
        benchmark::DoNotOptimize(connection);
    }
}
BENCHMARK(BM_PoolAcquireRelease)->Threads(1)->Threads(4)->Threads(16);

void BM_PoolAcquireSelect(benchmark::State& state) {
    auto pool = shared_pool();
    for (auto _ : state) benchmark::DoNotOptimize(pool->execute("SELECT 1"));
}
BENCHMARK(BM_PoolAcquireSelect)->Threads(1)->Threads(16);

}  // namespace

BENCHMARK_MAIN();
