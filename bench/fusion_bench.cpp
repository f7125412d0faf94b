// Fusion of a full search (16 sources x 10 hits, each hit carrying 8 passages
// of 8 KiB) and overlap stripping of 8 chunks of 8 KiB. Each figure is also
// printed as a ratio to a plain pass over the same data in the same run:
// copying the input for fusion, normalising the texts for overlap stripping.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "connectors/evidence.hpp"
#include "connectors/fusion.hpp"

namespace {

using namespace orvik::connectors;

// Every evidence passage is 8 KiB; each of the 160 hits carries eight, so one search holds 10 MiB
// of passage text.
constexpr std::size_t kPassageBytes = 8192;

// Deterministic prose-like text: words from a small vocabulary.
class Words {
public:
    // The seed fixes the whole output, so each run measures the same text.
    explicit Words(std::uint64_t seed) : state_(seed) {}
    std::string text(std::size_t bytes) {
        static const char* vocabulary[] = {"archive", "invoice", "meeting", "notes",  "project", "budget",
                                           "review",  "draft",   "summary", "client", "quarter", "report",
                                           "policy",  "travel",  "receipt", "agenda", "design",  "contract"};
        std::string out;
        // Each step advances a 64-bit linear congruential state; bits from 33 up choose the word,
        // and when the bits from 20 up are a multiple of 7 a number below 10000 is added.
        while (out.size() < bytes) {
            state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
            out += vocabulary[(state_ >> 33) % std::size(vocabulary)];
            out += ' ';
            if ((state_ >> 20) % 7 == 0) out += std::to_string((state_ >> 40) % 10000) + ' ';
        }
        // Trims to exactly bytes, cutting the last word if it ran over, so text(60) may end
        // mid-word.
        out.resize(bytes);
        return out;
    }

private:
    std::uint64_t state_;
};

// Builds 16 groups of 10 hits from one seeded generator, so every call returns the same data.
std::vector<SourceHits> full_search() {
    static const char* ids[] = {"paperless", "obsidian",  "bookstack", "qdrant",  "local_files", "email",
                                "searxng",   "lm_studio", "nextcloud", "linear",  "clickup",     "outline",
                                "joplin",    "wikijs",    "ghost",     "karakeep"};
    Words words(42);
    std::vector<SourceHits> groups;
    for (std::size_t g = 0; g < 16; ++g) {
        SourceHits group{ids[g], {}};
        // The fourth group keeps its plain id but tags its hits and passages with a compound
        // source string, unlike the other fifteen.
        const std::string source = g == 3 ? "qdrant:paperless" : ids[g];
        for (std::size_t r = 0; r < 10; ++r) {
            nlohmann::json evidence = nlohmann::json::array();
            for (std::size_t p = 0; p < 8; ++p)
                evidence.push_back({{"document_key", fmt::format("doc:{}:{}", g, r)},
                                    {"chunk_id", std::to_string(p)},
                                    {"text", words.text(kPassageBytes)},
                                    {"source", source}});
            // Every third hit shares its link with the same rank of other sources.
            const std::string url = r % 3 == 0 ? fmt::format("http://127.0.0.1/shared/{}", r)
                                               : fmt::format("http://127.0.0.1/{}/{}", g, r);
            // Score falls 0.05 per rank, 1.0 to 0.55; the metadata holds a 1-based id and the
            // evidence array moved in.
            group.hits.push_back(SearchResult{source,
                                              words.text(60),
                                              words.text(300),
                                              url,
                                              1.0 - 0.05 * static_cast<double>(r),
                                              {{"id", r + 1}, {"evidence", std::move(evidence)}}});
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

std::vector<EvidenceItem> overlapping_chunks() {
    // One long text cut into 8 KiB chunks that overlap by 1 KiB, as a chunker
    // with overlap produces them.
    const std::string text = Words(7).text(8 * kPassageBytes);
    std::vector<EvidenceItem> items;
    for (std::size_t i = 0; i < 8; ++i) {
        // Chunks start 7168 bytes apart, so each shares its last 1 KiB with the next; chunk 7
        // spans bytes 50176 to 58367 of the 65536-byte text.
        const std::size_t start = i * (kPassageBytes - 1024);
        items.push_back(new_evidence(text.substr(start, kPassageBytes), std::to_string(i), "qdrant:paperless",
                                     std::nullopt, "doc"));
    }
    return items;
}

// Baseline: the deep copy of the search input that BM_FuseWithEvidence makes untimed before each
// fusion.
void BM_CopySearchInput(benchmark::State& state) {
    const auto groups = full_search();
    for (auto _ : state) {
        auto copy = groups;
        benchmark::DoNotOptimize(copy.data());
    }
}

void BM_FuseWithEvidence(benchmark::State& state) {
    const auto groups = full_search();
    for (auto _ : state) {
        // fuse_results is handed the copy by move, so each iteration needs a fresh one, and making
        // it stays out of the measurement.
        state.PauseTiming();
        auto copy = groups;
        state.ResumeTiming();
        auto fused = fuse_results("quarterly budget review for the client", std::move(copy));
        benchmark::DoNotOptimize(fused.data());
    }
    state.SetLabel("target under 10 ms");
}

// Baseline for overlap stripping: normalising the text of each of the eight chunks once per
// iteration.
void BM_NormalizeChunks(benchmark::State& state) {
    const auto items = overlapping_chunks();
    for (auto _ : state)
        for (const auto& item : items) benchmark::DoNotOptimize(normalize_evidence_key(item.text));
}

void BM_StripOverlaps(benchmark::State& state) {
    const auto items = overlapping_chunks();
    for (auto _ : state) benchmark::DoNotOptimize(strip_evidence_overlaps(items));
}

void BM_StripOverlapsRepetitive(benchmark::State& state) {
    // Chunks of one repeated letter: a scan that tries every overlap length is
    // quadratic here.
    std::vector<EvidenceItem> items;
    // Chunk i is 8192 - 97i copies of a followed by i + 1 copies of b, e.g. 8193 bytes for chunk 0
    // and 7521 for chunk 7, so lengths and tails all differ.
    for (std::size_t i = 0; i < 8; ++i)
        items.push_back(new_evidence(std::string(kPassageBytes - i * 97, 'a') + std::string(i + 1, 'b'),
                                     std::to_string(i), "s", std::nullopt, "doc"));
    for (auto _ : state) benchmark::DoNotOptimize(strip_evidence_overlaps(items));
}

BENCHMARK(BM_CopySearchInput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FuseWithEvidence)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormalizeChunks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StripOverlaps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StripOverlapsRepetitive)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time per iteration so ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Records each plain iteration run's real time per iteration under its function name, skipping
    // aggregate rows, then prints as usual.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration)
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // Prints name's time over baseline's to two decimals, e.g. 12 ms over 4 ms gives 3.00; nothing
    // if either is missing or the baseline is not positive.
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
    // Ratios are printed only after every selected benchmark has run, since each needs both
    // timings.
    reporter.ratio("BM_FuseWithEvidence", "BM_CopySearchInput");
    reporter.ratio("BM_StripOverlaps", "BM_NormalizeChunks");
    reporter.ratio("BM_StripOverlapsRepetitive", "BM_NormalizeChunks");
    benchmark::Shutdown();
    return 0;
}
