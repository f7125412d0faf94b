/*
 * Brings the sync_status table into line with the index generations that are active for one Qdrant
 * server, using a single SQL upsert run through the pool. The server URL is bound with its
 * trailing slashes removed.
 */
#include "indexing/generations.hpp"

#include "http/url.hpp"

namespace orvik::indexing {

// IS NOT treats NULL as a value, so a NULL on only one side still counts as a difference. A change
// in documents_count or chunks_count alone does not rewrite an existing row.
Result<std::int64_t> backfill_sync_status_from_generations(const db::PoolHandle& pool,
                                                           std::string_view qdrant_url) {
    // The WHERE clause before ON CONFLICT keeps SQLite from reading the join
    // as the upsert's own clause.
    return pool->execute(
        "INSERT INTO sync_status (source, last_sync_at, documents_count, chunks_count, last_error, "
        "updated_at, "
        "embed_model, embed_dim, payload_version) "
        "SELECT g.source, g.checkpoint, g.documents_count, g.chunks_count, NULL, g.created_at, "
        "g.embed_model, "
        "g.embed_dim, g.payload_version "
        "FROM active_index_generations a JOIN index_generations g ON a.collection=g.collection "
        "WHERE g.state IN ('published','legacy') AND a.qdrant_url=? "
        "ON CONFLICT(source) DO UPDATE SET last_sync_at=excluded.last_sync_at, "
        "documents_count=excluded.documents_count, chunks_count=excluded.chunks_count, last_error=NULL, "
        "embed_model=excluded.embed_model, embed_dim=excluded.embed_dim, "
        "payload_version=excluded.payload_version "
        "WHERE sync_status.last_sync_at IS NULL OR sync_status.last_sync_at IS NOT excluded.last_sync_at "
        "OR sync_status.payload_version IS NOT excluded.payload_version "
        "OR sync_status.embed_model IS NOT excluded.embed_model OR sync_status.embed_dim IS NOT "
        "excluded.embed_dim",
        http::trim_trailing_slashes(qdrant_url));
}

}  // namespace orvik::indexing
