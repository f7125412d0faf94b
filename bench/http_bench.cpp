// Cost of the per-request checks that run before every step and per streamed
// token, and of a burst of sequential requests to one loopback host, where
// pooling must keep the number of connections opened at three or fewer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "core/request_context.hpp"
#include "http/client.hpp"
#include "support/http_peer.hpp"

namespace {

using namespace std::chrono_literals;
using orvik::testing::HttpPeer;
using orvik::testing::Reply;

// Baseline: the two reads a check is made of (clock and stop flag).
void BM_ClockAndFlagBaseline(benchmark::State& state) {
    std::atomic<bool> flag{false};
    for (auto _ : state) {
        bool live = !flag.load(std::memory_order_acquire) &&
                    orvik::core::steady_now() < orvik::core::SteadyTime::max();
        benchmark::DoNotOptimize(live);
    }
}
BENCHMARK(BM_ClockAndFlagBaseline);

void BM_CheckRequestContext(benchmark::State& state) {
    orvik::core::StopSender stop;
    auto context = orvik::core::new_request_context("bench", 90s, stop.receiver());
    for (auto _ : state) benchmark::DoNotOptimize(orvik::core::check_request_context(context));
}
BENCHMARK(BM_CheckRequestContext);

void BM_CopyRequestContext(benchmark::State& state) {
    orvik::core::StopSender stop;
    auto context = orvik::core::new_request_context(orvik::core::new_request_id(), 90s, stop.receiver());
    for (auto _ : state) {
        auto copy = context;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyRequestContext);

constexpr int kRequests = 200;

orvik::http::Request get(const std::string& url) {
    orvik::http::Request request;
    request.url = url;
    return request;
}

// 200 sequential requests through one pooled client.
void BM_SequentialRequestsPooled(benchmark::State& state) {
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    unsetenv("all_proxy");
    unsetenv("ALL_PROXY");
    HttpPeer peer;
    peer.set_handler([](const auto&) { return Reply::json(200, "{\"result\":[]}"); });
    orvik::http::ClientSettings settings;
    settings.connect_timeout = 5s;
    settings.total_timeout = 15s;
    settings.idle_per_host = 3;
    auto client = orvik::http::build_http_client(settings, "bench");
    auto url = peer.url("/collections/points/search");
    for (auto _ : state) {
        for (int i = 0; i < kRequests; ++i) {
            auto outcome = client.send(get(url));
            if (!outcome || outcome->status != 200) {
                state.SkipWithError("request failed");
                return;
            }
        }
    }
    auto opened = peer.connections_accepted();
    state.counters["connections_opened"] = static_cast<double>(opened);
    state.counters["requests"] = static_cast<double>(peer.request_count());
    state.counters["per_request_us"] = benchmark::Counter(
        static_cast<double>(peer.request_count()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (opened > 3) state.SkipWithError("more than three connections opened for one host");
}
BENCHMARK(BM_SequentialRequestsPooled)->Unit(benchmark::kMillisecond)->Iterations(3);

// Baseline: the same requests, each on a client (and so a connection) of its own.
void BM_SequentialRequestsUnpooledBaseline(benchmark::State& state) {
    HttpPeer peer;
    peer.set_handler([](const auto&) { return Reply::json(200, "{\"result\":[]}"); });
    orvik::http::ClientSettings settings;
    settings.connect_timeout = 5s;
    settings.total_timeout = 15s;
    auto url = peer.url("/collections/points/search");
    for (auto _ : state) {
        for (int i = 0; i < kRequests; ++i) {
            auto client = orvik::http::build_http_client(settings, "bench");
            auto outcome = client.send(get(url));
            if (!outcome) {
                state.SkipWithError("request failed");
                return;
            }
        }
    }
    state.counters["connections_opened"] = static_cast<double>(peer.connections_accepted());
}
BENCHMARK(BM_SequentialRequestsUnpooledBaseline)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
