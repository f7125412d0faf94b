// The palette search through its command: 16 in-process sources answering
// after 2, 4, ... 32 ms with 10 hits each. The figure is the time from the
// slowest source's answer to the written reply (p50/p99 over the runs; target
// p99 under 30 ms). Beside it, the duplicate merge of 400 maximal hits (every
// display field and evidence list at its limit, 50 documents found 8 times
// each by a live and a semantic source), printed as a ratio to copying the
// same hits.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "connectors/evidence.hpp"
#include "connectors/merge.hpp"
#include "support/scripted_connector.hpp"

namespace {

using namespace orvik;
using namespace orvik::connectors;
using Clock = std::chrono::steady_clock;

// Deterministic prose-like text from a small vocabulary.
class Words {
public:
    // The seed fixes the whole output, so every call with the same seed yields the same text.
    explicit Words(std::uint64_t seed) : state_(seed) {}
    std::string text(std::size_t bytes) {
        static const char* vocabulary[] = {"archive", "invoice", "meeting", "notes",  "project", "budget",
                                           "review",  "draft",   "summary", "client", "quarter", "report",
                                           "policy",  "travel",  "receipt", "agenda", "design",  "contract"};
        std::string out;
        // Linear congruential step; bits from 33 up pick the word, and when the bits from 20 up
        // are a multiple of 7 a number below 10000 is added.
        while (out.size() < bytes) {
            state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
            out += vocabulary[(state_ >> 33) % std::size(vocabulary)];
            out += ' ';
            if ((state_ >> 20) % 7 == 0) out += std::to_string((state_ >> 40) % 10000) + ' ';
        }
        out.resize(bytes);
        return out;
    }

private:
    std::uint64_t state_;
};

// Writes every event as the headless channel would, so the cost is counted.
class WritingEvents final : public platform::Events {
public:
    // Serialises each payload and adds its length, so the cost of writing events falls inside the
    // measured reply; the lock keeps concurrent emits from losing updates to bytes_.
    Status emit(std::string_view, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        bytes_ += payload.dump().size();
        return {};
    }

private:
    std::mutex mutex_;
    std::size_t bytes_ = 0;
};

const char* const kIds[] = {"paperless", "obsidian", "bookstack", "qdrant",  "local_files", "email",
                            "searxng",   "archive",  "nextcloud", "linear",  "clickup",     "outline",
                            "joplin",    "wikijs",   "ghost",     "karakeep"};

std::vector<std::shared_ptr<test::ScriptedConnector>> sixteen_sources() {
    Words words(11);
    std::vector<std::shared_ptr<test::ScriptedConnector>> sources;
    for (std::size_t i = 0; i < std::size(kIds); ++i) {
        test::SourceScript script;
        // Source i answers after 2(i + 1) ms, so the 16 delays run from 2 to 32 ms and the last
        // source marks the end of the fan-out.
        script.latency = std::chrono::milliseconds(2 * (i + 1));
        // The fourth source reports a compound source string while its connector id stays plain.
        const std::string source = std::string(kIds[i]) == "qdrant" ? "qdrant:paperless" : kIds[i];
        for (std::size_t r = 0; r < 10; ++r) {
            nlohmann::json evidence = nlohmann::json::array();
            for (std::size_t p = 0; p < 2; ++p)
                evidence.push_back({{"document_key", fmt::format("doc:{}:{}", i, r)},
                                    {"chunk_id", std::to_string(p)},
                                    {"text", words.text(2048)},
                                    {"source", source}});
            // Links cycle with r % 4, so ranks 0, 4, 8 of a source share one link, as do 1, 5, 9
            // and 2, 6 and 3, 7; the source index keeps links from repeating across sources.
            script.hits.push_back(SearchResult{source,
                                               words.text(60),
                                               words.text(300),
                                               fmt::format("http://127.0.0.1/{}/{}", i, r % 4),
                                               1.0 - 0.05 * static_cast<double>(r),
                                               {{"id", r + 1}, {"evidence", std::move(evidence)}}});
        }
        sources.push_back(test::scripted(kIds[i], std::move(script)));
    }
    return sources;
}

void BM_ReplyAfterSlowestSource(benchmark::State& state) {
    auto sources = sixteen_sources();
    auto app = std::make_shared<commands::AppState>();
    app->hydration_sender.send(true);
    app->registry = test::scripted_registry(sources);
    app->shell.events = std::make_shared<WritingEvents>();
    nlohmann::json ids = nlohmann::json::array();
    for (const char* id : kIds) ids.push_back(id);
    // Asks for all 16 sources by id with one fixed query.
    const nlohmann::json args = {{"query", "quarterly budget review for the client"}, {"connectorIds", ids}};

    std::vector<double> samples;
    for (auto _ : state) {
        std::promise<Clock::time_point> replied;
        // The callback stamps the time after serialising the reply; the promise is fresh per
        // iteration.
        commands::dispatch_command("connector_search", args, app, [&](Result<nlohmann::json> reply) {
            // The reply is written out as the channel writes it.
            benchmark::DoNotOptimize(reply ? reply->dump().size() : 0);
            replied.set_value(Clock::now());
        });
        // Blocks until the command has replied.
        auto at = replied.get_future().get();
        Clock::time_point slowest{};
        // Latest answered_at over all sources; a source with no answer time leaves the maximum
        // unchanged.
        for (const auto& source : sources)
            slowest = std::max(slowest, source->answered_at().value_or(slowest));
        double seconds = std::chrono::duration<double>(at - slowest).count();
        // With manual timing this gap, not the wall time of the whole dispatch, is what the
        // benchmark reports.
        state.SetIterationTime(seconds);
        samples.push_back(seconds * 1000.0);
    }
    std::sort(samples.begin(), samples.end());
    // Takes the sample at index floor(p * n), capped at n - 1; with 300 runs p50 is index 150 and
    // p99 index 297.
    auto percentile = [&](double p) {
        return samples[std::min(samples.size() - 1,
                                static_cast<std::size_t>(p * static_cast<double>(samples.size())))];
    };
    state.counters["p50_ms"] = percentile(0.50);
    state.counters["p99_ms"] = percentile(0.99);
    state.counters["max_ms"] = samples.back();
    state.SetLabel("slowest answer to reply; target p99 under 30 ms");
}

// 400 hits with every field at its limit: 50 documents, each found by the
// semantic index 4 times and by the live source 4 times.
std::vector<SearchResult> maximal_hits() {
    Words words(5);
    std::vector<SearchResult> hits;
    // Eight passes over 50 pages: even passes are semantic and odd ones live, so every page
    // appears four times from each.
    for (std::size_t copy = 0; copy < 8; ++copy) {
        for (int page = 1; page <= 50; ++page) {
            bool semantic = copy % 2 == 0;
            nlohmann::json evidence = nlohmann::json::array();
            // Each hit carries kEvidenceItemsPerHit passages of 3900 bytes, all keyed to its page,
            // with chunk ids naming pass and position so none repeat.
            for (std::size_t p = 0; p < kEvidenceItemsPerHit; ++p)
                evidence.push_back({{"document_key", fmt::format("bookstack-page:{}", page)},
                                    {"chunk_id", fmt::format("{}-{}", copy, p)},
                                    {"text", words.text(3900)},
                                    {"source", semantic ? "qdrant:bookstack" : "bookstack"},
                                    {"url", fmt::format("http://127.0.0.1/page/{}", page)}});
            nlohmann::json metadata = {{"evidence", std::move(evidence)}, {"full_text", words.text(8192)}};
            // The two kinds identify the page differently: semantic hits nest page_id under
            // original_metadata, live ones set type and id at the top level.
            if (semantic) {
                metadata["original_metadata"] = {{"page_id", page}, {"book", words.text(900)}};
            } else {
                metadata["type"] = "page";
                metadata["id"] = page;
            }
            for (int k = 0; k < 8; ++k) metadata[fmt::format("field_{}", k)] = words.text(1000);
            // Score is 1 / (pass + 1), from 1.0 on pass 0 to 0.125 on pass 7, so earlier passes
            // rank higher.
            hits.push_back(SearchResult{semantic ? "qdrant:bookstack" : "bookstack", words.text(1024),
                                        words.text(8192), fmt::format("http://127.0.0.1/page/{}", page),
                                        1.0 / static_cast<double>(copy + 1), std::move(metadata)});
        }
    }
    return hits;
}

// Baseline: the copy BM_MergeMaximalHits makes untimed before each merge.
void BM_CopyMaximalHits(benchmark::State& state) {
    const auto hits = maximal_hits();
    for (auto _ : state) {
        auto copy = hits;
        benchmark::DoNotOptimize(copy.data());
    }
}

void BM_MergeMaximalHits(benchmark::State& state) {
    const auto hits = maximal_hits();
    for (auto _ : state) {
        // Copying stays out of the timing because the merge is handed the copy by move and needs a
        // fresh one each iteration.
        state.PauseTiming();
        auto copy = hits;
        state.ResumeTiming();
        auto merged = merge_duplicate_hits(std::move(copy));
        benchmark::DoNotOptimize(merged.data());
    }
}

// 300 fixed iterations give the percentiles enough samples; manual time means only the gaps passed
// to SetIterationTime are reported.
BENCHMARK(BM_ReplyAfterSlowestSource)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyMaximalHits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeMaximalHits)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Records each plain iteration run's real time per iteration under its function name, ignoring
    // aggregate rows, before printing.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration)
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // Prints name over baseline to two decimals, e.g. 30 ms over 10 ms gives 3.00, or nothing when
    // either is missing or the baseline is not positive.
    void ratio(const char* name, const char* baseline) const {
        const auto a = times_.find(name);
        const auto b = times_.find(baseline);
        if (a == times_.end() || b == times_.end() || b->second <= 0) return;
        fmt::print("{} / {} = {:.2f}\n", name, baseline, a->second / b->second);
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Printed after all runs, and only when both the merge and the copy benchmark were selected.
    reporter.ratio("BM_MergeMaximalHits", "BM_CopyMaximalHits");
    benchmark::Shutdown();
    return 0;
}
