/*
 * Thin wrappers over the SQLite C API that return errors as values carrying SQLite's message text.
 * Connection owns a database handle and a least-recently-returned cache of prepared statements
 * keyed by SQL text; Statement holds one prepared statement on loan from that cache; Transaction
 * rolls back on scope exit unless committed. prepare takes a cached statement out of the cache, so
 * two live Statements never share a handle, or compiles a new one; when a Statement goes away it
 * is reset, cleared and given back. Statements and transactions keep raw pointers to their
 * Connection and must not outlive it.
 */
#include "db/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/clock.hpp"

namespace orvik::db {

namespace {

// Reads the message of the latest failure on this handle, so it must run before any other call on
// that handle.
std::unexpected<std::string> error_of(sqlite3* db) { return fail(sqlite3_errmsg(db)); }

}  // namespace

// ---- Statement -------------------------------------------------------------

Statement::Statement(Connection* owner, sqlite3_stmt* stmt, std::string sql)
    : owner_(owner), stmt_(stmt), sql_(std::move(sql)) {}

// The source is left with null pointers, so its destructor does nothing.
Statement::Statement(Statement&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      sql_(std::move(other.sql_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement this object held goes back to its cache before being replaced.
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        sql_ = std::move(other.sql_);
    }
    return *this;
}

Statement::~Statement() { release(); }

// Resetting and clearing bindings means the next prepare of the same SQL gets a statement ready to
// bind and step. A statement without an owner is finalized instead.
void Statement::release() {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (owner_)
        owner_->give_back(std::move(sql_), stmt_);
    else
        sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    owner_ = nullptr;
}

// Parameter indexes are 1-based, as in SQLite.
Status Statement::bind(int index, std::nullptr_t) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return error_of(sqlite3_db_handle(stmt_));
    return {};
}

Status Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return error_of(sqlite3_db_handle(stmt_));
    return {};
}

Status Statement::bind(int index, double value) {
    if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return error_of(sqlite3_db_handle(stmt_));
    return {};
}

// The length is passed explicitly, so no terminating NUL is needed and embedded NULs are kept;
// SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away right after.
Status Statement::bind(int index, std::string_view value) {
    if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK)
        return error_of(sqlite3_db_handle(stmt_));
    return {};
}

// Also copied by SQLite because of SQLITE_TRANSIENT.
Status Statement::bind(int index, Blob value) {
    if (sqlite3_bind_blob64(stmt_, index, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT) !=
        SQLITE_OK)
        return error_of(sqlite3_db_handle(stmt_));
    return {};
}

// true for a row, false when done. On error the message is taken before the reset, so the
// statement is ready to run again and the text is not overwritten.
Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    auto error = error_of(sqlite3_db_handle(stmt_));
    sqlite3_reset(stmt_);
    return error;
}

// Steps to completion; the count is the connection's count for its last completed INSERT, UPDATE
// or DELETE.
Result<std::int64_t> Statement::run() {
    while (ORVIK_TRY(step())) {
    }
    std::int64_t changed = sqlite3_changes64(sqlite3_db_handle(stmt_));
    sqlite3_reset(stmt_);
    return changed;
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

// Text is fetched before its byte count so the count matches the converted text; a NULL column
// gives an empty string, and column_optional_text tells the two apart.
std::string Statement::column_text(int column) const {
    const auto* text = sqlite3_column_text(stmt_, column);
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// A zero-length blob and a NULL both come back empty.
std::vector<std::byte> Statement::column_blob(int column) const {
    const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, column));
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    if (!data) return {};
    return std::vector<std::byte>(data, data + size);
}

std::optional<std::int64_t> Statement::column_optional_int64(int column) const {
    if (column_is_null(column)) return std::nullopt;
    return column_int64(column);
}

std::optional<std::string> Statement::column_optional_text(int column) const {
    if (column_is_null(column)) return std::nullopt;
    return column_text(column);
}

// A missing name becomes an empty string.
std::string Statement::column_name(int column) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return name ? name : "";
}

// ---- Transaction -----------------------------------------------------------

Transaction::Transaction(Transaction&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}

// The destructor cannot report a failed rollback, so the result is dropped.
Transaction::~Transaction() {
    if (owner_) (void)rollback();
}

// A second commit, or one after rollback, fails with this message.
Status Transaction::commit() {
    if (!owner_) return fail("transaction already finished");
    // A failed COMMIT (busy) leaves the transaction open; the destructor then
    // rolls it back.
    ORVIK_TRY(owner_->execute_script("COMMIT"));
    owner_ = nullptr;
    return {};
}

// owner_ is cleared before ROLLBACK runs, so a failed rollback is not retried by the destructor.
Status Transaction::rollback() {
    if (!owner_) return {};
    auto* owner = std::exchange(owner_, nullptr);
    // SQLite may already have rolled back on its own (for example after a
    // full disk); ROLLBACK then has nothing to do.
    if (!owner->in_transaction()) return {};
    return owner->execute_script("ROLLBACK");
}

// ---- Connection ------------------------------------------------------------

Connection::Connection(sqlite3* db, std::size_t cache_capacity)
    : db_(db), cache_capacity_(cache_capacity), opened_at_(core::steady_now()) {}

// Cached statements are finalized before the handle is closed.
Connection::~Connection() {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
}

// NOMUTEX means the handle does no locking of its own, so one Connection must be used by one
// thread at a time. sqlite3_open_v2 may return a handle even on failure, which is why its message
// is read and it is closed.
Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path,
                                                     const ConnectionOptions& options) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        sqlite3_close_v2(raw);
        return fail(fmt::format("unable to open database file {}: {}", path.string(), text));
    }
    std::unique_ptr<Connection> connection(new Connection(raw, options.statement_cache));
    sqlite3_extended_result_codes(raw, 1);
    // A locked database is retried for this many milliseconds before SQLITE_BUSY is returned.
    sqlite3_busy_timeout(raw, static_cast<int>(options.busy_timeout.count()));
    // Foreign keys are a per-connection setting in SQLite, so every open turns them on; the
    // messages table's ON DELETE CASCADE depends on it.
    ORVIK_TRY(connection->execute_script("PRAGMA foreign_keys = ON"));
    if (options.wal) {
        // WAL is a property of the file; asking again on a WAL file is free.
        ORVIK_TRY(connection->execute_script("PRAGMA journal_mode = WAL"));
    }
    return connection;
}

// On a cache hit the entry leaves both the index and the list, and its SQL text moves into the
// Statement. Only the first statement in sql is compiled; SQL holding only whitespace or comments
// compiles to no statement and is reported as empty.
Result<Statement> Connection::prepare(std::string_view sql) {
    if (auto found = index_.find(sql); found != index_.end()) {
        auto node = found->second;
        index_.erase(found);
        Statement statement(this, node->second, std::move(node->first));
        cache_.erase(node);
        return statement;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr) != SQLITE_OK)
        return error_of(db_);
    if (!stmt) return fail("empty statement");
    return Statement(this, stmt, std::string(sql));
}

// Newest returns go to the front; over capacity, the back entry is finalized. With capacity 2,
// returning A, B, C keeps C and B and finalizes A. Capacity 0, or SQL already cached by an earlier
// return, finalizes the statement instead.
void Connection::give_back(std::string sql, sqlite3_stmt* stmt) {
    if (cache_capacity_ == 0 || index_.contains(sql)) {
        sqlite3_finalize(stmt);
        return;
    }
    cache_.emplace_front(std::move(sql), stmt);
    index_.emplace(cache_.front().first, cache_.begin());
    if (cache_.size() > cache_capacity_) {
        auto& [old_sql, old_stmt] = cache_.back();
        index_.erase(old_sql);
        sqlite3_finalize(old_stmt);
        cache_.pop_back();
    }
}

// Runs every statement of the text in order and stops at the first error; statements before it
// stay applied unless an open transaction is rolled back. sqlite3_exec's message must be freed
// with sqlite3_free.
Status Connection::execute_script(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        return fail(std::move(text));
    }
    return {};
}

// A deferred BEGIN takes no lock until the first read or write.
Result<Transaction> Connection::begin() {
    ORVIK_TRY(execute_script("BEGIN"));
    return Transaction(this);
}

// Takes the write lock at once, waiting up to the busy time-out.
Result<Transaction> Connection::begin_immediate() {
    ORVIK_TRY(execute_script("BEGIN IMMEDIATE"));
    return Transaction(this);
}

// SQLite turns autocommit off exactly while a transaction is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::string Connection::error_text() const { return sqlite3_errmsg(db_); }

}  // namespace orvik::db
