#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace orvik::db {

struct PoolOptions {
    std::size_t max_connections = 10;
    // Also the limit for opening the pool.
    std::chrono::milliseconds acquire_timeout{30000};
    std::chrono::seconds idle_timeout{600};
    std::chrono::seconds max_lifetime{1800};
    // Acquisitions slower than this are logged at warn level.
    std::chrono::milliseconds slow_acquire{2000};
    ConnectionOptions connection;
};

class Pool;

// A connection on loan from the pool; goes back when it leaves scope (an open
// transaction is rolled back first).
class PooledConnection {
public:
    PooledConnection(PooledConnection&&) noexcept = default;
    PooledConnection& operator=(PooledConnection&&) = delete;
    PooledConnection(const PooledConnection&) = delete;
    ~PooledConnection();

    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

private:
    friend class Pool;
    PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection)
        : pool_(std::move(pool)), connection_(std::move(connection)) {}

    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> connection_;
};

// At most max_connections connections to one file. Waiting acquirers are
// served first come, first served; idle connections are checked with a ping
// before they are handed out and closed once idle or old past their limits.
class Pool : public std::enable_shared_from_this<Pool> {
public:
    struct Stats {
        std::size_t open = 0;
        std::size_t idle = 0;
        std::size_t waiting = 0;
    };

    ~Pool();

    Result<PooledConnection> acquire();

    // One statement on a pooled connection, as its own implicit transaction.
    template <class... Args>
    Result<std::int64_t> execute(std::string_view sql, const Args&... args) {
        auto connection = ORVIK_TRY(acquire());
        return connection->execute(sql, args...);
    }

    Stats stats() const;
    const std::filesystem::path& path() const { return path_; }
    const PoolOptions& options() const { return options_; }

private:
    struct State;
    friend class PooledConnection;
    friend Result<std::shared_ptr<Pool>> open_pool(const std::filesystem::path&, const PoolOptions&);
    Pool(std::filesystem::path path, PoolOptions options);
    void release(std::unique_ptr<Connection> connection);

    std::filesystem::path path_;
    PoolOptions options_;
    std::unique_ptr<State> state_;
};

// Shared by every holder; the connections close when the last one is gone.
using PoolHandle = std::shared_ptr<Pool>;

// Creates the pool and makes one test connection (which creates the file when
// missing) within the acquire time-out, then keeps it idle.
Result<PoolHandle> open_pool(const std::filesystem::path& path, const PoolOptions& options = {});

}  // namespace orvik::db
