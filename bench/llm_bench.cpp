// Cost of the streaming contract: every sink call carries the whole visible
// answer, so each fragment re-runs think-block removal over all text so far.
// A 16 KB answer arrives in 4,000 fragments; the baseline hands the sink only
// the fragment itself. The ratio printed at the end is the price of the contract.

#include <benchmark/benchmark.h>

#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "llm/openai.hpp"
#include "llm/reply_text.hpp"
#include "llm/sse.hpp"

namespace {

constexpr std::size_t kFragments = 4000;
constexpr std::size_t kFragmentBytes = 4;  // 16,000 bytes in all

std::vector<std::string> fragments(bool think_block) {
    std::vector<std::string> out;
    if (think_block) {
        out.push_back("<think>");
        for (int i = 0; i < 200; ++i) out.push_back("hmm ");
        out.push_back("</think>\n\n");
    }
    for (std::size_t i = 0; i < kFragments; ++i)
        out.push_back(std::string(kFragmentBytes - 1, 'a' + i % 26) + " ");
    return out;
}

// One SSE event per network chunk, as a local server sends them.
std::vector<std::string> sse_chunks(const std::vector<std::string>& parts) {
    std::vector<std::string> chunks;
    for (const auto& part : parts) {
        nlohmann::json event = {{"choices", {{{"delta", {{"content", part}}}}}}};
        chunks.push_back("data: " + event.dump() + "\n\n");
    }
    chunks.push_back("data: [DONE]\n\n");
    return chunks;
}

void run_stream(benchmark::State& state, bool think_block) {
    auto chunks = sse_chunks(fragments(think_block));
    std::size_t seen = 0;
    for (auto _ : state) {
        orvik::llm::OpenAiStreamReader reader([&](const std::string& text) { seen += text.size(); });
        for (const auto& chunk : chunks) benchmark::DoNotOptimize(reader.feed(chunk));
        benchmark::DoNotOptimize(reader.finish());
    }
    benchmark::DoNotOptimize(seen);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * chunks.size()));
    state.counters["ns_per_fragment"] =
        benchmark::Counter(static_cast<double>(state.iterations() * chunks.size()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_StreamWholeTextSink(benchmark::State& state) { run_stream(state, false); }
void BM_StreamWholeTextSinkAfterThinkBlock(benchmark::State& state) { run_stream(state, true); }

// The same events decoded and parsed, but the sink gets only the delta.
void BM_StreamDeltaOnlyBaseline(benchmark::State& state) {
    auto chunks = sse_chunks(fragments(false));
    std::size_t seen = 0;
    for (auto _ : state) {
        orvik::llm::SseLineBuffer lines;
        std::string raw;
        for (const auto& chunk : chunks) {
            lines.push(chunk);
            while (auto line = lines.next_line()) {
                auto payload = orvik::llm::sse_data_payload(*line);
                if (!payload || *payload == "[DONE]") continue;
                auto event = nlohmann::json::parse(*payload, nullptr, false);
                const auto& delta = event["choices"][0]["delta"]["content"].get_ref<const std::string&>();
                raw += delta;
                seen += delta.size();
            }
        }
        benchmark::DoNotOptimize(orvik::llm::strip_think_blocks(raw));
    }
    benchmark::DoNotOptimize(seen);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * chunks.size()));
    state.counters["ns_per_fragment"] =
        benchmark::Counter(static_cast<double>(state.iterations() * chunks.size()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_StreamDeltaOnlyBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamWholeTextSink)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamWholeTextSinkAfterThinkBlock)->Unit(benchmark::kMillisecond);

// Prints each run's time per fragment as a ratio to the baseline of this run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto base = times_.find("BM_StreamDeltaOnlyBaseline");
        if (base == times_.end() || base->second <= 0) return;
        for (const auto& [name, time] : times_)
            std::cout << name << ": " << time / base->second << "x the delta-only baseline\n";
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
