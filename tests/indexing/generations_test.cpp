#include "indexing/generations.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "db/migrations.hpp"

namespace orvik::indexing {
namespace {

class TempFile {
public:
    TempFile() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvik-gen-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
    }
    ~TempFile() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::filesystem::path path() const { return dir_ / "orvik.db"; }

private:
    std::filesystem::path dir_;
};

struct StatusRow {
    std::optional<std::int64_t> last_sync_at;
    std::int64_t documents;
    std::int64_t chunks;
    std::optional<std::string> last_error;
    std::int64_t updated_at;
    std::optional<std::string> embed_model;
    std::optional<std::int64_t> embed_dim;
    std::optional<std::int64_t> payload_version;
    bool operator==(const StatusRow&) const = default;
};

std::optional<StatusRow> status_of(const db::PoolHandle& pool, const char* source) {
    auto connection = pool->acquire();
    auto row = (*connection)
                   ->query(
                       "SELECT last_sync_at, documents_count, chunks_count, last_error, updated_at, "
                       "embed_model, embed_dim, "
                       "payload_version FROM sync_status WHERE source = ?",
                       source);
    if (!row || !row->step().value_or(false)) return std::nullopt;
    return StatusRow{row->column_optional_int64(0), row->column_int64(1),
                     row->column_int64(2),          row->column_optional_text(3),
                     row->column_int64(4),          row->column_optional_text(5),
                     row->column_optional_int64(6), row->column_optional_int64(7)};
}

const char* kUrl = "http://127.0.0.1:6333";

// One active generation of 'paperless' on kUrl: checkpoint 500, 10 documents,
// 90 chunks, created at 400, model "m" of dimension 768, payload version 3.
db::PoolHandle seeded(const TempFile& file, const char* state = "published", const char* url = kUrl) {
    EXPECT_TRUE(db::run_migrations(file.path()));
    auto pool = *db::open_pool(file.path());
    EXPECT_TRUE(pool->execute(
        "INSERT INTO index_generations (collection, source, qdrant_url, state, embed_model, embed_dim, "
        "payload_version, documents_count, chunks_count, checkpoint, created_at) "
        "VALUES ('orvik_paperless_g_1', 'paperless', ?, ?, 'm', 768, 3, 10, 90, 500, 400)",
        url, state));
    EXPECT_TRUE(
        pool->execute("INSERT INTO active_index_generations (source, qdrant_url, collection) "
                      "VALUES ('paperless', ?, 'orvik_paperless_g_1')",
                      url));
    return pool;
}

const StatusRow kFromGeneration{500, 10, 90, std::nullopt, 400, "m", 768, 3};

TEST(GenerationBackfill, InsertsMissingStatusFromActiveGenerations) {
    struct Case {
        const char* name;
        const char* state;
        const char* configured_url;
        bool inserted;
    };
    const Case cases[] = {
        {"published", "published", kUrl, true},
        {"legacy", "legacy", kUrl, true},
        {"trailing slashes removed", "published", "http://127.0.0.1:6333///", true},
        {"building is not active data", "building", kUrl, false},
        {"validated is not active data", "validated", kUrl, false},
        {"retired is not active data", "retired", kUrl, false},
        {"another server", "published", "http://127.0.0.1:7000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file;
        auto pool = seeded(file, c.state);
        auto changed = backfill_sync_status_from_generations(pool, c.configured_url);
        ASSERT_TRUE(changed) << changed.error();
        EXPECT_EQ(*changed, c.inserted ? 1 : 0);
        auto row = status_of(pool, "paperless");
        EXPECT_EQ(row.has_value(), c.inserted);
        if (row) {
            EXPECT_EQ(*row, kFromGeneration);
        }
    }
}

TEST(GenerationBackfill, UpdatesOnlyRowsThatDisagree) {
    struct Case {
        const char* name;
        StatusRow before;
        bool updated;
    };
    const Case cases[] = {
        {"agreeing row left alone, even with other counts and an error",
         {500, 1, 2, "old error", 77, "m", 768, 3},
         false},
        {"no last sync time", {std::nullopt, 10, 90, std::nullopt, 77, "m", 768, 3}, true},
        {"other checkpoint", {499, 10, 90, "old error", 77, "m", 768, 3}, true},
        {"other payload version", {500, 10, 90, std::nullopt, 77, "m", 768, 2}, true},
        {"payload version unknown", {500, 10, 90, std::nullopt, 77, "m", 768, std::nullopt}, true},
        {"other model", {500, 10, 90, std::nullopt, 77, "n", 768, 3}, true},
        {"model unknown", {500, 10, 90, std::nullopt, 77, std::nullopt, 768, 3}, true},
        {"other dimension", {500, 10, 90, std::nullopt, 77, "m", 384, 3}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file;
        auto pool = seeded(file);
        const auto& b = c.before;
        ASSERT_TRUE(pool->execute(
            "INSERT INTO sync_status (source, last_sync_at, documents_count, chunks_count, last_error, "
            "updated_at, "
            "embed_model, embed_dim, payload_version) VALUES ('paperless', ?, ?, ?, ?, ?, ?, ?, ?)",
            b.last_sync_at, b.documents, b.chunks, b.last_error, b.updated_at, b.embed_model, b.embed_dim,
            b.payload_version));
        auto changed = backfill_sync_status_from_generations(pool, kUrl);
        ASSERT_TRUE(changed) << changed.error();
        EXPECT_EQ(*changed, c.updated ? 1 : 0);
        auto expected = b;
        if (c.updated) {
            expected = kFromGeneration;
            expected.updated_at = b.updated_at;  // the update keeps its own time
        }
        EXPECT_EQ(status_of(pool, "paperless"), expected);
    }
}

TEST(GenerationBackfill, MatchesNullIdentityAsEqual) {
    TempFile file;
    auto pool = seeded(file);
    ASSERT_TRUE(pool->execute("UPDATE index_generations SET embed_model = NULL, embed_dim = NULL"));
    ASSERT_TRUE(
        pool->execute("INSERT INTO sync_status (source, last_sync_at, updated_at, payload_version) "
                      "VALUES ('paperless', 500, 1, 3)"));
    EXPECT_EQ(backfill_sync_status_from_generations(pool, kUrl), 0);
}

TEST(GenerationBackfill, DatabaseErrorIsReturned) {
    TempFile file;
    auto pool = seeded(file);
    ASSERT_TRUE(pool->execute("DROP TABLE active_index_generations"));
    auto changed = backfill_sync_status_from_generations(pool, kUrl);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "no such table: active_index_generations");
}

}  // namespace
}  // namespace orvik::indexing
