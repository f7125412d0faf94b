#pragma once

// A small RAII layer over the SQLite C API. Values always travel as bound
// parameters; statement text is fixed by the caller's code.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orvik::db {

class Connection;

struct Blob {
    std::span<const std::byte> bytes;
};

// One prepared statement, borrowed from its connection's statement cache and
// handed back (reset, bindings cleared) when it goes out of scope. It must not
// outlive its connection.
class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as in SQLite.
    Status bind(int index, std::nullptr_t);
    Status bind(int index, std::nullopt_t) { return bind(index, nullptr); }
    Status bind(int index, std::int64_t value);
    Status bind(int index, double value);
    Status bind(int index, std::string_view value);
    Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Status bind(int index, Blob value);
    Status bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, std::int64_t>) Status
        bind(int index, T value) {
        return bind(index, static_cast<std::int64_t>(value));
    }
    template <class T>
    Status bind(int index, const std::optional<T>& value) {
        if (!value) return bind(index, nullptr);
        return bind(index, *value);
    }

    // Binds every argument in order, starting at parameter 1.
    template <class... Args>
    Status bind_all(const Args&... args) {
        int index = 0;
        Status status;
        ((status ? (void)(status = bind(++index, args)) : (void)0), ...);
        return status;
    }

    // True when a row is ready, false when the statement is done.
    Result<bool> step();
    // Runs the statement to its end; returns the rows it changed.
    Result<std::int64_t> run();
    void reset();

    int column_count() const;
    bool column_is_null(int column) const;
    std::int64_t column_int64(int column) const;
    double column_double(int column) const;
    std::string column_text(int column) const;
    std::vector<std::byte> column_blob(int column) const;
    std::optional<std::int64_t> column_optional_int64(int column) const;
    std::optional<std::string> column_optional_text(int column) const;
    std::string column_name(int column) const;

    std::string_view sql() const { return sql_; }

private:
    friend class Connection;
    Statement(Connection* owner, sqlite3_stmt* stmt, std::string sql);
    void release();

    Connection* owner_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::string sql_;
};

// Begun on construction by Connection::begin; rolls back when it leaves scope
// without commit(), so an early return or error never leaves half a change.
class Transaction {
public:
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    Status commit();
    Status rollback();

private:
    friend class Connection;
    explicit Transaction(Connection* owner) : owner_(owner) {}
    Connection* owner_;
};

struct ConnectionOptions {
    std::chrono::milliseconds busy_timeout{5000};
    std::size_t statement_cache = 100;
    // WAL lets the page's writes and the native readers run side by side.
    bool wal = true;
};

class Connection {
public:
    // Opens read-write, creating the file when missing, with foreign keys on
    // and the busy time-out set.
    static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path,
                                                    const ConnectionOptions& options = {});
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    Result<Statement> prepare(std::string_view sql);

    // Prepares, binds the arguments in order and runs to the end; returns the
    // rows changed.
    template <class... Args>
    Result<std::int64_t> execute(std::string_view sql, const Args&... args) {
        auto statement = ORVIK_TRY(prepare(sql));
        ORVIK_TRY(statement.bind_all(args...));
        return statement.run();
    }

    // Prepares and binds; the caller steps through the rows.
    template <class... Args>
    Result<Statement> query(std::string_view sql, const Args&... args) {
        auto statement = ORVIK_TRY(prepare(sql));
        ORVIK_TRY(statement.bind_all(args...));
        return statement;
    }

    // Runs fixed statement text (one or more statements) with no parameters;
    // for schema scripts only, never for text holding outside values.
    Status execute_script(const char* sql);

    Result<Transaction> begin();            // BEGIN (deferred)
    Result<Transaction> begin_immediate();  // takes the write lock at once

    bool in_transaction() const;
    std::int64_t last_insert_rowid() const;
    std::string error_text() const;
    sqlite3* handle() const { return db_; }
    std::size_t cached_statements() const { return cache_.size(); }

    std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

private:
    friend class Statement;
    Connection(sqlite3* db, std::size_t cache_capacity);
    void give_back(std::string sql, sqlite3_stmt* stmt);

    sqlite3* db_;
    std::size_t cache_capacity_;
    // Idle prepared statements, most recently used first.
    std::list<std::pair<std::string, sqlite3_stmt*>> cache_;
    std::unordered_map<std::string_view, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator> index_;
    std::chrono::steady_clock::time_point opened_at_;
};

}  // namespace orvik::db
