/*
 * Buffers log lines from many threads in a fixed ring of cells and appends them, from one writer
 * thread, to one file per day. push() claims a slot by compare-exchange on enqueue_pos_ and
 * publishes it through the cell's seq. run() takes slots in order, joins consecutive lines of the
 * same day into a buffer and hands it to write_out(), which switches files when the day changes.
 * After each batch the writer sets written_ and bumps written_seq_, the futex word that flush()
 * and drain_from_signal() sleep on. open() must run before start(), because fd_ belongs to the
 * writer thread once it runs.
 */
#include "logging/writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "logging/line_format.hpp"
#include "logging/log.hpp"

namespace orvik::logging {
namespace {

// Raw futex calls: unlike condition variables they are safe to use from a
// signal handler, which the crash path needs.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, long timeout_ns) noexcept {
    // The timeout is relative: 1'500'000'000 ns splits into 1 s and 500'000'000 ns. The kernel
    // returns at once when the word no longer holds expected, so a wake that lands before the wait
    // is not lost.
    timespec timeout{timeout_ns / 1'000'000'000, timeout_ns % 1'000'000'000};
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &timeout,
            nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word, int count) noexcept {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr,
            0);
}

long monotonic_ns() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000L + now.tv_nsec;
}

int open_append(const std::filesystem::path& path) noexcept {
    // O_APPEND puts every write at the end of the file, and O_CLOEXEC keeps the descriptor out of
    // any program this process executes.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// At most this many lines are taken before written_ is published, so flushers see progress during
// a long backlog.
constexpr std::size_t kBatchLines = 4096;
constexpr std::size_t kBufferBytes = 1 << 20;
// Even without a wake call, the idle writer looks at the queue and stop_ at least this often.
constexpr long kIdleWaitNs = 500'000'000;

}  // namespace

LogWriter::LogWriter(std::filesystem::path dir, std::size_t capacity)
    : dir_(std::move(dir)), capacity_(capacity == 0 ? 1 : capacity), cells_(new Cell[capacity_]) {
    // Cell i starts with seq i, which marks it free for position i; after each lap it holds
    // position + capacity.
    for (std::size_t i = 0; i < capacity_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
}

LogWriter::~LogWriter() {
    if (thread_.joinable()) {
        // run() checks stop_ only after a pass that took nothing, so everything queued before this
        // point is written before the thread exits.
        stop_.store(true);
        wake_writer();
        thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
}

Result<void> LogWriter::open(std::int64_t day) {
    auto path = dir_ / daily_file_name(day);
    std::error_code ignored;
    // The error is ignored here; a failed open below reports the problem.
    std::filesystem::create_directories(dir_, ignored);
    int fd = open_append(path);
    if (fd < 0) {
        std::filesystem::create_directories(dir_, ignored);
        fd = open_append(path);
    }
    if (fd < 0)
        return fail(fmt::format("could not open log file {}: {}", path.string(), std::strerror(errno)));
    // The old descriptor is replaced only after the new file has opened, so a failure keeps the
    // current file.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    fd_day_ = day;
    return {};
}

Result<void> LogWriter::start() {
    if (thread_.joinable()) return {};
    try {
        thread_ = std::thread([this] { run(); });
        // started_ lets drain_from_signal() see a running writer without touching thread_.
        started_.store(true);
    } catch (const std::system_error& error) {
        return fail(fmt::format("could not start the log writer thread: {}", error.what()));
    }
    return {};
}

bool LogWriter::push(std::int64_t day, std::string line) noexcept {
    std::uint64_t pos = enqueue_pos_.load(std::memory_order_relaxed);
    Cell* cell = nullptr;
    for (;;) {
        cell = &cells_[pos % capacity_];
        const std::uint64_t seq = cell->seq.load(std::memory_order_acquire);
        // The signed difference says what the cell holds. At 0 the cell is free for this position.
        // Below 0 it still holds a line from one lap back, so the queue is full: with capacity 4
        // and pos 5, the unread cell has seq 2 and diff -3. Above 0 another producer has already
        // claimed pos.
        const auto diff = static_cast<std::int64_t>(seq - pos);
        if (diff == 0) {
            // When compare_exchange_weak fails it reloads pos with the current value, so the loop
            // retries at the new position.
            if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
        } else if (diff < 0) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        } else {
            pos = enqueue_pos_.load(std::memory_order_relaxed);
        }
    }
    cell->day = day;
    cell->text = std::move(line);
    // The release store publishes day and text; seq pos + 1 marks the cell ready for take().
    cell->seq.store(pos + 1, std::memory_order_release);
    // Pairs with the fence in run(): either the writer sees this line before
    // it sleeps, or this thread sees it asleep and wakes it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_relaxed) != 0) wake_writer();
    return true;
}

void LogWriter::wake_writer() noexcept {
    // exchange lets only one caller issue the wake. Clearing the word first makes a futex_wait in
    // run() that has not yet blocked return at once.
    if (sleeping_.exchange(0) != 0) futex_wake(sleeping_, 1);
}

bool LogWriter::has_ready_line() const noexcept {
    const Cell& cell = cells_[dequeue_pos_ % capacity_];
    return cell.seq.load(std::memory_order_acquire) == dequeue_pos_ + 1;
}

bool LogWriter::take(std::int64_t& day, std::string& text) noexcept {
    Cell& cell = cells_[dequeue_pos_ % capacity_];
    if (cell.seq.load(std::memory_order_acquire) != dequeue_pos_ + 1) return false;
    day = cell.day;
    text = std::move(cell.text);
    cell.text = std::string();
    // This frees the cell for the producer one lap later, whose position is dequeue_pos_ +
    // capacity_.
    cell.seq.store(dequeue_pos_ + capacity_, std::memory_order_release);
    ++dequeue_pos_;
    return true;
}

bool LogWriter::flush(std::chrono::milliseconds limit) noexcept {
    // This snapshots the positions claimed so far. Since written_ counts lines already written,
    // reaching target means every earlier push is on disk.
    const std::uint64_t target = enqueue_pos_.load(std::memory_order_acquire);
    if (written_.load(std::memory_order_acquire) >= target) return true;
    if (!thread_.joinable()) return false;
    if (static_cast<pid_t>(syscall(SYS_gettid)) == thread_id())
        return false;  // the writer cannot wait for itself
    // A limit of 5000 ms puts the deadline 5'000'000'000 ns ahead.
    const long deadline = monotonic_ns() + static_cast<long>(limit.count()) * 1'000'000L;
    // While flushers_ is non-zero, the writer wakes the waiters on written_seq_ after each batch.
    flushers_.fetch_add(1);
    wake_writer();
    bool done = true;
    for (;;) {
        // seen is read before written_ is checked. If the writer publishes in between,
        // written_seq_ no longer equals seen and futex_wait returns at once.
        const std::uint32_t seen = written_seq_.load();
        if (written_.load() >= target) break;
        const long remaining = deadline - monotonic_ns();
        if (remaining <= 0) {
            done = false;
            break;
        }
        futex_wait(written_seq_, seen, remaining);
    }
    flushers_.fetch_sub(1);
    return done;
}

void LogWriter::drain_from_signal(int limit_ms) noexcept {
    // This checks started_ rather than thread_, and it does not report whether the target was
    // reached.
    if (!started_.load()) return;
    const std::uint64_t target = enqueue_pos_.load(std::memory_order_acquire);
    const long deadline = monotonic_ns() + limit_ms * 1'000'000L;
    flushers_.fetch_add(1);
    wake_writer();
    for (;;) {
        const std::uint32_t seen = written_seq_.load();
        if (written_.load() >= target) break;
        const long remaining = deadline - monotonic_ns();
        if (remaining <= 0) break;
        futex_wait(written_seq_, seen, remaining);
    }
    flushers_.fetch_sub(1);
}

bool LogWriter::switch_file(std::int64_t day) noexcept {
    try {
        const int fd = open_append(dir_ / daily_file_name(day));
        if (fd < 0) return false;
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
        fd_day_ = day;
        return true;
    } catch (...) {
        return false;
    }
}

void LogWriter::write_out(const std::string& buffer, std::int64_t day) noexcept {
    // When the new day's file cannot be made, lines stay in the old one.
    if ((fd_ < 0 || day != fd_day_) && !switch_file(day) && fd_ < 0) return;
    const char* data = buffer.data();
    std::size_t left = buffer.size();
    while (left > 0) {
        // A partial write advances data and loops, and EINTR retries; any other error drops the
        // rest of the buffer.
        const ssize_t n = ::write(fd_, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

void LogWriter::run() noexcept {
    // The id is stored first so that a flush() made on this thread returns instead of waiting for
    // itself.
    thread_id_.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_relaxed);
    set_thread_name("orvik-log");
    std::string buffer;
    std::string text;
    std::int64_t buffer_day = 0;
    try {
        // A failed reserve only means the buffer grows on demand.
        buffer.reserve(kBufferBytes);
    } catch (...) {
    }
    for (;;) {
        std::size_t count = 0;
        std::int64_t day = 0;
        while (count < kBatchLines && take(day, text)) {
            // The buffer is written out before a line of another day joins it, or before it would
            // pass kBufferBytes: 1'048'000 bytes plus a 700-byte line exceeds 1'048'576.
            if (!buffer.empty() && (day != buffer_day || buffer.size() + text.size() > kBufferBytes)) {
                write_out(buffer, buffer_day);
                buffer.clear();
            }
            buffer_day = day;
            try {
                buffer += text;
            } catch (...) {
                // Out of memory for the batch: write the line on its own.
                write_out(text, day);
            }
            ++count;
        }
        if (!buffer.empty()) {
            write_out(buffer, buffer_day);
            buffer.clear();
        }
        if (count > 0) {
            // dequeue_pos_ is the total number of lines taken so far, which is directly comparable
            // with the enqueue_pos_ snapshot taken in flush().
            written_.store(dequeue_pos_);
            written_seq_.fetch_add(1);
            // Every waiting flusher is woken, because each one checks its own target.
            if (flushers_.load() != 0) futex_wake(written_seq_, INT_MAX);
            continue;
        }
        if (stop_.load()) break;
        // Announcing sleep and then checking the queue again after the fence pairs with the fence
        // in push(): a line pushed meanwhile is either seen here or causes a wake.
        sleeping_.store(1);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (has_ready_line() || stop_.load()) {
            sleeping_.store(0);
            continue;
        }
        // This returns on a wake, on the idle timeout, or at once if wake_writer() has already
        // cleared sleeping_.
        futex_wait(sleeping_, 1, kIdleWaitNs);
        sleeping_.store(0);
    }
}

}  // namespace orvik::logging
