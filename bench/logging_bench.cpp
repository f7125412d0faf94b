// What a caller pays to log: one event, one event while seven other threads
// flood the same logger, and an event dropped because the queue is full. The
// writer's file is /dev/null so the figures show the caller's side only (the
// caller never waits on the disk) and the run leaves no gigabytes behind.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "logging/line_format.hpp"
#include "logging/log.hpp"
#include "logging/time_text.hpp"
#include "logging/writer.hpp"

namespace {

using namespace orvik;
using namespace orvik::logging;

class BenchLog {
public:
    explicit BenchLog(bool start) {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvik-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
        const auto day = utc_day(core::now());
        for (auto d = day - 1; d <= day + 1; ++d)
            std::filesystem::create_symlink("/dev/null", dir_ / daily_file_name(d));
        writer_ = std::make_unique<LogWriter>(dir_, kQueueCapacity);
        if (!writer_->open(day)) std::abort();
        if (start && !writer_->start()) std::abort();
        previous_ = route_process_events(writer_.get());
    }
    ~BenchLog() {
        route_process_events(previous_);
        writer_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    LogWriter& writer() { return *writer_; }

private:
    std::filesystem::path dir_;
    std::unique_ptr<LogWriter> writer_;
    LogWriter* previous_ = nullptr;
};

std::unique_ptr<BenchLog> g_log;

void set_up(const benchmark::State& state, bool start) {
    if (state.thread_index() == 0) g_log = std::make_unique<BenchLog>(start);
}

void tear_down(benchmark::State& state) {
    if (state.thread_index() != 0) return;
    g_log->writer().flush();
    state.counters["dropped"] = static_cast<double>(g_log->writer().dropped());
    g_log.reset();
}

// Baseline: formatting the line in memory, which every logger must do.
void format_only(benchmark::State& state) {
    std::int64_t i = 0;
    for (auto _ : state) {
        const auto when = core::now();
        auto line = format_line(when, Level::Info, "orvik::connectors",
                                fmt::format("[search] source {} answered in {} ms", "paperless", ++i), {});
        benchmark::DoNotOptimize(line);
    }
}

void log_event(benchmark::State& state) {
    set_up(state, true);
    std::int64_t i = 0;
    for (auto _ : state) info("orvik::connectors", "[search] source {} answered in {} ms", "paperless", ++i);
    tear_down(state);
}

void log_event_queue_full(benchmark::State& state) {
    set_up(state, false);  // nothing drains: every event past the bound is dropped
    if (state.thread_index() == 0)
        for (std::size_t i = 0; i < kQueueCapacity; ++i) info("orvik", "fill");
    std::int64_t i = 0;
    for (auto _ : state) info("orvik::connectors", "[search] source {} answered in {} ms", "paperless", ++i);
    if (state.thread_index() == 0) {
        state.counters["dropped"] = static_cast<double>(g_log->writer().dropped());
        g_log.reset();
    }
}

void filtered_out(benchmark::State& state) {
    std::int64_t i = 0;
    for (auto _ : state) debug("orvik::connectors", "not written {}", ++i);
}

BENCHMARK(format_only);
BENCHMARK(log_event);
BENCHMARK(log_event)->Threads(8);
BENCHMARK(log_event_queue_full);
BENCHMARK(log_event_queue_full)->Threads(8);
BENCHMARK(filtered_out);

// Prints each result against the formatting baseline of the same run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration) cpu_ns_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto base = cpu_ns_.find("format_only");
        if (base == cpu_ns_.end() || base->second <= 0) return;
        fmt::print("\ncaller's CPU time per event against formatting alone ({:.0f} ns):\n", base->second);
        for (const auto& [name, ns] : cpu_ns_)
            fmt::print("  {:<36} {:>8.0f} ns  x{:.2f}\n", name, ns, ns / base->second);
    }

private:
    std::map<std::string, double> cpu_ns_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
