/*
 * Tests the schema migration runner against real database files in temporary folders. A fresh run
 * must build the full schema and an eleven-row ledger, and a second run must add nothing. Single
 * migrations must convert data written under an older schema, and the ledger must refuse a
 * database whose recorded history disagrees with the built-in list. Tests that need an older
 * schema call apply_first to run only the first N migrations, insert rows in that shape, and then
 * apply the full list so that only the later migrations act on those rows.
 */
#include "db/migrations.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "db_fixture.hpp"

namespace orvik::db {
namespace {

using testing::exec_or_die;
using testing::open_or_die;
using testing::scalar;
using testing::TempDir;

std::vector<std::string> columns_of(Connection& db, const std::string& table) {
    std::vector<std::string> names;
    auto info = db.prepare(fmt::format("SELECT name FROM pragma_table_info('{}') ORDER BY cid", table));
    // EXPECT is used rather than ASSERT because the ASSERT macros only work in functions returning
    // void. value_or(false) ends the loop both at the last row and on a step error.
    EXPECT_TRUE(info);
    while (info->step().value_or(false)) names.push_back(info->column_text(0));
    return names;
}

// Collects the names of schema objects of one type, such as "table" or "index". Names starting
// with sqlite_ are skipped, so the engine's own objects, like automatic indexes, stay out of the
// comparisons. The type is bound as a parameter.
std::set<std::string> names_of(Connection& db, const char* type) {
    std::set<std::string> names;
    auto query = db.query("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'", type);
    EXPECT_TRUE(query);
    while (query->step().value_or(false)) names.insert(query->column_text(0));
    return names;
}

// Leaves the database at schema version count. A later apply_migrations with the full list is then
// expected to run only the entries after it.
Status apply_first(Connection& db, std::size_t count) {
    return apply_migrations(db, migrations().first(count));
}

TEST(Migrations, FreshFileGetsTheWholeSchema) {
    TempDir dir;
    auto path = dir.path() / "nested" / "config" / "orvik.db";  // folders made on the way
    // run_migrations takes a path rather than a connection. The test therefore reopens the file
    // afterwards to inspect only what was persisted.
    auto migrated = run_migrations(path);
    ASSERT_TRUE(migrated) << migrated.error();
    auto db = open_or_die(path);

    // Expected columns per table, in cid order. The ledger's name comes from kLedgerTable, so
    // renaming that constant does not break the test.
    const std::map<std::string, std::vector<std::string>> tables = {
        {"sessions", {"id", "title", "created_at", "updated_at"}},
        {"messages", {"id", "session_id", "role", "content", "sources", "created_at"}},
        {"search_history", {"id", "query", "intent", "results_count", "created_at", "is_pinned"}},
        {"user_preferences", {"key", "value", "updated_at"}},
        {"intent_corrections", {"id", "query", "actual_intent", "corrected_intent", "timestamp"}},
        {"search_audit_log",
         {"id", "query", "query_embedding_ms", "sources_queried", "sources_responded", "sources_errored",
          "total_results", "qdrant_results", "live_results", "total_duration_ms", "filters_applied",
          "created_at"}},
        {"sync_status",
         {"source", "last_sync_at", "documents_count", "chunks_count", "last_error", "updated_at",
          "embed_model", "embed_dim", "payload_version"}},
        {"click_through_events",
         {"id", "query", "query_hash", "result_id", "result_title", "result_url", "source", "source_type",
          "rank_position", "click_type", "created_at"}},
        {"learned_synonyms",
         {"id", "term", "expansion", "confidence", "hit_count", "created_at", "updated_at"}},
        {"index_generations",
         {"collection", "source", "qdrant_url", "state", "embed_model", "embed_dim", "embedding_contract",
          "embedding_endpoint", "payload_version", "documents_count", "chunks_count", "checkpoint",
          "created_at"}},
        {"active_index_generations", {"source", "qdrant_url", "collection"}},
        {std::string(kLedgerTable),
         {"version", "description", "installed_on", "success", "checksum", "execution_time"}},
    };
    std::set<std::string> expected_tables;
    // Comparing columns and collecting names in one pass lets the next check compare against every
    // table in the file, catching both missing and extra tables.
    for (const auto& [table, columns] : tables) {
        expected_tables.insert(table);
        EXPECT_EQ(columns_of(*db, table), columns) << table;
    }
    EXPECT_EQ(names_of(*db, "table"), expected_tables);  // custom_rules is gone
    // Only explicitly created indexes are listed. Indexes that back UNIQUE or PRIMARY KEY
    // constraints carry sqlite_autoindex names and are filtered out by names_of.
    EXPECT_EQ(names_of(*db, "index"),
              (std::set<std::string>{"idx_messages_session", "idx_search_history_created",
                                     "idx_intent_corrections_query", "idx_audit_log_created",
                                     "idx_audit_log_query", "idx_cte_query_hash", "idx_cte_created",
                                     "idx_synonyms_term_expansion", "idx_synonyms_term"}));
    // A fresh file has no sync_status rows, so migration 11 has nothing to seed into either
    // generation table.
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM index_generations"), 0);
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM active_index_generations"), 0);

    // The ledger: eleven successful rows with their names and digests.
    auto ledger = db->prepare(fmt::format(
        "SELECT version, description, success, hex(checksum), execution_time FROM {} ORDER BY version",
        kLedgerTable));
    ASSERT_TRUE(ledger);
    // Indexed by version - 1, matching the order of migrations().
    const char* descriptions[] = {"sessions_and_messages",
                                  "search_history_and_preferences",
                                  "intent_corrections_and_custom_rules",
                                  "search_history_pinning",
                                  "search_audit_log_and_sync_status",
                                  "click_through_events_and_learned_synonyms",
                                  "timestamp_units_milliseconds_to_seconds",
                                  "drop_custom_rules",
                                  "embed_identity",
                                  "payload_version",
                                  "index_generations"};
    // Versions 1 to 11 must appear in order and all must be marked successful; the step at the end
    // checks that no twelfth row exists.
    for (int version = 1; version <= 11; ++version) {
        ASSERT_EQ(ledger->step(), true);
        EXPECT_EQ(ledger->column_int64(0), version);
        EXPECT_EQ(ledger->column_text(1), descriptions[version - 1]);
        EXPECT_EQ(ledger->column_int64(2), 1);
        std::string hex = ledger->column_text(3);
        // SQLite's hex() returns uppercase digits, so the text is lowered before the comparison,
        // which needs migration_checksum_hex to produce lowercase.
        for (auto& c : hex) c = static_cast<char>(std::tolower(c));
        EXPECT_EQ(hex, migration_checksum_hex(migrations()[version - 1].sql));
        // Zero is allowed, since a fast migration can record an execution time of 0.
        EXPECT_GE(ledger->column_int64(4), 0);
    }
    EXPECT_EQ(ledger->step(), false);
}

TEST(Migrations, SecondRunAppliesNothing) {
    TempDir dir;
    auto path = testing::migrated_database(dir);
    {
        auto db = open_or_die(path);
        // This row serves as a probe. If migration 11 ran a second time, it would seed a
        // generation from this row.
        exec_or_die(*db, "INSERT INTO sync_status (source, updated_at) VALUES ('paperless', 1)");
    }
    ASSERT_TRUE(run_migrations(path));
    auto db = open_or_die(path);
    EXPECT_EQ(scalar(*db, fmt::format("SELECT count(*) FROM {}", kLedgerTable)), 11);
    // Migration 11 did not run again: no generation was seeded from the new row.
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM index_generations"), 0);
}

TEST(Migrations, MillisecondsBecomeSecondsAtTheThreshold) {
    TempDir dir;
    auto db = open_or_die(dir.file("orvik.db"));
    // Stops after migration 6, so timestamps can be written in the form the schema held before the
    // unit conversion.
    ASSERT_TRUE(apply_first(*db, 6));

    struct Case {
        const char* name;
        std::int64_t stored;
        std::int64_t expected;
    };
    // Traced: 1700000000123 is at or above 100000000000, so it is divided by 1000 and the
    // remainder 123 is dropped, giving 1700000000. 99999999999 is one below the threshold and is
    // kept. 100000000000 becomes 100000000, which shows the threshold is inclusive.
    const Case cases[] = {
        {"thirteen-digit milliseconds", 1700000000123, 1700000000},
        {"just below the threshold stays", 99999999999, 99999999999},
        {"at the threshold converts", 100000000000, 100000000},
        {"ordinary seconds stay", 1700000000, 1700000000},
        {"zero stays", 0, 0},
    };
    // The case index serves as the id in every table, and the same value goes into every timestamp
    // column, so each converted column can be looked up by i.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto v = cases[i].stored;
        auto id = std::to_string(i);
        ASSERT_TRUE(
            db->execute("INSERT INTO search_history (id, query, created_at) VALUES (?, 'q', ?)", id, v));
        ASSERT_TRUE(db->execute(
            "INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?, 't', ?, ?)", id, v, v));
        // The message uses the session id just inserted under the same id, so the foreign key to
        // sessions holds.
        ASSERT_TRUE(db->execute(
            "INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?, ?, 'user', 'c', ?)",
            id, id, v));
        ASSERT_TRUE(
            db->execute("INSERT INTO click_through_events (id, query, query_hash, result_id, result_title, "
                        "source, source_type, "
                        "rank_position, created_at) VALUES (?, 'q', 'h', 'r', 't', 's', 'st', 1, ?)",
                        id, v));
        ASSERT_TRUE(
            db->execute("INSERT INTO learned_synonyms (id, term, expansion, created_at, updated_at) VALUES "
                        "(?, ?, 'e', ?, ?)",
                        id, id, v, v));
        ASSERT_TRUE(db->execute(
            "INSERT INTO intent_corrections (id, query, actual_intent, corrected_intent, timestamp) "
            "VALUES (?, 'q', 'a', 'b', ?)",
            id, v));
        ASSERT_TRUE(
            db->execute("INSERT INTO search_audit_log (id, query, sources_queried, sources_responded, "
                        "total_results, total_duration_ms, created_at) VALUES (?, 'q', '', '', 0, 0, ?)",
                        id, v));
    }
    // The ledger already holds versions 1 to 6, so only migration 7 onward acts on the rows just
    // inserted.
    ASSERT_TRUE(apply_migrations(*db, migrations()));

    // Every timestamp column the conversion is expected to rewrite. A column left out of the
    // migration would fail here for the cases that convert.
    const char* converted[] = {
        "SELECT created_at FROM search_history WHERE id = ?",
        "SELECT created_at FROM sessions WHERE id = ?",
        "SELECT updated_at FROM sessions WHERE id = ?",
        "SELECT created_at FROM messages WHERE id = ?",
        "SELECT created_at FROM click_through_events WHERE id = ?",
        "SELECT created_at FROM learned_synonyms WHERE id = ?",
        "SELECT updated_at FROM learned_synonyms WHERE id = ?",
        "SELECT timestamp FROM intent_corrections WHERE id = ?",
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        for (const char* sql : converted) {
            auto row = db->query(sql, std::to_string(i));
            ASSERT_TRUE(row);
            ASSERT_EQ(row->step(), true);
            EXPECT_EQ(row->column_int64(0), cases[i].expected) << sql;
        }
        // The audit log always held seconds and is left alone.
        auto audit = db->query("SELECT created_at FROM search_audit_log WHERE id = ?", std::to_string(i));
        ASSERT_TRUE(audit);
        ASSERT_EQ(audit->step(), true);
        EXPECT_EQ(audit->column_int64(0), cases[i].stored);
    }
}

TEST(Migrations, ManagedSourcesBecomeLegacyGenerations) {
    TempDir dir;
    auto db = open_or_die(dir.file("orvik.db"));
    // Stops after migration 10, so the sync rows exist before migration 11 builds the generation
    // tables from them.
    ASSERT_TRUE(apply_first(*db, 10));
    exec_or_die(*db, R"sql(
INSERT INTO sync_status (source, last_sync_at, documents_count, chunks_count, last_error, updated_at,
                         embed_model, embed_dim, payload_version)
VALUES ('paperless', 1700000000, 12, 340, 'old error', 1700000100, 'nomic-embed', 768, 2),
       ('local_files', 1700000000, 5, 5, NULL, 1700000100, NULL, NULL, NULL),
       ('bookstack', NULL, 0, 0, NULL, 1700000200, NULL, NULL, NULL);
)sql");
    ASSERT_TRUE(apply_migrations(*db, migrations()));

    // The collection name is the source name with a fixed prefix, so ordering by collection also
    // puts the rows in source order.
    auto generations = db->prepare(
        "SELECT collection, source, qdrant_url, state, embed_model, embed_dim, embedding_contract, "
        "embedding_endpoint, payload_version, documents_count, chunks_count, checkpoint, created_at "
        "FROM index_generations ORDER BY collection");
    ASSERT_TRUE(generations);
    ASSERT_EQ(generations->step(), true);
    EXPECT_EQ(generations->column_text(0), "orvik_bookstack");
    EXPECT_TRUE(generations->column_is_null(11));  // no sync yet: no checkpoint
    // created_at is copied from sync_status.updated_at, which is 1700000200 for the third row.
    EXPECT_EQ(generations->column_int64(12), 1700000200);
    ASSERT_EQ(generations->step(), true);
    EXPECT_EQ(generations->column_text(0), "orvik_paperless");
    EXPECT_EQ(generations->column_text(1), "paperless");
    EXPECT_EQ(generations->column_text(2), "");
    // Seeded generations get the state "legacy" and a fixed embedding contract. The model,
    // dimension and payload version are copied from the sync row.
    EXPECT_EQ(generations->column_text(3), "legacy");
    EXPECT_EQ(generations->column_text(4), "nomic-embed");
    EXPECT_EQ(generations->column_int64(5), 768);
    EXPECT_EQ(generations->column_text(6), "raw-v1");
    EXPECT_TRUE(generations->column_is_null(7));
    EXPECT_EQ(generations->column_int64(8), 2);
    EXPECT_EQ(generations->column_int64(9), 12);
    EXPECT_EQ(generations->column_int64(10), 340);
    // The checkpoint comes from last_sync_at (1700000000), and created_at comes from updated_at
    // (1700000100).
    EXPECT_EQ(generations->column_int64(11), 1700000000);
    EXPECT_EQ(generations->column_int64(12), 1700000100);
    EXPECT_EQ(generations->step(), false);  // local_files gets none

    // Exactly one active row per seeded generation, pointing at that generation's collection.
    auto active =
        db->prepare("SELECT source, qdrant_url, collection FROM active_index_generations ORDER BY source");
    ASSERT_TRUE(active);
    ASSERT_EQ(active->step(), true);
    EXPECT_EQ(active->column_text(0), "bookstack");
    ASSERT_EQ(active->step(), true);
    EXPECT_EQ(active->column_text(0), "paperless");
    EXPECT_EQ(active->column_text(1), "");
    EXPECT_EQ(active->column_text(2), "orvik_paperless");
    EXPECT_EQ(active->step(), false);
}

TEST(Migrations, ConstraintsHold) {
    TempDir dir;
    auto db = open_or_die(testing::migrated_database(dir));
    // The seed rows give each refused statement below something to collide with, or something to
    // reference.
    exec_or_die(*db, R"sql(
INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 'chat', 1, 1);
INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('m1', 's1', 'user', 'hi', 1);
INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('m2', 's1', 'assistant', 'yo', 2);
INSERT INTO learned_synonyms (id, term, expansion, created_at, updated_at) VALUES ('l1', 'k8s', 'kubernetes', 1, 1);
INSERT INTO index_generations (collection, source, state, created_at) VALUES ('orvik_paperless', 'paperless', 'legacy', 1);
INSERT INTO active_index_generations (source, collection) VALUES ('paperless', 'orvik_paperless');
)sql");

    struct Case {
        const char* name;
        const char* sql;
        const char* error;
    };
    // Each statement must fail with exactly this driver text. In the delete case, the generation
    // is still referenced by an active row, so the foreign key blocks removing it.
    const Case refused[] = {
        {"message role outside the list",
         "INSERT INTO messages (id, session_id, role, content, created_at) "
         "VALUES ('m3', 's1', 'system', 'x', 3)",
         "CHECK constraint failed: role IN ('user', 'assistant')"},
        {"message of an unknown session",
         "INSERT INTO messages (id, session_id, role, content, created_at) "
         "VALUES ('m4', 'nope', 'user', 'x', 3)",
         "FOREIGN KEY constraint failed"},
        {"synonym pair twice",
         "INSERT INTO learned_synonyms (id, term, expansion, created_at, updated_at) "
         "VALUES ('l2', 'k8s', 'kubernetes', 2, 2)",
         "UNIQUE constraint failed: learned_synonyms.term, learned_synonyms.expansion"},
        {"generation state outside the list",
         "INSERT INTO index_generations (collection, source, state, created_at) "
         "VALUES ('c', 'paperless', 'deleted', 1)",
         "CHECK constraint failed: state IN ('legacy', 'building', 'validated', 'published', 'retired')"},
        {"active generation that is named",
         "DELETE FROM index_generations WHERE collection = 'orvik_paperless'",
         "FOREIGN KEY constraint failed"},
        {"active row for an unknown collection",
         "INSERT INTO active_index_generations (source, qdrant_url, collection) VALUES ('bookstack', '', "
         "'nope')",
         "FOREIGN KEY constraint failed"},
        {"second active row for a source and server",
         "INSERT INTO active_index_generations (source, collection) VALUES ('paperless', 'orvik_paperless')",
         "UNIQUE constraint failed: active_index_generations.source, active_index_generations.qdrant_url"},
        {"sync status without its update time", "INSERT INTO sync_status (source) VALUES ('x')",
         "NOT NULL constraint failed: sync_status.updated_at"},
    };
    // execute returns an error whose text is the driver's message, so the comparison pins both the
    // constraint and how it is worded.
    for (const auto& c : refused) {
        auto result = db->execute(c.sql);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
    }
    // Same term with another expansion is fine.
    EXPECT_TRUE(
        db->execute("INSERT INTO learned_synonyms (id, term, expansion, created_at, updated_at) "
                    "VALUES ('l3', 'k8s', 'k-eights', 2, 2)"));
    // Deleting a session takes its messages along.
    ASSERT_EQ(db->execute("DELETE FROM sessions WHERE id = 's1'"), 1);
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM messages"), 0);
    // Defaults of the history row.
    exec_or_die(*db, "INSERT INTO search_history (id, query, created_at) VALUES ('h', 'q', 1)");
    // Both columns were left out of the insert, so this sum reflects their defaults.
    EXPECT_EQ(scalar(*db, "SELECT is_pinned + results_count FROM search_history"), 0);
}

TEST(Migrations, LedgerRefusesFailedUnknownOrChangedEntries) {
    struct Case {
        const char* name;
        const char* tamper;
        const char* error;
    };
    // Each template holds {} for the ledger table's name. fmt::runtime is needed because the
    // format string is not a compile-time constant.
    const Case cases[] = {
        {"changed text", "UPDATE {} SET checksum = x'00' WHERE version = 3",
         "migration 3 was applied to this database but its text has changed since"},
        {"unknown version",
         "INSERT INTO {} (version, description, success, checksum, execution_time) VALUES (99, 'x', 1, "
         "x'00', 0)",
         "migration 99 was applied to this database but is unknown to this version"},
        {"recorded failure", "UPDATE {} SET success = 0 WHERE version = 5",
         "migration 5 is recorded as failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto db = open_or_die(dir.file("orvik.db"));
        // A fresh database per case: six clean ledger rows, then one tampered entry, then the full
        // list.
        ASSERT_TRUE(apply_first(*db, 6));
        exec_or_die(*db, fmt::format(fmt::runtime(c.tamper), kLedgerTable).c_str());
        auto result = apply_migrations(*db, migrations());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        // Refused before anything ran: migration 7 and later are not applied.
        EXPECT_EQ(scalar(*db, fmt::format("SELECT count(*) FROM {} WHERE version > 6 AND version < 99",
                                          kLedgerTable)),
                  0);
        // index_generations is created only by migration 11, so its absence confirms the run
        // stopped before the last migration.
        EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'index_generations'"), 0);
    }
}

TEST(Migrations, FailedMigrationLeavesNoTrace) {
    TempDir dir;
    auto path = dir.file("orvik.db");
    {
        auto db = open_or_die(path);
        ASSERT_TRUE(apply_first(*db, 10));
        // A table of migration 11's name already exists.
        exec_or_die(*db, "CREATE TABLE index_generations (x)");
    }
    // Migration 11's CREATE TABLE collides with the table made above, so the run fails at that
    // migration.
    auto result = run_migrations(path);
    ASSERT_FALSE(result);
    // The error joins version, description and the driver's text.
    EXPECT_EQ(result.error(),
              "migration 11 (index_generations) failed: table index_generations already exists");
    auto db = open_or_die(path);
    // The ledger stops at 10, so the failed migration left no row behind.
    EXPECT_EQ(scalar(*db, fmt::format("SELECT max(version) FROM {}", kLedgerTable)), 10);
    // Migration 11 would also create this table. Its absence shows the migration's work was undone
    // as a whole.
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'active_index_generations'"), 0);
    // The pre-existing table keeps its single column and is not touched by the failed run.
    EXPECT_EQ(columns_of(*db, "index_generations"), std::vector<std::string>{"x"});
}

TEST(Migrations, UnopenableFileFails) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("orvik.db"));  // a folder where the file belongs
    auto result = run_migrations(dir.file("orvik.db"));
    ASSERT_FALSE(result);
    // Only the driver's phrase is checked, because the message carries more text around it.
    EXPECT_NE(result.error().find("unable to open database file"), std::string::npos) << result.error();
}

}  // namespace
}  // namespace orvik::db
