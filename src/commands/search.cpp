/*
 * Registers connector_search. It narrows the page's chosen connector ids to the registry's enabled
 * non-AI connectors, then runs one search over them inside a request context.
 */
#include <algorithm>
#include <nlohmann/json.hpp>

#include "commands/areas.hpp"
#include "connectors/multi_search.hpp"
#include "connectors/registry.hpp"
#include "core/request_context.hpp"
#include "json/reader.hpp"

namespace orvik::commands {
namespace {

// The palette's search: every requested source that can search and is
// switched on, under a fresh 15 s request carrying the page's request id.
Result<nlohmann::json> connector_search(Call& call) {
    auto query = ORVIK_TRY(call.arg<std::string>("query", json::read_string));
    auto ids =
        ORVIK_TRY(call.arg<std::vector<std::string>>("connectorIds", json::vector_of(json::read_string)));
    auto request_id = ORVIK_TRY(call.optional_arg<std::string>("requestId", json::read_string));

    // Settings are copied only after secrets hydration has been waited for.
    config::wait_for_secrets(call.state().hydration);
    config::AppConfig settings;
    {
        auto guard = ORVIK_TRY(call.state().config->lock());
        settings = config::clone_app_config(*guard);
    }

    const auto& registry = *call.state().registry;
    std::vector<std::string> narrowed;
    // Order follows the registry, not ids, and unknown or duplicate ids add nothing. With ids [b,
    // a, x] and registry order a, b, c, where all are enabled, narrowed is [a, b].
    for (const auto& info : connectors::list_connectors(registry)) {
        if (info.category == connectors::ConnectorCategory::Ai) continue;
        if (!connectors::is_connector_enabled(settings, info.id)) continue;
        if (std::find(ids.begin(), ids.end(), info.id) == ids.end()) continue;
        narrowed.push_back(info.id);
    }

    // A requestId sent by the page is reused; otherwise a new id is made.
    auto context = core::new_request_context(request_id ? std::move(*request_id) : core::new_request_id(),
                                             connectors::kSearchTimeout);
    auto found = core::run_in_request_context(context, [&] {
        return connectors::search_sources(call.state().shell.events, connectors::kSearchTimeout, registry,
                                          query, settings, narrowed);
    });
    return connectors::fan_out_payload(found);
}

}  // namespace

void add_search_commands(std::vector<Command>& table) {
    table.push_back({"connector_search", Mode::Task, connector_search});
}

}  // namespace orvik::commands
