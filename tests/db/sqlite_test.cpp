/*
 * Tests the SQLite wrapper directly. It covers binding each supported C++ type and reading it
 * back, error text copied from the driver, transactions that roll back unless committed,
 * per-connection settings, open failures, and the prepared-statement cache. Each test works on its
 * own file in a temporary folder.
 */
#include "db/sqlite.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "db_fixture.hpp"

namespace orvik::db {
namespace {

using testing::exec_or_die;
using testing::open_or_die;
using testing::scalar;
using testing::TempDir;

TEST(Sqlite, BoundValuesRoundTripUnchanged) {
    TempDir dir;
    auto db = open_or_die(dir.file("t.db"));
    exec_or_die(*db, "CREATE TABLE t (v)");

    // Text that would change the statement if it were pasted into SQL.
    const std::string hostile = "x'); DROP TABLE t; --";
    // The length is given explicitly so the embedded NUL is kept; a plain char pointer would end
    // the string at it.
    const std::string with_nul("a\0b", 3);
    // Each case has a binder, the typeof() name SQLite should report, and a check run on the
    // selected row.
    struct Case {
        const char* name;
        std::function<Status(Statement&)> bind;
        const char* type;
        std::function<void(const Statement&)> check;
    };
    const Case cases[] = {
        {"int64 max", [](Statement& s) { return s.bind(1, std::numeric_limits<std::int64_t>::max()); },
         "integer",
         [](const Statement& s) { EXPECT_EQ(s.column_int64(0), std::numeric_limits<std::int64_t>::max()); }},
        {"small int", [](Statement& s) { return s.bind(1, 7); }, "integer",
         [](const Statement& s) { EXPECT_EQ(s.column_int64(0), 7); }},
        {"bool", [](Statement& s) { return s.bind(1, true); }, "integer",
         [](const Statement& s) { EXPECT_EQ(s.column_int64(0), 1); }},
        {"double", [](Statement& s) { return s.bind(1, 0.25); }, "real",
         [](const Statement& s) { EXPECT_EQ(s.column_double(0), 0.25); }},
        {"hostile text", [&](Statement& s) { return s.bind(1, hostile); }, "text",
         [&](const Statement& s) { EXPECT_EQ(s.column_text(0), hostile); }},
        {"text with NUL", [&](Statement& s) { return s.bind(1, with_nul); }, "text",
         [&](const Statement& s) { EXPECT_EQ(s.column_text(0), with_nul); }},
        {"null", [](Statement& s) { return s.bind(1, nullptr); }, "null",
         [](const Statement& s) {
             EXPECT_TRUE(s.column_is_null(0));
             EXPECT_EQ(s.column_optional_text(0), std::nullopt);
             EXPECT_EQ(s.column_optional_int64(0), std::nullopt);
         }},
        {"empty optional", [](Statement& s) { return s.bind(1, std::optional<std::int64_t>{}); }, "null",
         [](const Statement& s) { EXPECT_TRUE(s.column_is_null(0)); }},
        {"set optional", [](Statement& s) { return s.bind(1, std::optional<std::string>{"v"}); }, "text",
         [](const Statement& s) { EXPECT_EQ(s.column_optional_text(0), "v"); }},
        {"blob",
         [](Statement& s) {
             // Static storage keeps the bytes alive after the lambda returns. A zero byte and 0xff
             // together check that the data is handled as binary, not as text.
             static const std::byte bytes[] = {std::byte{0}, std::byte{0xff}, std::byte{7}};
             return s.bind(1, Blob{bytes});
         },
         "blob",
         [](const Statement& s) {
             auto blob = s.column_blob(0);
             ASSERT_EQ(blob.size(), 3u);
             EXPECT_EQ(blob[1], std::byte{0xff});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is emptied for each case, so the select sees exactly one row.
        exec_or_die(*db, "DELETE FROM t");
        auto insert = db->prepare("INSERT INTO t (v) VALUES (?)");
        ASSERT_TRUE(insert);
        ASSERT_TRUE(c.bind(*insert));
        // run reports the number of changed rows.
        ASSERT_EQ(insert->run(), 1);
        auto select = db->prepare("SELECT v, typeof(v) FROM t");
        ASSERT_TRUE(select);
        ASSERT_EQ(select->step(), true);
        EXPECT_EQ(select->column_text(1), c.type);
        c.check(*select);
        EXPECT_EQ(select->step(), false);
    }
    // The table still exists after the SQL-like text was stored, which shows it was bound as data.
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE name = 't'"), 1);
}

TEST(Sqlite, ErrorsCarryTheDriverText) {
    TempDir dir;
    auto db = open_or_die(dir.file("t.db"));
    exec_or_die(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
    struct Case {
        const char* sql;
        const char* text;
    } cases[] = {
        {"INSERT INTO t (v) VALUES (NULL)", "NOT NULL constraint failed: t.v"},
        {"SELECT * FROM missing", "no such table: missing"},
        {"INSERT INTO t (id, v) VALUES (1, 'a'), (1, 'b')", "UNIQUE constraint failed: t.id"},
    };
    for (const auto& c : cases) {
        auto result = db->execute(c.sql);
        ASSERT_FALSE(result) << c.sql;
        EXPECT_EQ(result.error(), c.text);
    }
    // A failed multi-row insert leaves nothing behind.
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM t"), 0);
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
    TempDir dir;
    auto db = open_or_die(dir.file("t.db"));
    exec_or_die(*db, "CREATE TABLE t (v INTEGER)");
    {
        auto tx = db->begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db->execute("INSERT INTO t VALUES (?)", 1));
        EXPECT_TRUE(db->in_transaction());
    }  // left without commit
    EXPECT_FALSE(db->in_transaction());
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM t"), 0);

    // ORVIK_TRY returns from the lambda on the failing insert. The uncommitted guard then goes out
    // of scope and rolls back, so the row holding 2 is gone as well.
    auto early_return = [&]() -> Status {
        auto tx = ORVIK_TRY(db->begin_immediate());
        ORVIK_TRY(db->execute("INSERT INTO t VALUES (?)", 2));
        ORVIK_TRY(db->execute("INSERT INTO nowhere VALUES (1)"));
        return tx.commit();
    };
    EXPECT_FALSE(early_return());
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM t"), 0);

    {
        auto tx = db->begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db->execute("INSERT INTO t VALUES (?)", 3));
        ASSERT_TRUE(tx->commit());
        // A second commit on the same guard fails.
        EXPECT_FALSE(tx->commit());  // only once
    }
    // Only the committed row, 3, remains.
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM t"), 1);
}

TEST(Sqlite, ConnectionSettings) {
    TempDir dir;
    auto db = open_or_die(dir.file("t.db"));
    EXPECT_EQ(scalar(*db, "PRAGMA foreign_keys"), 1);
    {
        auto mode = db->prepare("PRAGMA journal_mode");
        ASSERT_TRUE(mode);
        ASSERT_EQ(mode->step(), true);
        EXPECT_EQ(mode->column_text(0), "wal");
    }

    // A write that meets another connection's write lock waits for the busy
    // time-out and then fails.
    exec_or_die(*db, "CREATE TABLE t (v INTEGER)");
    // A second connection to the same file, with a busy time-out short enough to keep the test
    // fast.
    auto other = open_or_die(dir.file("t.db"), {.busy_timeout = std::chrono::milliseconds(20)});
    // The immediate transaction takes the write lock and must stay alive until the blocked write
    // has failed.
    auto lock = db->begin_immediate();
    ASSERT_TRUE(lock);
    auto blocked = other->execute("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "database is locked");
}

TEST(Sqlite, OpenFailsWithPathAndReason) {
    TempDir dir;
    auto result = Connection::open(dir.path() / "missing" / "t.db");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("unable to open database file"), std::string::npos) << result.error();
}

TEST(Sqlite, StatementCacheReusesAndStaysBounded) {
    TempDir dir;
    auto db = open_or_die(dir.file("t.db"), {.statement_cache = 2});
    // Three runs of the same text leave one cached statement.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->execute("SELECT 1"));
    EXPECT_EQ(db->cached_statements(), 1u);
    {
        // The same text in use twice at once gets two statements.
        auto first = db->prepare("SELECT ?");
        // This text is still held by first, so the cache hands out a separate statement. The two
        // different bound values read back below prove it.
        auto second = db->prepare("SELECT ?");
        ASSERT_TRUE(first && second);
        ASSERT_TRUE(first->bind(1, 1) && second->bind(1, 2));
        ASSERT_EQ(first->step(), true);
        ASSERT_EQ(second->step(), true);
        EXPECT_EQ(first->column_int64(0), 1);
        EXPECT_EQ(second->column_int64(0), 2);
    }
    {
        // A statement handed back keeps no bindings.
        auto reused = db->prepare("SELECT ?");
        ASSERT_TRUE(reused);
        ASSERT_EQ(reused->step(), true);
        EXPECT_TRUE(reused->column_is_null(0));
    }
    ASSERT_TRUE(db->execute("SELECT 2"));
    ASSERT_TRUE(db->execute("SELECT 3"));
    // After four distinct texts have been used, the cache holds no more than its limit of 2.
    EXPECT_EQ(db->cached_statements(), 2u);
}

}  // namespace
}  // namespace orvik::db
