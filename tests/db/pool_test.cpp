/*
 * Tests the connection pool built by open_pool. Opening must leave one idle connection,
 * acquisition is capped at max_connections and times out with an error, and queued acquirers are
 * served in arrival order. A connection must also come back without an open transaction, and idle
 * or old connections must be replaced. A handle is given back to the pool by destroying it, which
 * the tests do by moving it into a scope that ends. Time-based checks advance a ClockScope clock
 * instead of sleeping.
 */
#include "db/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "db_fixture.hpp"

namespace orvik::db {
namespace {

using namespace std::chrono_literals;
using testing::ClockScope;
using testing::TempDir;

// Only the limit and the time-out are changed; every other option keeps its default.
PoolOptions small_pool(std::size_t max, std::chrono::milliseconds timeout = 200ms) {
    PoolOptions options;
    options.max_connections = max;
    options.acquire_timeout = timeout;
    return options;
}

// Waits (bounded) until the pool reports this many queued acquirers.
bool wait_for_waiters(const Pool& pool, std::size_t count) {
    // Polls once per millisecond for up to 2000 tries and returns false rather than blocking the
    // test forever.
    for (int i = 0; i < 2000; ++i) {
        if (pool.stats().waiting == count) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(Pool, OpeningMakesOneIdleTestConnection) {
    TempDir dir;
    auto pool = open_pool(dir.file("orvik.db"));
    ASSERT_TRUE(pool) << pool.error();
    EXPECT_TRUE(std::filesystem::exists(dir.file("orvik.db")));
    auto stats = (*pool)->stats();
    EXPECT_EQ(stats.open, 1u);
    EXPECT_EQ(stats.idle, 1u);
    // Defaults are a limit of 10 connections and a 30-second acquire time-out.
    EXPECT_EQ((*pool)->options().max_connections, 10u);
    EXPECT_EQ((*pool)->options().acquire_timeout, 30s);

    auto connection = (*pool)->acquire();
    ASSERT_TRUE(connection);
    // Connections handed out have foreign keys enabled and a 5000 ms busy time-out.
    EXPECT_EQ(testing::scalar(**connection, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(testing::scalar(**connection, "PRAGMA busy_timeout"), 5000);
}

TEST(Pool, OpeningAnUnusablePathFails) {
    TempDir dir;
    auto pool = open_pool(dir.path() / "no" / "such" / "folder" / "orvik.db");
    ASSERT_FALSE(pool);
    EXPECT_NE(pool.error().find("unable to open database file"), std::string::npos) << pool.error();
}

TEST(Pool, NeverMoreThanTheLimitAndTimesOut) {
    TempDir dir;
    auto pool = *open_pool(dir.file("orvik.db"), small_pool(2, 50ms));
    auto first = pool->acquire();
    auto second = pool->acquire();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(pool->stats().open, 2u);

    // The limit is reached, so this call waits the 50 ms and then fails.
    auto third = pool->acquire();
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), "timed out after 50 ms waiting for a database connection");
    // Zero waiters afterwards shows the timed-out caller was removed from the queue.
    EXPECT_EQ(pool->stats().waiting, 0u);

    { auto released = std::move(*first); }
    auto fourth = pool->acquire();
    EXPECT_TRUE(fourth);
    // Still two open, so the returned connection was reused rather than a new one opened.
    EXPECT_EQ(pool->stats().open, 2u);
}

TEST(Pool, WaitersAreServedInArrivalOrder) {
    TempDir dir;
    auto pool = *open_pool(dir.file("orvik.db"), small_pool(1, 5000ms));
    auto held = pool->acquire();
    ASSERT_TRUE(held);

    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    // Each thread starts only after the one before it is counted as waiting, which fixes the
    // arrival order as 0, 1, 2.
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, i] {
            auto connection = pool->acquire();
            ASSERT_TRUE(connection);
            std::lock_guard lock(mutex);
            order.push_back(i);
        });
        ASSERT_TRUE(wait_for_waiters(*pool, static_cast<std::size_t>(i + 1)));
    }
    { auto released = std::move(*held); }
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(Pool, ReturnedConnectionCarriesNoOpenTransaction) {
    TempDir dir;
    auto pool = *open_pool(dir.file("orvik.db"), small_pool(1));
    ASSERT_TRUE(pool->execute("CREATE TABLE t (v INTEGER)"));
    {
        auto connection = pool->acquire();
        ASSERT_TRUE(connection);
        // A transaction begun by hand, without its scope guard, stays open.
        ASSERT_TRUE((*connection)->execute_script("BEGIN"));
        ASSERT_TRUE((*connection)->execute("INSERT INTO t VALUES (1)"));
    }
    auto connection = pool->acquire();
    ASSERT_TRUE(connection);
    // The insert made inside the open transaction is gone too, so the transaction was rolled back
    // when the handle was returned.
    EXPECT_FALSE((*connection)->in_transaction());
    EXPECT_EQ(testing::scalar(**connection, "SELECT count(*) FROM t"), 0);
}

TEST(Pool, IdleAndOldConnectionsAreReplaced) {
    ClockScope clock;
    TempDir dir;
    auto pool = *open_pool(dir.file("orvik.db"), small_pool(1));
    // A temp table exists only in the connection that made it, so same_connection can tell whether
    // acquire returned the same physical connection.
    auto mark = [&] {
        auto connection = pool->acquire();
        ASSERT_TRUE(connection);
        // Temporary tables live only as long as their connection.
        ASSERT_TRUE((*connection)->execute_script("CREATE TEMP TABLE IF NOT EXISTS mark (v)"));
    };
    auto same_connection = [&] {
        auto connection = pool->acquire();
        EXPECT_TRUE(connection);
        return testing::scalar(**connection, "SELECT count(*) FROM temp.sqlite_master WHERE name = 'mark'") ==
               1;
    };

    mark();
    // 599 s idle still reuses the connection. The next 600 s of idleness replaces it.
    clock->advance(599s);
    EXPECT_TRUE(same_connection());
    clock->advance(600s);  // idle for ten minutes
    EXPECT_FALSE(same_connection());

    mark();
    // Traced from the new connection made at the last check: re-marking keeps it busy, and at ages
    // 500, 1000 and 1500 s it is kept. At 2000 s it is replaced, so the age limit lies above 1500
    // s and at most 2000 s.
    for (int i = 0; i < 4; ++i) {
        clock->advance(500s);  // busy, but old
        ASSERT_EQ(same_connection(), i < 3) << i;
        if (i < 3) mark();
    }
    EXPECT_EQ(pool->stats().open, 1u);
}

TEST(Pool, ManyThreadsShareFewConnections) {
    TempDir dir;
    auto pool = *open_pool(dir.file("orvik.db"), small_pool(3, 10000ms));
    ASSERT_TRUE(pool->execute("CREATE TABLE t (v INTEGER)"));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // 8 threads each insert 50 rows through 3 connections, which gives the 400 rows checked below.
    // Each iteration also records a failure whenever more than 3 connections are open.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (!pool->execute("INSERT INTO t VALUES (?)", t * 1000 + i)) ++failures;
                if (pool->stats().open > 3) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    auto connection = pool->acquire();
    ASSERT_TRUE(connection);
    EXPECT_EQ(testing::scalar(**connection, "SELECT count(*) FROM t"), 400);
}

}  // namespace
}  // namespace orvik::db
