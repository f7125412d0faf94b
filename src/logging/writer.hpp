#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/result.hpp"

namespace orvik::logging {

inline constexpr std::size_t kQueueCapacity = 128'000;

// The background writer: a bounded lossy queue of whole lines and one thread
// that appends them to the daily file of each line's UTC date. Callers only
// ever touch the queue, so a slow disk never reaches them.
class LogWriter {
public:
    LogWriter(std::filesystem::path dir, std::size_t capacity = kQueueCapacity);
    // Writes what is still queued, then stops the thread.
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Opens the file of UTC day `day`, creating the folder and retrying once.
    Result<void> open(std::int64_t day);
    Result<void> start();

    // Queues one line of UTC day `day`; false when the queue is full and the
    // line was dropped. Never waits.
    bool push(std::int64_t day, std::string line) noexcept;

    // Waits until every line queued before the call is written, at most
    // `limit`; false when that did not happen in time.
    bool flush(std::chrono::milliseconds limit = std::chrono::seconds(5)) noexcept;

    // flush() for a fatal-signal handler: only async-signal-safe calls.
    void drain_from_signal(int limit_ms) noexcept;

    std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
    const std::filesystem::path& dir() const noexcept { return dir_; }
    // Kernel id of the writer thread (0 before start), so a crash on that
    // thread does not wait for itself.
    pid_t thread_id() const noexcept { return thread_id_.load(std::memory_order_relaxed); }

private:
    struct Cell {
        std::atomic<std::uint64_t> seq;
        std::int64_t day = 0;
        std::string text;
    };

    bool take(std::int64_t& day, std::string& text) noexcept;
    bool has_ready_line() const noexcept;
    void wake_writer() noexcept;
    void run() noexcept;
    void write_out(const std::string& buffer, std::int64_t day) noexcept;
    bool switch_file(std::int64_t day) noexcept;

    std::filesystem::path dir_;
    std::size_t capacity_;
    std::unique_ptr<Cell[]> cells_;

    alignas(64) std::atomic<std::uint64_t> enqueue_pos_{0};
    alignas(64) std::uint64_t dequeue_pos_ = 0;  // writer thread only
    alignas(64) std::atomic<std::uint32_t> sleeping_{0};
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint32_t> written_seq_{0};
    std::atomic<std::uint32_t> flushers_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<bool> stop_{false};
    std::atomic<pid_t> thread_id_{0};
    std::atomic<bool> started_{false};
    std::thread thread_;

    int fd_ = -1;  // writer thread only, once started
    std::int64_t fd_day_ = 0;
};

// The writer that events of this process go to (null before init_logging).
LogWriter* process_writer();
// Routes the process's events to `writer` and returns the previous one; for
// tests that need a writer of their own. Swap only while nothing logs.
LogWriter* route_process_events(LogWriter* writer);

}  // namespace orvik::logging
