/*
 * Holds one process-wide sync callback behind a mutex. Installing swaps it under the lock, and
 * running copies it under the lock and calls it outside, so a long sync never holds the lock and
 * an install made meanwhile does not touch a call in progress.
 */
#include "connectors/managed_sync.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

namespace orvik::connectors {
namespace {

std::mutex g_sync_mutex;
ManagedSourceSync g_sync;

}  // namespace

ManagedSourceSync install_managed_source_sync(ManagedSourceSync sync) {
    std::lock_guard lock(g_sync_mutex);
    // Installing an empty function removes the sync and returns the one before it.
    std::swap(g_sync, sync);
    return sync;
}

SyncOutcome sync_through_index(std::string_view source, const nlohmann::json& connection,
                               const SyncContext& context) {
    ManagedSourceSync sync;
    {
        std::lock_guard lock(g_sync_mutex);
        sync = g_sync;
    }
    if (!sync) return SyncOutcome::failed(std::string(kIndexingUnavailable));
    auto summary = sync(source, connection, context, false);
    if (summary.busy) return SyncOutcome::busy();
    if (summary.error) return SyncOutcome::failed(std::move(*summary.error));
    return SyncOutcome::completed(summary.documents, summary.chunks, summary.duration_ms);
}

}  // namespace orvik::connectors
