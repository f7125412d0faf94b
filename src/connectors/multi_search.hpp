#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "connectors/connector.hpp"
#include "connectors/registry.hpp"
#include "connectors/search_records.hpp"
#include "core/request_context.hpp"
#include "platform/shell_services.hpp"

// One query fanned out to every requested and enabled source at once, each
// source reporting to the page as it finishes, the hits fused into one list.
namespace orvik::connectors {

// Every caller bounds a search by this; tests pass shorter ones.
inline constexpr std::chrono::seconds kSearchTimeout{15};

inline constexpr std::string_view kSearchResultEvent = "search:result";
inline constexpr std::string_view kSourceDoneEvent = "search:source_done";
inline constexpr std::string_view kAllCollectionsFailedText = "All semantic collections failed";

// Where the per-source events go (the application's event sink); null for a
// search that sends none.
using EventSink = std::shared_ptr<platform::Events>;

// What one source's task hands back: its outcome and its hits (empty unless
// it answered).
struct SourceSearch {
    SourceOutcome outcome;
    std::vector<SearchResult> hits;
};

// Searches every connector of `registry` whose id is in `requested_ids` and
// that `app_config` enables, each as its own task under a child of the
// current request context (a fresh one when there is none) ending after
// `timeout`. "qdrant" gets the query as typed, every other source its
// keywords. Outcomes come back sorted by connector id; hits fused, ranked and
// with evidence. Never fails: a source that fails or throws is an "error"
// outcome, and the search returns at the end of its request however the
// sources behave, marking those still running "timeout". Sources keep no
// reference to the registry, so an abandoned one may outlive the call.
FanOutResult search_sources(const EventSink& sink, std::chrono::nanoseconds timeout,
                            const ConnectorRegistry& registry, std::string_view query,
                            const config::AppConfig& app_config,
                            const std::vector<std::string>& requested_ids);

// The body of one source's task, run with `context` as the current request
// context. Events go out only while the request is live.
SourceSearch run_source_search(std::shared_ptr<const Connector> connector, std::string id, std::string query,
                               ConnectorConfig config, EventSink sink, core::RequestContext context);

// The connector's search with its collection outcomes; a throw becomes its
// text as the error.
Result<SearchOutcomes> await_source_search(const Connector& connector, std::string_view query,
                                           const ConnectorConfig& config);

// Page-facing forms with sorted keys, as event payloads and replies carry them.
nlohmann::json hit_payload(const SearchResult& hit);
nlohmann::json outcome_payload(const SourceOutcome& outcome);
nlohmann::json fan_out_payload(const FanOutResult& result);

}  // namespace orvik::connectors
