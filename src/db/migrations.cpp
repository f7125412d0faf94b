/*
 * Holds the ordered schema migrations for the application database and applies them through a
 * ledger table that records each applied version with a SHA-256 digest of its SQL text.
 * run_migrations creates the parent folder, opens a connection and hands the built-in list to
 * apply_migrations. That function creates the ledger if missing, reads it back, and refuses to go
 * on when a recorded row is failed, is not in the list, or has a digest that differs from the
 * current text. The remaining versions are sorted ascending and applied one at a time, each in an
 * immediate transaction that also writes its ledger row, so a migration and its record commit or
 * roll back together; the execution time is filled in afterwards by a separate statement.
 */
#include "db/migrations.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "core/paths.hpp"

namespace orvik::db {

namespace {

// Tables and indexes of 1 to 6 are created only when missing; the two tables
// of 11 must be new, so an existing one fails that migration.
constexpr Migration kMigrations[] = {
    {1, "sessions_and_messages", R"sql(
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT NOT NULL PRIMARY KEY,
    title TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS messages (
    id TEXT NOT NULL PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    role TEXT NOT NULL CHECK (role IN ('user', 'assistant')),
    content TEXT NOT NULL,
    sources TEXT,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_messages_session ON messages (session_id, created_at);
)sql"},
    {2, "search_history_and_preferences", R"sql(
CREATE TABLE IF NOT EXISTS search_history (
    id TEXT NOT NULL PRIMARY KEY,
    query TEXT NOT NULL,
    intent TEXT,
    results_count INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_search_history_created ON search_history (created_at DESC);
CREATE TABLE IF NOT EXISTS user_preferences (
    key TEXT NOT NULL PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
)sql"},
    {3, "intent_corrections_and_custom_rules", R"sql(
CREATE TABLE IF NOT EXISTS intent_corrections (
    id TEXT NOT NULL PRIMARY KEY,
    query TEXT NOT NULL,
    actual_intent TEXT NOT NULL,
    corrected_intent TEXT NOT NULL,
    timestamp INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_intent_corrections_query ON intent_corrections (query);
CREATE TABLE IF NOT EXISTS custom_rules (
    id TEXT NOT NULL PRIMARY KEY,
    pattern TEXT NOT NULL,
    intent TEXT NOT NULL,
    priority INTEGER NOT NULL,
    enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)),
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_custom_rules_priority ON custom_rules (priority DESC, enabled);
)sql"},
    {4, "search_history_pinning", R"sql(
ALTER TABLE search_history ADD COLUMN is_pinned INTEGER NOT NULL DEFAULT 0;
)sql"},
    {5, "search_audit_log_and_sync_status", R"sql(
CREATE TABLE IF NOT EXISTS search_audit_log (
    id TEXT NOT NULL PRIMARY KEY,
    query TEXT NOT NULL,
    query_embedding_ms INTEGER,
    sources_queried TEXT NOT NULL,
    sources_responded TEXT NOT NULL,
    sources_errored TEXT,
    total_results INTEGER NOT NULL,
    qdrant_results INTEGER NOT NULL DEFAULT 0,
    live_results INTEGER NOT NULL DEFAULT 0,
    total_duration_ms INTEGER NOT NULL,
    filters_applied TEXT,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_log_created ON search_audit_log (created_at DESC);
CREATE INDEX IF NOT EXISTS idx_audit_log_query ON search_audit_log (query);
CREATE TABLE IF NOT EXISTS sync_status (
    source TEXT NOT NULL PRIMARY KEY,
    last_sync_at INTEGER,
    documents_count INTEGER NOT NULL DEFAULT 0,
    chunks_count INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    updated_at INTEGER NOT NULL
);
)sql"},
    {6, "click_through_events_and_learned_synonyms", R"sql(
CREATE TABLE IF NOT EXISTS click_through_events (
    id TEXT NOT NULL PRIMARY KEY,
    query TEXT NOT NULL,
    query_hash TEXT NOT NULL,
    result_id TEXT NOT NULL,
    result_title TEXT NOT NULL,
    result_url TEXT,
    source TEXT NOT NULL,
    source_type TEXT NOT NULL,
    rank_position INTEGER NOT NULL,
    click_type TEXT NOT NULL DEFAULT 'click',
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_cte_query_hash ON click_through_events (query_hash);
CREATE INDEX IF NOT EXISTS idx_cte_created ON click_through_events (created_at DESC);
CREATE TABLE IF NOT EXISTS learned_synonyms (
    id TEXT NOT NULL PRIMARY KEY,
    term TEXT NOT NULL,
    expansion TEXT NOT NULL,
    confidence REAL NOT NULL DEFAULT 1.0,
    hit_count INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_synonyms_term_expansion ON learned_synonyms (term, expansion);
CREATE INDEX IF NOT EXISTS idx_synonyms_term ON learned_synonyms (term);
)sql"},
    // The page once stored milliseconds where seconds belong. Seconds stay
    // below 100000000000 until the year 5138; milliseconds have been above it
    // since 1973, so converted values are never converted twice.
    {7, "timestamp_units_milliseconds_to_seconds", R"sql(
UPDATE search_history SET created_at = created_at / 1000 WHERE created_at >= 100000000000;
UPDATE sessions SET created_at = created_at / 1000 WHERE created_at >= 100000000000;
UPDATE sessions SET updated_at = updated_at / 1000 WHERE updated_at >= 100000000000;
UPDATE messages SET created_at = created_at / 1000 WHERE created_at >= 100000000000;
UPDATE click_through_events SET created_at = created_at / 1000 WHERE created_at >= 100000000000;
UPDATE learned_synonyms SET created_at = created_at / 1000 WHERE created_at >= 100000000000;
UPDATE learned_synonyms SET updated_at = updated_at / 1000 WHERE updated_at >= 100000000000;
UPDATE custom_rules SET created_at = created_at / 1000 WHERE created_at >= 100000000000;
UPDATE intent_corrections SET timestamp = timestamp / 1000 WHERE timestamp >= 100000000000;
)sql"},
    // Nothing ever wrote a rule.
    {8, "drop_custom_rules", R"sql(
DROP INDEX IF EXISTS idx_custom_rules_priority;
DROP TABLE IF EXISTS custom_rules;
)sql"},
    // Two models can share a dimension and still disagree, so both are kept.
    {9, "embed_identity", R"sql(
ALTER TABLE sync_status ADD COLUMN embed_model TEXT;
ALTER TABLE sync_status ADD COLUMN embed_dim INTEGER;
)sql"},
    {10, "payload_version", R"sql(
ALTER TABLE sync_status ADD COLUMN payload_version INTEGER;
)sql"},
    // Existing base collections become 'legacy' generations, not yet bound to
    // a server; the indexing side binds them on first use.
    {11, "index_generations", R"sql(
CREATE TABLE index_generations (
    collection TEXT NOT NULL PRIMARY KEY,
    source TEXT NOT NULL,
    qdrant_url TEXT NOT NULL DEFAULT '',
    state TEXT NOT NULL CHECK (state IN ('legacy', 'building', 'validated', 'published', 'retired')),
    embed_model TEXT,
    embed_dim INTEGER,
    embedding_contract TEXT NOT NULL DEFAULT 'raw-v1',
    embedding_endpoint TEXT,
    payload_version INTEGER,
    documents_count INTEGER NOT NULL DEFAULT 0,
    chunks_count INTEGER NOT NULL DEFAULT 0,
    checkpoint INTEGER,
    created_at INTEGER NOT NULL
);
CREATE TABLE active_index_generations (
    source TEXT NOT NULL,
    qdrant_url TEXT NOT NULL DEFAULT '',
    collection TEXT NOT NULL REFERENCES index_generations(collection),
    PRIMARY KEY (source, qdrant_url)
);
INSERT INTO index_generations
    (collection, source, state, embed_model, embed_dim, payload_version,
     documents_count, chunks_count, checkpoint, created_at)
SELECT 'orvik_' || source, source, 'legacy', embed_model, embed_dim, payload_version,
       documents_count, chunks_count, last_sync_at, updated_at
FROM sync_status
WHERE source IN ('paperless', 'bookstack', 'obsidian');
INSERT INTO active_index_generations (source, collection)
SELECT source, collection FROM index_generations;
)sql"},
};

// Hashes the exact bytes of the SQL text into a buffer sized for the largest digest, then copies
// only the `length` bytes that EVP_Digest reports (32 for SHA-256) into the result. Any change to
// a migration's text, even whitespace, gives a different digest, which check_ledger reports as a
// changed migration.
std::vector<std::byte> checksum_of(std::string_view sql) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(sql.data(), sql.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::vector<std::byte> out(length);
    for (unsigned int i = 0; i < length; ++i) out[i] = std::byte{digest[i]};
    return out;
}

// The two ledger columns needed to validate an applied migration: whether it succeeded and the
// digest stored when it ran.
struct LedgerRow {
    bool success;
    std::vector<std::byte> checksum;
};

// Loads every ledger row keyed by version; the std::map yields them in ascending version order for
// check_ledger. success is read as an integer and treated as true when non-zero, and the checksum
// blob is copied out before the next step. Any prepare or step error ends the read and is returned
// as is.
Result<std::map<std::int64_t, LedgerRow>> read_ledger(Connection& connection) {
    std::map<std::int64_t, LedgerRow> rows;
    auto statement =
        ORVIK_TRY(connection.prepare(fmt::format("SELECT version, success, checksum FROM {}", kLedgerTable)));
    while (ORVIK_TRY(statement.step()))
        rows[statement.column_int64(0)] = {statement.column_int64(1) != 0, statement.column_blob(2)};
    return rows;
}

// Walks the ledger in version order and stops at the first problem: a row marked unsuccessful, a
// version the list does not contain, or a stored digest that no longer matches the list's text.
// Versions in the list but absent from the ledger are not looked at here; they are exactly what
// apply_migrations applies next. An empty ledger, as on a new file, passes.
Status check_ledger(const std::map<std::int64_t, LedgerRow>& ledger, std::span<const Migration> list) {
    for (const auto& [version, row] : ledger) {
        if (!row.success) return fail(fmt::format("migration {} is recorded as failed", version));
        // A linear search per ledger row; the list is small, and it need not be sorted for this
        // lookup to work.
        auto known =
            std::find_if(list.begin(), list.end(), [&](const Migration& m) { return m.version == version; });
        if (known == list.end())
            return fail(fmt::format(
                "migration {} was applied to this database but is unknown to this version", version));
        // Compares with a fresh digest of the current text, so editing the SQL of an
        // already-applied migration makes every later start-up fail at this point until the text
        // is restored.
        if (row.checksum != checksum_of(known->sql))
            return fail(fmt::format(
                "migration {} was applied to this database but its text has changed since", version));
    }
    return {};
}

// Runs one migration and inserts its ledger row inside a single BEGIN IMMEDIATE transaction. The
// write lock is taken at the start, so two processes cannot both pass the already-applied check
// below and run the same script. The row is first written with execution_time -1, and the real
// duration in nanoseconds replaces it once the transaction has committed.
Status apply_one(Connection& connection, const Migration& migration) {
    const auto started = std::chrono::steady_clock::now();
    {
        // On any early return below, the transaction leaves scope uncommitted and its destructor
        // rolls back, so a schema change never survives without its ledger row, nor a row without
        // its change.
        auto transaction = ORVIK_TRY(connection.begin_immediate());
        // Another process may have applied it since the ledger was read.
        auto seen = ORVIK_TRY(connection.query(
            fmt::format("SELECT 1 FROM {} WHERE version = ?", kLedgerTable), migration.version));
        // Already recorded by another process: returns success without running the SQL or touching
        // execution_time; the scoped rollback then releases the lock and changes nothing.
        if (ORVIK_TRY(seen.step())) return {};
        // Move-assigning an empty statement releases the query (reset and given back to the
        // connection) so no partly stepped read stays active while the script runs on the same
        // connection.
        seen = {};
        // sqlite3_exec reads up to a terminating NUL and a string_view need not have one, so the
        // text is copied into a std::string first.
        const std::string sql(migration.sql);
        // A script that fails part way returns here; the statements of the script that already ran
        // are undone by the same rollback, since they all share the open transaction.
        if (auto applied = connection.execute_script(sql.c_str()); !applied)
            return fail(fmt::format("migration {} ({}) failed: {}", migration.version, migration.description,
                                    applied.error()));
        // The ledger keeps the raw digest bytes as a blob; migration_checksum_hex yields the same
        // value written as hex.
        auto checksum = checksum_of(migration.sql);
        ORVIK_TRY(connection.execute(
            fmt::format("INSERT INTO {} (version, description, success, checksum, execution_time) "
                        "VALUES (?, ?, 1, ?, -1)",
                        kLedgerTable),
            migration.version, migration.description, Blob{checksum}));
        ORVIK_TRY(transaction.commit());
    }
    // Measured from before BEGIN IMMEDIATE, so the figure includes any time spent waiting for the
    // write lock.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
            .count();
    // Runs as its own implicit transaction after commit; if it fails the migration stays applied
    // with execution_time -1 and the error is returned.
    ORVIK_TRY(
        connection.execute(fmt::format("UPDATE {} SET execution_time = ? WHERE version = ?", kLedgerTable),
                           static_cast<std::int64_t>(elapsed), migration.version));
    return {};
}

}  // namespace

// Exposes the built-in array as a span; its entries are already in ascending version order, and
// apply_migrations sorts the pending ones again anyway.
std::span<const Migration> migrations() { return kMigrations; }

// Writes each digest byte as two lowercase hex digits, e.g. a byte of value 10 becomes "0a",
// giving 64 characters for the 32-byte SHA-256 digest.
std::string migration_checksum_hex(std::string_view sql) {
    std::string hex;
    for (auto byte : checksum_of(sql)) hex += fmt::format("{:02x}", static_cast<unsigned>(byte));
    return hex;
}

Status apply_migrations(Connection& connection, std::span<const Migration> list) {
    // IF NOT EXISTS leaves an existing ledger and its rows untouched, so this is a no-op on every
    // run after the first.
    ORVIK_TRY(connection.execute_script(fmt::format(R"sql(
CREATE TABLE IF NOT EXISTS {} (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
);)sql",
                                                    kLedgerTable)
                                            .c_str()));
    // The whole ledger is read and validated before anything is applied, so a rejected ledger
    // leaves the database unchanged.
    auto ledger = ORVIK_TRY(read_ledger(connection));
    ORVIK_TRY(check_ledger(ledger, list));

    // Holds pointers into list, which stays valid for this call. Sorting lets a caller pass
    // versions in any order: a list of 3, 1, 2 applies 1, then 2, then 3. A version listed twice
    // is applied once, because the second apply_one finds the first one's ledger row.
    std::vector<const Migration*> pending;
    for (const auto& migration : list)
        if (!ledger.contains(migration.version)) pending.push_back(&migration);
    std::sort(pending.begin(), pending.end(), [](auto* a, auto* b) { return a->version < b->version; });
    // Stops at the first failing migration; the ones before it stay committed, and the next run
    // resumes with the failed one.
    for (const auto* migration : pending) ORVIK_TRY(apply_one(connection, *migration));
    return {};
}

// Only joins the file name onto the configuration folder; neither the folder nor the file is
// created here.
std::filesystem::path database_path() { return core::app_config_dir() / "orvik.db"; }

// create_directories reports no error when the folder already exists, so only a real failure
// returns here. The connection is opened with Connection::open's default options and closes when
// this function returns.
Status run_migrations(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error)
        return fail(
            fmt::format("failed to create folder {}: {}", path.parent_path().string(), error.message()));
    auto connection = ORVIK_TRY(Connection::open(path));
    return apply_migrations(*connection, migrations());
}

}  // namespace orvik::db
