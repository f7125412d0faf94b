#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.hpp"
#include "db/pool.hpp"

namespace orvik::indexing {

// Refreshes each source's sync_status row from its active published or legacy
// generation on this Qdrant server, whose URL is matched without trailing
// slashes (the form used in rows and keys). Rows whose last sync time, payload version
// and embedding identity already agree are left alone. Returns the rows
// changed.
Result<std::int64_t> backfill_sync_status_from_generations(const db::PoolHandle& pool,
                                                           std::string_view qdrant_url);

}  // namespace orvik::indexing
