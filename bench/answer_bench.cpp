// Overhead of the answer pipeline: time from the request to the first
// streamed token when every source and the model answer at once. The
// baseline is the bare streamed model call to the same fake server, so the
// ratio printed at the end is what budget checks, retrieval (fan-out, fusion,
// merge), evidence packing and prompt assembly add before the first token.

#include <benchmark/benchmark.h>

#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "core/request_context.hpp"
#include "llm/chat.hpp"
#include "rag/pipeline.hpp"
#include "support/fake_openai.hpp"
#include "support/scripted_connector.hpp"

namespace {

using namespace std::chrono_literals;
using orvik::testing::FakeOpenAi;

constexpr std::size_t kSources = 4;
constexpr std::size_t kHitsPerSource = 10;

// Builds one scripted source per name and appends each name to ids in the same order, so the
// request's connector ids match the registry; ids is appended to, never cleared.
std::shared_ptr<orvik::connectors::ConnectorRegistry> instant_sources(std::vector<std::string>& ids) {
    std::vector<std::shared_ptr<orvik::test::ScriptedConnector>> sources;
    const char* names[kSources] = {"paperless", "bookstack", "obsidian", "email"};
    for (std::size_t s = 0; s < kSources; ++s) {
        orvik::test::SourceScript script;
        for (std::size_t h = 0; h < kHitsPerSource; ++h) {
            std::string text;
            // Each hit text is 120 words of three fixed words plus a counter starting at h * 7,
            // e.g. hit 2 numbers its words 14 to 133, so hits in one source differ while all four
            // sources repeat the same texts.
            for (int w = 0; w < 120; ++w) text += "invoice payment term " + std::to_string(h * 7 + w) + " ";
            // Scores fall by 0.05 per rank, from 1.0 for hit 0 to 0.55 for hit 9.
            script.hits.push_back(orvik::test::scripted_hit(
                names[s], "Document " + std::to_string(h), text,
                "http://127.0.0.1:9/" + std::string(names[s]) + "/" + std::to_string(h), 1.0 - h * 0.05));
        }
        sources.push_back(orvik::test::scripted(names[s], script));
        ids.push_back(names[s]);
    }
    return orvik::test::scripted_registry(sources);
}

// Returns the first value recorded under first_token in this context's stage timings, or 0 when
// the mark is missing or has no values; such iterations still count in the caller's average.
double first_token_ms(const orvik::core::RequestContext& context) {
    auto timings = orvik::core::stage_timings(context);
    auto mark = timings.find("first_token");
    return mark == timings.end() || mark->second.empty() ? 0.0 : mark->second.front();
}

// Baseline: the same fake reply streamed straight from the chat call, with no retrieval or prompt
// building in front of it.
void BM_ModelStreamBaseline(benchmark::State& state) {
    FakeOpenAi model;
    model.set_handler([](const orvik::testing::RecordedRequest&) {
        return orvik::testing::Reply::stream({{0ms, orvik::testing::openai_stream_body({"Answer [1]."})}});
    });
    orvik::llm::LlmRequest request;
    request.base_url = model.base_url();
    request.model = "m";
    request.messages = {{"system", "Be brief."}, {"user", "When is the invoice due?"}};
    double total_ms = 0;
    for (auto _ : state) {
        // A fresh context per iteration keeps each run's first_token mark apart; stream_chat is
        // not given the context, so the scope held around the call is what ties its timing to this
        // iteration.
        auto context = orvik::core::new_request_context(orvik::core::new_request_id(), 90s);
        orvik::core::RequestContextScope scope(context);
        auto sink = orvik::llm::request_token_sink([](const std::string&) {});
        benchmark::DoNotOptimize(orvik::llm::stream_chat(request, sink));
        total_ms += first_token_ms(context);
    }
    // Mean first-token time over all iterations, read back by the reporter under this counter
    // name.
    state.counters["first_token_ms"] = total_ms / static_cast<double>(state.iterations());
}

// Runs the full pipeline against the instant sources and the same fake model, reading the same
// first_token mark as the baseline.
void BM_AnswerPipelineToFirstToken(benchmark::State& state) {
    FakeOpenAi model;
    model.set_handler([](const orvik::testing::RecordedRequest&) {
        return orvik::testing::Reply::stream({{0ms, orvik::testing::openai_stream_body({"Answer [1]."})}});
    });
    std::vector<std::string> ids;
    auto registry = instant_sources(ids);
    auto events = std::make_shared<orvik::test::RecordingEvents>();
    auto settings = orvik::config::default_app_config();
    orvik::rag::RagRequest request;
    request.query = "When is the invoice payment due?";
    request.connector_ids = ids;
    request.base_url = model.base_url();
    request.model = "m";
    double total_ms = 0;
    for (auto _ : state) {
        // Every iteration reuses one request id, and the events recorder is shared across
        // iterations.
        auto context = orvik::core::new_request_context("bench-stream", 90s);
        orvik::core::RequestContextScope scope(context);
        auto answer = orvik::rag::run_rag_pipeline(orvik::rag::StreamTarget{"bench-stream", events}, request,
                                                   *registry, settings);
        // A failed pipeline marks the benchmark as errored, but the iteration still adds its
        // first_token value (0 if none) to the total.
        if (!answer) state.SkipWithError(answer.error().c_str());
        total_ms += first_token_ms(context);
    }
    state.counters["first_token_ms"] = total_ms / static_cast<double>(state.iterations());
}

BENCHMARK(BM_ModelStreamBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AnswerPipelineToFirstToken)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the pipeline's time to first token as a ratio to the bare model call.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keeps the first_token_ms counter of each plain iteration run, skipping aggregate rows such
    // as means over repetitions.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            auto counter = run.counters.find("first_token_ms");
            if (run.run_type == Run::RT_Iteration && counter != run.counters.end())
                first_token_[run.benchmark_name()] = counter->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // UseRealTime makes the reported names end in /real_time, so the lookups must carry that
        // suffix.
        auto base = first_token_.find("BM_ModelStreamBaseline/real_time");
        auto pipeline = first_token_.find("BM_AnswerPipelineToFirstToken/real_time");
        // Prints nothing unless both benchmarks ran and the baseline is positive; e.g. 2 ms and 5
        // ms print 2.5x with an overhead of 3 ms.
        if (base == first_token_.end() || pipeline == first_token_.end() || base->second <= 0) return;
        std::cout << "first token: model call " << base->second << " ms, answer pipeline " << pipeline->second
                  << " ms (" << pipeline->second / base->second << "x; overhead "
                  << pipeline->second - base->second << " ms)\n";
    }

private:
    std::map<std::string, double> first_token_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
