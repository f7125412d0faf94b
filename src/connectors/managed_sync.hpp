#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/connector.hpp"

namespace orvik::connectors {

// The outcome of one managed-source sync as the indexing side reports it.
struct SyncSummary {
    bool busy = false;
    std::string source;
    std::uint64_t documents = 0;
    std::uint64_t chunks = 0;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> error;
};

// One sync of a managed source ("paperless", "obsidian", "bookstack") into
// its semantic index: the connection object, the caller's context, and the
// rebuild flag. Never fails as such; failures travel in the summary.
using ManagedSourceSync = std::function<SyncSummary(std::string_view source, const nlohmann::json& connection,
                                                    const SyncContext& context, bool rebuild)>;

inline constexpr std::string_view kIndexingUnavailable = "indexing is not available in this build";

// The indexing side installs its sync at start-up (the connectors sit below
// it and cannot call it by name). Returns the one installed before.
ManagedSourceSync install_managed_source_sync(ManagedSourceSync sync);

// Runs the installed sync without rebuild and maps its summary: busy → Busy,
// an error → Failed, otherwise Completed. Without one installed it fails
// with `kIndexingUnavailable`.
SyncOutcome sync_through_index(std::string_view source, const nlohmann::json& connection,
                               const SyncContext& context);

}  // namespace orvik::connectors
