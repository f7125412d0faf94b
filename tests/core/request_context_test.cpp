/*
 * Tests request contexts: deadlines and stop signals, child contexts that share state, the
 * per-thread current-context slot, request ids, racing a step against the end of its request, and
 * the two local work permits that blocking jobs take. The fixture installs a FakeClock for each
 * test, so request time moves only when a test calls advance. Waits on other threads use
 * eventually, which polls against the real steady clock. Gates hold jobs or steps until a test
 * releases them, so an abandoned step can still finish after the assertion.
 */
#include "core/request_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/fake_clock.hpp"
#include "support/temp_env.hpp"

namespace orvik::core {
namespace {

using namespace std::chrono_literals;

// Swapping the clock in SetUp and back in TearDown keeps the fake from leaking into later tests.
class RequestContextTest : public ::testing::Test {
protected:
    void SetUp() override { previous_ = set_clock(clock_); }
    void TearDown() override { set_clock(previous_); }
    std::shared_ptr<test::FakeClock> clock_ = std::make_shared<test::FakeClock>();
    std::shared_ptr<const Clock> previous_;
};

// Turns a Status into comparable text, with ok standing for success.
std::string error_of(const Status& status) { return status ? "ok" : status.error(); }

// Polls a condition for a bounded real time; for things that settle on other threads.
bool eventually(const std::function<bool()>& condition) {
    // Uses the real steady clock because the fake one moves only on advance; one last check runs
    // after the five-second bound.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return condition();
}
bool eventually_started(const std::atomic<int>& started, int count) {
    return eventually([&] { return started.load() >= count; });
}
bool eventually_available(std::size_t permits) {
    return eventually([&] { return local_work_permits().available() == permits; });
}

TEST_F(RequestContextTest, CheckFollowsTheDeadline) {
    auto context = new_request_context("r1", 90s);
    EXPECT_EQ(context.deadline() - context.start(), 90s);
    struct Case {
        std::chrono::nanoseconds elapsed;
        const char* expected;
        bool live;
    };
    // The advances accumulate. After 0 and then 90s - 1ns the request is still live; the next 1ns
    // lands exactly on the 90 s deadline, which already counts as exceeded.
    for (auto [elapsed, expected, live] :
         {Case{0s, "ok", true}, Case{90s - 1ns, "ok", true}, Case{1ns, "Request deadline exceeded", false},
          Case{10s, "Request deadline exceeded", false}}) {
        clock_->advance(elapsed);
        EXPECT_EQ(error_of(check_request_context(context)), expected);
        EXPECT_EQ(is_request_live(context), live);
    }
}

TEST_F(RequestContextTest, StopSignalIsLookedAtFirst) {
    StopSender sender;
    auto context = new_request_context("r1", 5s, sender.receiver());
    EXPECT_TRUE(check_request_context(context));
    sender.send(true);
    EXPECT_EQ(error_of(check_request_context(context)), "Response stopped");
    clock_->advance(10s);
    // Once a stop has been sent it is the reported reason, even past the deadline.
    EXPECT_EQ(error_of(check_request_context(context)), "Response stopped") << "stop wins over the deadline";
    EXPECT_FALSE(is_request_live(context));
    sender.send(false);
    // Clearing the stop leaves the passed deadline as the reason.
    EXPECT_EQ(error_of(check_request_context(context)), "Request deadline exceeded");
}

TEST_F(RequestContextTest, ChildTakesTheEarlierDeadline) {
    struct Case {
        const char* name;
        std::chrono::seconds parent_timeout;
        std::chrono::seconds child_timeout;
        std::chrono::seconds expected_from_start;
    };
    // The child's deadline is the earlier of the parent's and its own timeout, both measured from
    // the same start because the clock is frozen.
    for (const auto& c : {Case{"parent nearer", 5s, 15s, 5s}, Case{"child nearer", 60s, 5s, 5s},
                          Case{"equal", 15s, 15s, 15s}}) {
        auto parent = new_request_context("p", c.parent_timeout);
        auto child = child_request_context(parent, c.child_timeout);
        EXPECT_EQ(child.deadline() - parent.start(), c.expected_from_start) << c.name;
        EXPECT_EQ(child.id(), "p");
        EXPECT_EQ(child.start(), parent.start());
        // A child keeps the parent's id and start and shares its state.
        EXPECT_TRUE(child.shares_state_with(parent));
    }
    auto parent = new_request_context("p", 60s);
    auto child = child_request_context(parent, 5s);
    clock_->advance(5s);
    EXPECT_FALSE(is_request_live(child));
    EXPECT_TRUE(is_request_live(parent));
}

// Child and parent share the embedding cache, the stage timings and the stop signal.
TEST_F(RequestContextTest, ChildSharesStopSignalCacheAndTimings) {
    StopSender sender;
    auto parent = new_request_context("p", 60s, sender.receiver());
    auto child = child_request_context(parent, 5s);
    EXPECT_EQ(&child.query_embedding_cache(), &parent.query_embedding_cache());
    // Recorded at the start time, so the embedding stage reads 0.0.
    record_stage_timing(child, "embedding", parent.start());
    clock_->advance(1500us);
    mark_first_token(parent);
    clock_->advance(1500us);
    // Only the first mark counts: the parent's at 1.5 ms sticks and the child's at 3 ms is
    // ignored. Timings are read in milliseconds.
    mark_first_token(child);
    auto timings = stage_timings(parent);
    ASSERT_EQ(timings.count("embedding"), 1u);
    EXPECT_EQ(timings["embedding"], std::vector<double>{0.0});
    EXPECT_EQ(timings["first_token"], std::vector<double>{1.5});
    sender.send(true);
    EXPECT_EQ(error_of(check_request_context(child)), "Response stopped");
}

TEST_F(RequestContextTest, CurrentContextSlotIsScopedAndNotInherited) {
    EXPECT_FALSE(current_request_context());
    auto outer = new_request_context("outer", 10s);
    auto inner = new_request_context("inner", 10s);
    {
        RequestContextScope outer_scope(outer);
        ASSERT_TRUE(current_request_context());
        EXPECT_TRUE(current_request_context()->shares_state_with(outer));
        // The inner context is current only for the duration of the call, after which the outer
        // one is back.
        run_in_request_context(inner, [] { EXPECT_EQ(current_request_context()->id(), "inner"); });
        EXPECT_EQ(current_request_context()->id(), "outer");
        auto seen = spawn_with_result([] { return current_request_context().has_value(); });
        // Threads started by spawn_with_result do not inherit the slot.
        EXPECT_EQ(seen.get(), false) << "spawned work gets no context unless handed one";
    }
    EXPECT_FALSE(current_request_context());
}

TEST_F(RequestContextTest, RequestIdsAreUuidV4) {
    auto id = new_request_id();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t i = 0; i < id.size(); ++i) {
        // Dashes at 8, 13, 18 and 23 give the 8-4-4-4-12 layout; every other character must be
        // lowercase hex.
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(id[i], '-') << id;
        else
            EXPECT_NE(std::string_view("0123456789abcdef").find(id[i]), std::string_view::npos) << id;
    }
    EXPECT_EQ(id[14], '4') << "version 4: " << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << "RFC 4122 variant: " << id;
    EXPECT_NE(id, new_request_id());
}

TEST_F(RequestContextTest, RunUntilRequestEndOutcomes) {
    auto context = new_request_context("r", 15s);
    auto ok = run_until_request_end(context, []() -> Result<int> {
        EXPECT_EQ(current_request_context()->id(), "r") << "the step runs under the context";
        return 7;
    });
    // The step's value passes through.
    EXPECT_EQ(ok, 7);

    auto failed = run_until_request_end(context, []() -> Result<int> { return fail("step failed"); });
    EXPECT_EQ(failed.error(), "step failed");

    auto clock = clock_;
    auto late = run_until_request_end(context, [clock]() -> Result<int> {
        // The step moves the clock past the 15 s deadline, so its 1 is discarded and the deadline
        // error is returned. The clock stays moved for the next call.
        clock->advance(16s);
        return 1;
    });
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "Request deadline exceeded") << "a step that ends after the deadline reports it";

    std::atomic<bool> started{false};
    auto never = run_until_request_end(context, [&]() -> Result<int> {
        started = true;
        return 1;
    });
    EXPECT_EQ(never.error(), "Request deadline exceeded");
    // With the deadline already passed, the step never starts.
    EXPECT_FALSE(started) << "an ended request starts no step";
}

TEST_F(RequestContextTest, EndOfRequestWinsOverAStalledStep) {
    StopSender sender;
    auto context = new_request_context("r", 60s, sender.receiver());
    auto gate = std::make_shared<std::promise<void>>();
    auto released = gate->get_future().share();
    // The race runs on another thread because run_until_request_end blocks until either the step
    // or the request ends.
    auto race = spawn_with_result([context, released] {
        return run_until_request_end(context, [released]() -> Result<int> {
            released.wait();
            return 1;
        });
    });
    sender.send(true);
    auto outcome = race.get();
    ASSERT_TRUE(outcome);
    // The stop ends the wait while the step is still blocked; releasing the gate afterwards lets
    // the abandoned step return.
    EXPECT_EQ(outcome->error(), "Response stopped");
    gate->set_value();
}

TEST_F(RequestContextTest, DeadlineEndsAStalledStep) {
    auto context = new_request_context("r", 5s);
    auto gate = std::make_shared<std::promise<void>>();
    auto released = gate->get_future().share();
    auto race = spawn_with_result([context, released] {
        return run_until_request_end(context, [released]() -> Result<int> {
            released.wait();
            return 1;
        });
    });
    // Advancing exactly to the 5 s deadline ends the wait.
    clock_->advance(5s);
    auto outcome = race.get();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->error(), "Request deadline exceeded");
    gate->set_value();
}

TEST_F(RequestContextTest, EndWithoutCheckErrorReadsRequestStopped) {
    StopSender sender;
    auto context = new_request_context("r", 5s, sender.receiver());
    // Without a stop the end error reads Request stopped; with one it reads Response stopped.
    EXPECT_EQ(request_end_error(context), "Request stopped");
    sender.send(true);
    EXPECT_EQ(request_end_error(context), "Response stopped");
}

TEST_F(RequestContextTest, WaitRequestEndWithSenderGoneEndsOnlyAtDeadline) {
    std::optional<StopSender> sender{std::in_place};
    auto context = new_request_context("r", 30s, sender->receiver());
    // Dropping the sender must not count as a stop.
    sender.reset();
    auto wait = spawn_with_result([context] { wait_request_end(context); });
    EXPECT_FALSE(wait.ready());
    std::this_thread::sleep_for(60ms);  // longer than one clock poll
    EXPECT_FALSE(wait.ready());
    clock_->advance(30s);
    wait.wait();
    EXPECT_TRUE(wait.ready());
}

TEST_F(RequestContextTest, WaitRequestEndIgnoresAChangeThatStaysFalse) {
    StopSender sender;
    auto context = new_request_context("r", 30s, sender.receiver());
    auto wait = spawn_with_result([context] { wait_request_end(context); });
    // A change to false does not end the wait; only true or the deadline does.
    sender.send(false);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(wait.ready());
    sender.send(true);
    wait.wait();
}

// Holds a local-work job until the test opens it.
struct Gate {
    // Shared so that the copy of the Gate a job captures and the one the test keeps open together.
    std::shared_ptr<std::promise<void>> open = std::make_shared<std::promise<void>>();
    std::shared_future<void> opened = open->get_future().share();
};

TEST_F(RequestContextTest, ThirdBlockingJobWaitsForAPermit) {
    auto context = new_request_context("r", 60s);
    ASSERT_EQ(local_work_permits().available(), 2u);
    Gate first, second;
    std::atomic<int> started{0};
    // Builds a job that counts its start and then waits on its gate; the job receives its own
    // RequestContext by value.
    auto job = [&started](Gate gate) {
        return [&started, gate](RequestContext) -> Result<int> {
            ++started;
            gate.opened.wait();
            return 1;
        };
    };
    auto a = spawn_with_result([=] { return run_blocking_in_request_context(context, job(first)); });
    auto b = spawn_with_result([=] { return run_blocking_in_request_context(context, job(second)); });
    // Both first jobs have started, so both permits are in use.
    ASSERT_TRUE(eventually_started(started, 2));
    std::atomic<bool> third_ran{false};
    auto c = spawn_with_result([=, &third_ran] {
        return run_blocking_in_request_context(context, [&third_ran](RequestContext) -> Result<int> {
            third_ran = true;
            return 3;
        });
    });
    // Gives the third job real time to run if a permit were free.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(third_ran) << "two jobs hold both permits";
    first.open->set_value();
    // Opening the first job frees its permit, so the third job completes while the second still
    // holds the other one.
    EXPECT_EQ(*c.get(), 3);
    second.open->set_value();
    EXPECT_EQ(*a.get(), 1);
    EXPECT_EQ(*b.get(), 1);
    // All permits come back once every job has finished.
    EXPECT_TRUE(eventually_available(2));
}

TEST_F(RequestContextTest, AbandonedBlockingJobKeepsItsPermitUntilItReturns) {
    StopSender sender;
    auto context = new_request_context("r", 60s, sender.receiver());
    Gate gate;
    std::atomic<int> started{0};
    auto opened = gate.opened;
    auto run = spawn_with_result([=, &started] {
        return run_blocking_in_request_context(
            context, [&started, opened](RequestContext own) -> Result<int> {
                ++started;
                opened.wait();
                // The job's own context lets it notice the end; its value is discarded, since the
                // caller has already returned.
                return check_request_context(own) ? Result<int>(1) : fail("noticed the end");
            });
    });
    ASSERT_TRUE(eventually_started(started, 1));
    sender.send(true);
    // The caller gets the stop at once, while the job still waits on its gate.
    EXPECT_EQ(run.get()->error(), "Response stopped");
    EXPECT_EQ(local_work_permits().available(), 1u) << "the abandoned job still runs and holds its permit";
    gate.open->set_value();
    EXPECT_TRUE(eventually_available(2));
}

TEST_F(RequestContextTest, BlockingJobFailures) {
    test::TempEnv env;  // a throwing job is reported like a panic, into this log folder
    auto context = new_request_context("r", 60s);
    auto thrown = run_blocking_in_request_context(
        context, [](RequestContext) -> Result<int> { throw std::runtime_error("disk on fire"); });
    // A throw is reported as a panic carrying the exception message.
    EXPECT_EQ(thrown.error(), "task panicked: disk on fire");
    auto failed =
        run_blocking_in_request_context(context, [](RequestContext) -> Result<int> { return fail("bad"); });
    EXPECT_EQ(failed.error(), "bad");
    clock_->advance(60s);
    auto ended = run_blocking_in_request_context(context, [](RequestContext) -> Result<int> { return 1; });
    // After the 60 s deadline the job is refused, and every permit is back.
    EXPECT_EQ(ended.error(), "Request deadline exceeded");
    EXPECT_TRUE(eventually_available(2));
}

// acquire_for_request waits for a permit while watching the request. The only permit is held here,
// so the stop ends the wait first.
TEST_F(RequestContextTest, PermitWaitRacesTheEndOfTheRequest) {
    Semaphore lock(1);
    auto held = lock.acquire();
    StopSender sender;
    auto context = new_request_context("r", 60s, sender.receiver());
    auto attempt = spawn_with_result([&] { return acquire_for_request(lock, context); });
    sender.send(true);
    auto outcome = attempt.get();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->error(), "Response stopped");
    held.release();
    // The failed attempt took nothing: releasing the held permit leaves one free.
    EXPECT_EQ(lock.available(), 1u);
}

}  // namespace
}  // namespace orvik::core
