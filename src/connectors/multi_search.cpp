/*
 * Fans one query out to the chosen connectors, each on its own spawned task, and gathers their
 * outcomes until every source has answered or the request context ends. Each task runs
 * search_one_source, which turns the connector's answer or failure into a SourceReport. The
 * Collector then sends that report's events and queues its SourceSearch, both under one mutex.
 * search_sources polls the Collector and closes it once the request is no longer live. It then
 * marks undelivered sources "timeout", sorts the outcomes by connector id and fuses the hit
 * groups. The payload functions give hits and outcomes the JSON form that events and replies
 * carry.
 */
#include "connectors/multi_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "connectors/evidence.hpp"
#include "connectors/fusion.hpp"
#include "core/clock.hpp"
#include "core/tasks.hpp"

namespace orvik::connectors {
namespace {

// Deadlines are read through the injectable clock, which wakes nobody, so the
// collector re-reads it at least this often.
constexpr auto kClockPoll = std::chrono::milliseconds(50);

// Rethrows the captured exception only to read its message; anything not derived from
// std::exception gets a fixed text.
std::string exception_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// A collection that errored or timed out counts as failed; the count of these decides between
// success, partial and error for the whole source.
bool failed_collection(const CollectionOutcome& outcome) {
    return outcome.status.kind == SourceStatusKind::Error || outcome.status.kind == SourceStatusKind::Timeout;
}

// Judged when the failure is known: while the request lives the text is the
// source's error, afterwards the source simply ran out of time.
SourceStatus failure_status(const core::RequestContext& context, std::string text) {
    if (core::is_request_live(context)) return SourceStatus::error(std::move(text));
    return SourceStatus::timeout();
}

void emit(const EventSink& sink, const core::RequestContext& context, std::string_view event,
          const nlohmann::json& payload) {
    // A null sink or an ended request means no event at all, so a late source cannot emit after
    // its request has ended.
    if (!sink || !core::is_request_live(context)) return;
    try {
        (void)sink->emit(event, payload);
    } catch (...) {
        // A page that cannot be told is no reason to lose the source's outcome.
    }
}

// One source's search before the page hears of it. `results_event` is the
// "search:result" payload of a source that answered, built only for a sink.
struct SourceReport {
    SourceSearch search;
    std::optional<nlohmann::json> results_event;
};

// The results event goes first and source_done second, with requestId added to the outcome. A
// source that failed has no results_event, so only source_done goes out for it. Both pass through
// emit, so both are suppressed once the request has ended.
void send_report(const EventSink& sink, const core::RequestContext& context, const SourceReport& report) {
    if (!sink) return;
    if (report.results_event) emit(sink, context, kSearchResultEvent, *report.results_event);
    auto done = outcome_payload(report.search.outcome);
    done["requestId"] = context.id();
    emit(sink, context, kSourceDoneEvent, done);
}

// Makes `context` current for this thread, then fills the report from one of three paths. If the
// request has already ended, the connector is never called. The "qdrant" source is called
// directly. Every other source runs under run_until_request_end.
SourceReport search_one_source(const std::shared_ptr<const Connector>& connector, const std::string& id,
                               const std::string& query, ConnectorConfig config, const EventSink& sink,
                               const core::RequestContext& context) {
    core::RequestContextScope scope(context);
    SourceReport report;
    auto& out = report.search;
    out.outcome.connector_id = id;
    try {
        // This placeholder failure is always replaced by one of the three branches below.
        Result<SearchOutcomes> answer = fail(std::string());
        if (!core::is_request_live(context)) {
            // The request is no longer live here, so failure_status below turns this into a
            // timeout rather than an error.
            answer = fail(core::request_end_error(context));
        } else if (id == "qdrant") {
            // The semantic source bounds its collection searches by the context itself.
            answer = await_source_search(*connector, query, config);
        } else {
            // The closure captures the connector pointer, query and config by value, so it holds
            // its own copies of everything the search uses.
            answer = core::run_until_request_end(
                context, [connector, query, config = std::move(config)]() -> Result<SearchOutcomes> {
                    return await_source_search(*connector, query, config);
                });
        }

        if (!answer) {
            out.outcome.status = failure_status(context, std::move(answer).error());
            return report;
        }
        out.hits = std::move(answer->results);
        out.outcome.collections = std::move(answer->collections);
        // Evidence is attached before the results event is built, so the event's hits and the
        // returned hits are the same.
        attach_evidence(out.hits);
        if (sink) {
            nlohmann::json results = nlohmann::json::array();
            for (const auto& hit : out.hits) results.push_back(hit_payload(hit));
            report.results_event = nlohmann::json{
                {"requestId", context.id()}, {"connectorId", id}, {"results", std::move(results)}};
        }
        // For example, 3 collections with 1 failed gives partial(hit count), and 3 of 3 failed
        // gives the fixed error even when hits exist. With no collections at all, failed is 0, so
        // a source without collections gets empty or success(n).
        const auto& collections = out.outcome.collections;
        auto failed = std::count_if(collections.begin(), collections.end(), failed_collection);
        if (failed == 0) {
            out.outcome.status =
                out.hits.empty() ? SourceStatus::empty() : SourceStatus::success(out.hits.size());
        } else if (static_cast<std::size_t>(failed) == collections.size()) {
            out.outcome.status = SourceStatus::error(std::string(kAllCollectionsFailedText));
        } else {
            out.outcome.status = SourceStatus::partial(out.hits.size());
        }
    } catch (...) {
        // On a throw, anything already gathered is discarded, so a failed source reports no hits,
        // no collections and no results event.
        out.hits.clear();
        out.outcome.collections.clear();
        report.results_event.reset();
        out.outcome.status = failure_status(context, exception_text(std::current_exception()));
    }
    return report;
}

// Results of the source tasks in the order they finish. Once the search has
// stopped collecting, late results are dropped where they arrive.
struct Collector {
    // Guards `delivered` and `closed`; deliver and take both hold it.
    std::mutex mutex;
    // Reports delivered but not yet taken, each paired with the slot its source was dispatched
    // under.
    std::vector<std::pair<std::size_t, SourceSearch>> delivered;
    // Set by take(true); after that, deliver drops every report without sending its events.
    bool closed = false;
    // Notified once per delivery, and also by the cancel subscription, to wake the collecting loop
    // early.
    std::shared_ptr<core::Waiter> waiter = core::Waiter::make();

    // A source's events go out under the lock, so the page hears of exactly
    // the outcomes that make it into the reply, and before the reply.
    void deliver(std::size_t slot, SourceReport report, const EventSink& sink,
                 const core::RequestContext& context) {
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            send_report(sink, context, report);
            delivered.emplace_back(slot, std::move(report.search));
        }
        // Notified after the lock is released, so the woken collector does not block on the mutex.
        waiter->notify();
    }

    // Hands over every pending report. With close set, it also closes in the same locked step, so
    // no delivery can land between the final take and the closing.
    std::vector<std::pair<std::size_t, SourceSearch>> take(bool close) {
        std::lock_guard lock(mutex);
        if (close) closed = true;
        return std::exchange(delivered, {});
    }
};

// One entry per dispatched source, indexed by slot; `done` marks that its outcome has been
// gathered.
struct Dispatched {
    std::string id;
    bool done = false;
};

}  // namespace

Result<SearchOutcomes> await_source_search(const Connector& connector, std::string_view query,
                                           const ConnectorConfig& config) {
    try {
        // Any exception from the connector, including one not derived from std::exception, becomes
        // a failed Result.
        return connector.search_with_outcomes(query, config);
    } catch (...) {
        return fail(exception_text(std::current_exception()));
    }
}

SourceSearch run_source_search(std::shared_ptr<const Connector> connector, std::string id, std::string query,
                               ConnectorConfig config, EventSink sink, core::RequestContext context) {
    // No Collector is involved here, so the report's events are sent directly and only the search
    // is returned.
    auto report = search_one_source(connector, id, query, std::move(config), sink, context);
    send_report(sink, context, report);
    return std::move(report.search);
}

FanOutResult search_sources(const EventSink& sink, std::chrono::nanoseconds timeout,
                            const ConnectorRegistry& registry, std::string_view query,
                            const config::AppConfig& app_config,
                            const std::vector<std::string>& requested_ids) {
    auto parent = core::current_request_context();
    // With no current context, a fresh root context with a new id is made. The child context
    // bounds the whole fan-out by `timeout`.
    if (!parent) parent = core::new_request_context(core::new_request_id(), timeout);
    auto context = core::child_request_context(*parent, timeout);
    // Computed once and given to every source except "qdrant".
    const std::string keywords = strip_stop_words(query);

    auto collector = std::make_shared<Collector>();
    std::vector<Dispatched> dispatched;
    for (const auto& connector : registry.connectors()) {
        auto id = connector->id();
        // Sources are dispatched in registry order, skipping any not requested or not enabled.
        if (std::find(requested_ids.begin(), requested_ids.end(), id) == requested_ids.end()) continue;
        if (!is_connector_enabled(app_config, id)) continue;
        auto config = build_connector_config(registry, id, app_config);
        std::string chosen = id == "qdrant" ? std::string(query) : keywords;
        std::fputs(fmt::format("[Search] Dispatching to '{}' with query: '{}'\n", id, chosen).c_str(),
                   stderr);

        // The slot is the source's index in `dispatched`, recorded before spawning, so the
        // delivered report can be matched back to its entry.
        std::size_t slot = dispatched.size();
        dispatched.push_back({id, false});
        try {
            core::spawn([collector, slot, connector, id, chosen = std::move(chosen),
                         config = std::move(config), sink, context]() mutable {
                auto result = search_one_source(connector, id, chosen, std::move(config), sink, context);
                collector->deliver(slot, std::move(result), sink, context);
            });
        } catch (...) {
            // If spawning throws, an outcome is delivered in place of the task, so `remaining` can
            // still reach zero.
            SourceReport failed;
            failed.search.outcome = {
                id, {}, failure_status(context, exception_text(std::current_exception()))};
            collector->deliver(slot, std::move(failed), sink, context);
        }
    }

    std::vector<SourceHits> groups;
    std::vector<SourceOutcome> outcomes;
    std::size_t remaining = dispatched.size();
    auto gather = [&](std::vector<std::pair<std::size_t, SourceSearch>> batch) {
        for (auto& [slot, result] : batch) {
            // The done check makes sure no slot is counted twice. Hits form a group only when
            // non-empty, while every outcome is kept in arrival order.
            if (dispatched[slot].done) continue;
            dispatched[slot].done = true;
            --remaining;
            if (!result.hits.empty()) groups.push_back({result.outcome.connector_id, std::move(result.hits)});
            outcomes.push_back(std::move(result.outcome));
        }
    };

    core::WakeList::Subscription stop;
    // A cancellation wakes the waiter at once instead of waiting for the next poll.
    if (context.cancel()) stop = context.cancel()->on_change(collector->waiter->waker());
    while (remaining > 0) {
        // The end of the request is the fan-out's own hard stop: what has
        // arrived by then is taken, the rest is abandoned as "timeout".
        bool live = core::is_request_live(context);
        // Liveness is read once per pass. When the request has ended, this take also closes the
        // Collector, so the reports gathered here are the last ones.
        gather(collector->take(!live));
        if (!live || remaining == 0) break;
        // The wait is capped at kClockPoll and floored at zero. With 120 ms left it waits 50 ms,
        // with 20 ms left it waits 20 ms, and past the deadline it waits 0.
        auto left = context.deadline() - core::steady_now();
        collector->waiter->wait_for(
            std::clamp<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0), kClockPoll));
    }
    // A source never gathered gets a timeout outcome with no collections.
    if (remaining > 0) {
        for (auto& entry : dispatched)
            if (!entry.done) outcomes.push_back({entry.id, {}, SourceStatus::timeout()});
    }
    stop.reset();

    // The stable sort keeps arrival order among outcomes that share a connector id.
    std::stable_sort(outcomes.begin(), outcomes.end(), [](const SourceOutcome& a, const SourceOutcome& b) {
        return a.connector_id < b.connector_id;
    });
    // Fusion gets the query as typed, not the keywords.
    return {fuse_results(query, std::move(groups)), std::move(outcomes)};
}

nlohmann::json hit_payload(const SearchResult& hit) {
    nlohmann::json out = nlohmann::json::object();
    out["source"] = hit.source;
    out["title"] = hit.title;
    out["snippet"] = hit.snippet;
    out["url"] = hit.url ? nlohmann::json(*hit.url) : nlohmann::json(nullptr);
    // A NaN or infinite score is written as null.
    out["relevance_score"] =
        std::isfinite(hit.relevance_score) ? nlohmann::json(hit.relevance_score) : nlohmann::json(nullptr);
    // Metadata that is not an object is replaced by an empty object.
    out["metadata"] = hit.metadata.is_object() ? hit.metadata : nlohmann::json::object();
    return out;
}

nlohmann::json outcome_payload(const SourceOutcome& outcome) {
    // Goes through ordered_json using SourceOutcome's own conversion, then into nlohmann::json,
    // whose object keys come out sorted.
    nlohmann::ordered_json written = outcome;
    return nlohmann::json(written);
}

nlohmann::json fan_out_payload(const FanOutResult& result) {
    nlohmann::json results = nlohmann::json::array();
    for (const auto& hit : result.results) results.push_back(hit_payload(hit));
    nlohmann::json outcomes = nlohmann::json::array();
    for (const auto& outcome : result.outcomes) outcomes.push_back(outcome_payload(outcome));
    return {{"results", std::move(results)}, {"outcomes", std::move(outcomes)}};
}

}  // namespace orvik::connectors
