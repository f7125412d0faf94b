/*
 * Helpers for the database tests. They provide a temporary folder per test and a hand-set clock
 * installed for a scope. They also wrap opening connections, running scalar queries and scripts,
 * and building a migrated database file, reporting failures through gtest. ClockScope swaps in a
 * ManualClock through core::set_clock and puts back the previous clock when destroyed, so clock
 * scopes must end in reverse order.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "db/migrations.hpp"
#include "db/sqlite.hpp"

namespace orvik::db::testing {

// A fresh folder per test, removed afterwards.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so it needs the
        // writable buffer that pattern.data() provides.
        std::string pattern = (std::filesystem::temp_directory_path() / "orvik-db-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // Removal errors are ignored so the destructor never throws.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path file(const char* name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A clock whose wall and monotonic times tests set by hand.
class ManualClock final : public core::Clock {
public:
    std::chrono::system_clock::time_point now() const override { return wall_.load(); }
    std::chrono::steady_clock::time_point steady_now() const override { return steady_.load(); }
    // Only the wall time is set from Unix seconds; the steady time moves only through advance.
    void set_unix_seconds(std::int64_t seconds) {
        wall_ = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    }
    void advance(std::chrono::steady_clock::duration by) { steady_ = steady_.load() + by; }

private:
    // Both times start from the real clocks, so a clock nobody sets still reads as the present.
    std::atomic<std::chrono::system_clock::time_point> wall_{std::chrono::system_clock::now()};
    std::atomic<std::chrono::steady_clock::time_point> steady_{std::chrono::steady_clock::now()};
};

// Installs a ManualClock for the scope of a test.
class ClockScope {
public:
    // clock_ is declared before previous_, so it is built before set_clock receives it. The value
    // set_clock returns is kept as the clock to restore.
    ClockScope() : clock_(std::make_shared<ManualClock>()), previous_(core::set_clock(clock_)) {}
    ~ClockScope() { core::set_clock(previous_); }
    ManualClock& operator*() const { return *clock_; }
    ManualClock* operator->() const { return clock_.get(); }

private:
    std::shared_ptr<ManualClock> clock_;
    std::shared_ptr<const core::Clock> previous_;
};

inline std::unique_ptr<Connection> open_or_die(const std::filesystem::path& path,
                                               ConnectionOptions options = {}) {
    auto connection = Connection::open(path, options);
    // EXPECT rather than ASSERT is used here, because gtest's ASSERT macros can only be used in
    // functions that return void.
    EXPECT_TRUE(connection) << connection.error();
    return std::move(*connection);
}

// Runs a query expected to give one integer.
inline std::int64_t scalar(Connection& connection, const std::string& sql) {
    auto statement = connection.prepare(sql);
    EXPECT_TRUE(statement) << statement.error();
    auto row = statement->step();
    // The step must succeed and report a row before column 0 is read.
    EXPECT_TRUE(row && *row) << sql;
    return statement->column_int64(0);
}

inline void exec_or_die(Connection& connection, const char* sql) {
    auto done = connection.execute_script(sql);
    // A failed ASSERT here returns only from this helper; the calling test keeps running.
    ASSERT_TRUE(done) << done.error() << "\n" << sql;
}

// A file migrated to the current schema.
inline std::filesystem::path migrated_database(const TempDir& dir) {
    auto path = dir.file("orvik.db");
    // run_migrations creates orvik.db inside the folder and brings it to the current schema.
    auto migrated = run_migrations(path);
    EXPECT_TRUE(migrated) << migrated.error();
    return path;
}

}  // namespace orvik::db::testing
