/*
 * Exercises the task pool, semaphore and wake list. spawn_with_result returns a Task whose get
 * yields either the job's value or an error text. Detached spawn writes exceptions to a panic log
 * under a TempEnv folder. Pooled jobs grow threads on demand, queue past the bound, can be
 * cancelled while still queued, and are retired once idle. Semaphore tests take permits with
 * try_acquire, acquire and acquire_unless; the last of these is woken through a Waiter, either by
 * notify or by a release. Effects that settle on other threads are awaited with promises or polled
 * with eventually, never with a fixed sleep.
 */
#include "core/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/temp_env.hpp"

namespace orvik::core {
namespace {

using namespace std::chrono_literals;

// Polls a condition for a bounded real time; for things that settle on other threads.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 5s) {
    // The deadline is taken once from steady_clock, so a condition that never holds still ends the
    // loop after the limit.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(2ms);
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    return condition();
}

TEST(TaskPool, SpawnWithResultGivesValueOrFailureText) {
    test::TempEnv env;  // the caught exception is reported like a panic, into this log folder
    auto value = spawn_with_result([] { return 42; });
    EXPECT_EQ(value.get(), 42);

    // The int return type is spelled out because the lambda only throws. get then yields a failed
    // result whose text puts "task panicked: " before the exception message.
    auto thrown = spawn_with_result([]() -> int { throw std::runtime_error("boom"); });
    auto outcome = thrown.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "task panicked: boom");
    EXPECT_NE(test::read_file(env.log_dir() / "orvik-panic.log").find("boom"), std::string::npos);

    std::atomic<bool> ran{false};
    // A void job gives a result that tests true when the job finished without throwing.
    auto nothing = spawn_with_result([&] { ran = true; });
    EXPECT_TRUE(nothing.get());
    EXPECT_TRUE(ran);
}

TEST(TaskPool, DetachedSpawnRunsAndSurvivesExceptions) {
    test::TempEnv env;
    std::promise<void> done;
    spawn([] { throw std::runtime_error("detached failure"); });
    // This job finishing shows that a thrown exception does not stop later work. The log is polled
    // because the report may land after done is ready.
    spawn([&] { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(eventually([&] {
        return test::read_file(env.log_dir() / "orvik-panic.log").find("detached failure") !=
               std::string::npos;
    })) << "the exception is reported, not lost";
}

TEST(TaskPool, CancelKeepsAQueuedJobFromStarting) {
    // With one thread, the second job must wait in the queue while the blocker holds that thread.
    // Being queued is what lets cancel succeed.
    TaskPool pool({.max_threads = 1, .idle_timeout = 1s});
    std::promise<void> gate;
    auto gate_future = gate.get_future().share();
    std::promise<void> started;
    auto blocker = spawn_with_result(
        [gate_future, &started] {
            started.set_value();
            gate_future.wait();
        },
        pool);
    // Waiting for started makes sure the blocker is already running, not queued, before the second
    // job is submitted.
    started.get_future().wait();

    std::atomic<bool> ran{false};
    auto queued = spawn_with_result([&] { ran = true; }, pool);
    EXPECT_TRUE(queued.cancel());
    EXPECT_FALSE(blocker.cancel()) << "a running job cannot be cancelled";
    // The gate opens only after both cancel calls, so the single thread stays busy while they run.
    gate.set_value();
    EXPECT_TRUE(blocker.get());
    auto outcome = queued.get();
    ASSERT_FALSE(outcome);
    // A cancelled task's get returns kTaskCancelledText as its error, and the job body never ran.
    EXPECT_EQ(outcome.error(), kTaskCancelledText);
    EXPECT_FALSE(ran);
}

TEST(TaskPool, NestedWaitsDoNotStarve) {
    // Each job waits for a child job; a fixed pool of one thread would deadlock.
    TaskPool pool({.max_threads = 64, .idle_timeout = 1s});
    std::vector<Task<int>> parents;
    for (int i = 0; i < 16; ++i) {
        parents.push_back(spawn_with_result(
            [&pool, i] {
                // The parent blocks its thread on the child, so the pool must start extra threads
                // for the children. A fixed-size pool would wait on parents that never finish.
                auto child = spawn_with_result([i] { return i * 2; }, pool);
                return *child.get() + 1;
            },
            pool));
    }
    // Parent i returns its child's i * 2 plus one; for example, parent 5 gets 10 from its child
    // and returns 11.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(parents[static_cast<std::size_t>(i)].get(), i * 2 + 1);
}

TEST(TaskPool, GrowsOnDemandAndRetiresIdleThreads) {
    // The 20ms idle timeout lets the retirement check finish quickly.
    TaskPool pool({.max_threads = 8, .idle_timeout = 20ms});
    std::promise<void> gate;
    auto gate_future = gate.get_future().share();
    std::vector<Task<void>> jobs;
    for (int i = 0; i < 4; ++i)
        jobs.push_back(spawn_with_result([gate_future] { gate_future.wait(); }, pool));
    // Four jobs blocked at once hold four threads, so the pool grew to exactly four, below its
    // bound of eight.
    EXPECT_EQ(pool.thread_count(), 4u);
    gate.set_value();
    for (auto& job : jobs) job.wait();
    // Once the jobs end and the idle timeout passes, every thread retires. This is polled because
    // the retiring happens on the workers.
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
}

TEST(TaskPool, QueuesBeyondTheThreadBound) {
    TaskPool pool({.max_threads = 2, .idle_timeout = 1s});
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::vector<Task<void>> jobs;
    for (int i = 0; i < 10; ++i) {
        jobs.push_back(spawn_with_result(
            [&] {
                // Records the highest concurrency seen. The compare-exchange loop raises most to
                // now unless another thread already stored a value at least as large; a failed
                // exchange reloads seen and checks again.
                int now = ++running;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // The short sleep keeps jobs overlapping, so any run beyond the bound would show
                // up in most.
                std::this_thread::sleep_for(1ms);
                --running;
            },
            pool));
    }
    for (auto& job : jobs) job.wait();
    // Ten jobs against a bound of two: no more than two ever ran together, and the pool never held
    // more than two threads.
    EXPECT_LE(most.load(), 2);
    EXPECT_LE(pool.thread_count(), 2u);
}

TEST(Semaphore, PermitsBoundHoldersAndComeBack) {
    Semaphore semaphore(2);
    auto first = semaphore.try_acquire();
    auto second = semaphore.try_acquire();
    ASSERT_TRUE(first && second);
    // Both permits are held, so try_acquire fails at once instead of blocking.
    EXPECT_FALSE(semaphore.try_acquire());
    first->release();
    EXPECT_EQ(semaphore.available(), 1u);
    {
        // This permit goes back when it is destroyed at the end of the block, as the count of 1
        // afterwards shows.
        auto third = semaphore.acquire();
        EXPECT_EQ(semaphore.available(), 0u);
    }
    EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, PermitOutlivesItsSemaphore) {
    // Kept in an optional so the permit can outlive the block that owns its semaphore; reset then
    // destroys it after the semaphore is gone.
    std::optional<Semaphore::Permit> permit;
    {
        Semaphore semaphore(1);
        permit = semaphore.try_acquire();
    }
    permit.reset();  // must not touch freed memory (checked under ASan)
    SUCCEED();
}

TEST(Semaphore, CancelledWaiterTakesNoPermit) {
    Semaphore semaphore(1);
    auto held = semaphore.acquire();
    std::atomic<bool> give_up{false};
    // acquire_unless sleeps on this waiter and rechecks its give-up condition each time it is
    // woken.
    auto waiter = Waiter::make();
    auto attempt = spawn_with_result(
        [&] { return semaphore.acquire_unless([&] { return give_up.load(); }, *waiter).has_value(); });
    // give_up is set before notify, so the woken attempt sees it and returns without a permit.
    give_up = true;
    waiter->notify();
    EXPECT_EQ(attempt.get(), false);
    held.release();
    // The count is back to 1 after the release, so the abandoned attempt took nothing.
    EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, WaiterRacingARelease) {
    // Giving up while the permit comes back must neither lose nor duplicate it.
    Semaphore semaphore(1);
    // Two hundred rounds repeat the race between a release on another thread and the waiter giving
    // up, to reach different interleavings.
    for (int round = 0; round < 200; ++round) {
        auto held = semaphore.acquire();
        std::atomic<bool> give_up{false};
        auto waiter = Waiter::make();
        auto attempt = spawn_with_result([&] {
            // The 1ms argument makes the attempt also recheck give_up on its own, not only when
            // notified.
            auto permit = semaphore.acquire_unless([&] { return give_up.load(); }, *waiter, 1ms);
            return permit.has_value();
        });
        std::thread releaser([&] { held.release(); });
        give_up = true;
        waiter->notify();
        releaser.join();
        (void)attempt.get();
        // Whichever side wins, exactly one permit must be free. A permit the attempt did win is
        // released when its Permit goes out of scope inside the lambda.
        ASSERT_EQ(semaphore.available(), 1u) << "round " << round;
    }
}

TEST(Semaphore, AcquireUnlessWakesOnRelease) {
    Semaphore semaphore(1);
    auto held = semaphore.acquire();
    auto waiter = Waiter::make();
    // A long poll shows the release itself wakes the waiter.
    auto attempt = spawn_with_result(
        [&] { return semaphore.acquire_unless([] { return false; }, *waiter, 60s).has_value(); });
    // With a 60s poll and a condition that never gives up, only the release waking the waiter lets
    // get return promptly.
    held.release();
    auto got = attempt.get();
    // got holds the lambda's bool; both the task and the acquisition must have succeeded.
    EXPECT_TRUE(got && *got);
}

TEST(WakeList, EndedSubscriptionIsNotCalled) {
    WakeList list;
    int calls = 0;
    // Resetting the returned subscription ends the registration, so the second wake_all calls
    // nothing.
    auto subscription = list.subscribe([&] { ++calls; });
    list.wake_all();
    subscription.reset();
    list.wake_all();
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orvik::core
