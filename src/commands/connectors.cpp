/*
 * Answers the page's questions about data-source connectors: the list, one connector's settings
 * schema, health checks, discovery and one Paperless document fetch. Every record goes through
 * ordered_json and is reparsed into plain json before it is returned. Health checks wait for
 * secrets and work on a settings copy taken under the config lock.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "commands/areas.hpp"
#include "connectors/paperless_document.hpp"
#include "connectors/probes.hpp"
#include "connectors/registry.hpp"
#include "json/reader.hpp"

namespace orvik::commands {
namespace {

// Replies lose the fixed key order at the channel; the page reads by key.
template <class Record>
nlohmann::json written_array(const std::vector<Record>& records) {
    // Each record goes into an ordered_json array through its JSON conversion; reparsing yields
    // the plain json the reply type needs.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& record : records) out.push_back(record);
    return nlohmann::json::parse(out.dump());
}

Result<nlohmann::json> get_connectors(Call& call) {
    return written_array(connectors::list_connectors(*call.state().registry));
}

Result<nlohmann::json> get_connector_config_schema(Call& call) {
    auto id = ORVIK_TRY(call.arg<std::string>("connectorId", json::read_string));
    auto connector = connectors::find_connector(*call.state().registry, id);
    // An unknown id is an error reply that names the id, not an empty schema.
    if (!connector) return fail(fmt::format("Connector '{}' not found", id));
    return written_array(connector->config_schema());
}

Result<nlohmann::json> connector_health_check(Call& call) {
    auto ids =
        ORVIK_TRY(call.arg<std::vector<std::string>>("connectorIds", json::vector_of(json::read_string)));
    // Same order as the answer pipeline: wait for credentials, copy the settings under the lock,
    // then check with the lock released.
    config::wait_for_secrets(call.state().hydration);
    config::AppConfig settings;
    {
        auto guard = ORVIK_TRY(call.state().config->lock());
        settings = config::clone_app_config(*guard);
    }
    auto statuses = connectors::check_connectors_health(*call.state().registry, settings, ids);
    nlohmann::json reply = nlohmann::json::object();
    // Each status is converted on its own; the reply is an object keyed by connector id.
    for (const auto& [id, status] : statuses)
        reply[id] = nlohmann::json::parse(nlohmann::ordered_json(status).dump());
    return reply;
}

Result<nlohmann::json> connector_discover(Call& call) {
    return written_array(connectors::discover_connectors(*call.state().registry));
}

Result<nlohmann::json> fetch_paperless_document(Call& call) {
    auto base_url = ORVIK_TRY(call.arg<std::string>("baseUrl", json::read_string));
    auto token = ORVIK_TRY(call.arg<std::string>("token", json::read_string));
    // The document id is read as a signed 64-bit integer; the base URL and token come from the
    // page, not from the settings.
    auto document_id = ORVIK_TRY(call.arg<std::int64_t>("documentId", json::read_i64));
    auto detail = ORVIK_TRY(connectors::fetch_paperless_document(base_url, token, document_id));
    return nlohmann::json::parse(nlohmann::ordered_json(detail).dump());
}

}  // namespace

void add_connector_commands(std::vector<Command>& table) {
    table.push_back({"get_connectors", Mode::Task, get_connectors});
    table.push_back({"get_connector_config_schema", Mode::Task, get_connector_config_schema});
    table.push_back({"connector_health_check", Mode::Task, connector_health_check});
    table.push_back({"connector_discover", Mode::Task, connector_discover});
    table.push_back({"fetch_paperless_document", Mode::Task, fetch_paperless_document});
}

}  // namespace orvik::commands
