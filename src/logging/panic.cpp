/*
 * Reports crashes along two paths. Caught exceptions and std::terminate go through report_panic,
 * which may allocate: it captures a libbacktrace stack, appends the block to orvik-panic.log, logs
 * a "panic: " event, echoes a notice to the standard error stream and flushes the writer queue.
 * Fatal signals go through on_fatal_signal, which uses only static buffers and raw system calls,
 * lets a single thread report, drains the writer, writes the event straight into the day's file
 * and exits with 101. install_panic_hooks must run first, because it caches the log folder as
 * plain text and warms up both unwinders.
 */
#include "logging/panic.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/version.hpp"
#include "logging/line_format.hpp"
#include "logging/log.hpp"
#include "logging/time_text.hpp"
#include "logging/writer.hpp"

namespace orvik::logging {
namespace {

constexpr std::string_view kUnknownLocation = "<unknown location>";
constexpr std::string_view kNonStringPayload = "<non-string panic payload>";
constexpr const char* kPanicFileName = "orvik-panic.log";

// Plain storage so the signal handler can read it.
thread_local constinit char t_thread_name[64] = {};

pid_t current_tid() noexcept { return static_cast<pid_t>(syscall(SYS_gettid)); }

// A name set through set_thread_name wins. Otherwise the thread whose kernel id equals the process
// id is the main thread.
const char* thread_name_text() noexcept {
    if (t_thread_name[0] != '\0') return t_thread_name;
    return current_tid() == getpid() ? "main" : "<unnamed>";
}

// Retries writes interrupted by a signal and continues after partial writes. Any other error gives
// up silently, since there is nowhere left to report it.
void write_all(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// ---- reports from ordinary code (exceptions, std::terminate) ----

backtrace_state* g_backtrace_state = nullptr;
std::once_flag g_backtrace_once;

// The state is created once per process with threading enabled, and its error callback ignores
// failures. A null state makes capture_backtrace fall back to its placeholder frame.
backtrace_state* backtrace_state_once() {
    std::call_once(g_backtrace_once, [] {
        g_backtrace_state = backtrace_create_state(
            nullptr, 1, [](void*, const char*, int) {}, nullptr);
    });
    return g_backtrace_state;
}

std::string demangle(const char* name) {
    int status = 0;
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // Falls back to the raw symbol when it is not a mangled C++ name. free accepts the null
    // pointer returned on failure.
    std::string text = status == 0 && plain != nullptr ? plain : name;
    std::free(plain);
    return text;
}

struct FrameList {
    std::string text;
    int index = 0;
};

int add_frame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
    auto& frames = *static_cast<FrameList*>(data);
    // A pc of all ones carries no frame and is skipped. Without debug information the name comes
    // from dladdr: the symbol if known, else the object file plus the offset from its load base,
    // else the bare address.
    if (pc == static_cast<std::uintptr_t>(-1)) return 0;
    try {
        std::string name;
        if (function != nullptr) {
            name = demangle(function);
        } else {
            Dl_info info{};
            if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr)
                name = demangle(info.dli_sname);
            else if (info.dli_fname != nullptr)
                name = fmt::format("{}+{:#x}", info.dli_fname,
                                   pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
            else
                name = fmt::format("{:#x}", pc);
        }
        // The index is right-aligned in four columns, and a second indented line gives file and
        // line when they are known. Returning 1 on an exception stops the walk.
        frames.text += fmt::format("{:>4}: {}\n", frames.index++, name);
        if (file != nullptr) frames.text += fmt::format("             at {}:{}\n", file, line);
        return 0;
    } catch (...) {
        return 1;
    }
}

// Opens the file in append mode for each report, so blocks from several reports stack up in order.
// The file is created readable and writable only by its owner.
void append_panic_block(const std::string& block) noexcept {
    try {
        const auto dir = core::log_dir();
        std::error_code ignored;
        std::filesystem::create_directories(dir, ignored);
        const int fd =
            ::open((dir / kPanicFileName).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return;
        write_all(fd, block.data(), block.size());
        ::close(fd);
    } catch (...) {
    }
}

void report_panic(std::string_view message, std::string_view location, int skip) noexcept {
    try {
        PanicReport report;
        report.time = format_panic_time(core::now());
        report.thread = thread_name_text();
        report.location = location;
        report.message = message;
        // The skip + 1 also hides report_panic itself. From report_caught_panic,
        // capture_backtrace(2) asks libbacktrace to skip 3 frames (capture_backtrace, report_panic
        // and report_caught_panic), so the first frame shown is the catching function.
        report.backtrace = capture_backtrace(skip + 1);
        append_panic_block(format_panic_block(report));
        write_event(Level::Error, "orvik::panic", "panic: " + report.message,
                    {{"thread", report.thread}, {"location", report.location}});
        // What the default hook would have said, on the standard error stream.
        fmt::print(stderr, "thread '{}' panicked at {}:\n{}\n", report.thread, report.location,
                   report.message);
        std::fflush(stderr);
    } catch (...) {
    }
    // Placed outside the try so queued lines, including the panic event, reach disk even when
    // building the report threw.
    flush();
}

// A location without a file name reads "<unknown location>"; any other location is written as
// file:line:column.
std::string location_text(const std::source_location& where) {
    if (where.file_name() == nullptr || *where.file_name() == '\0') return std::string(kUnknownLocation);
    return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

thread_local constinit bool t_in_terminate = false;

// A second terminate on the same thread, such as one raised while reporting, exits at once. _exit
// skips atexit handlers, so report_panic has already flushed by this point.
[[noreturn]] void on_terminate() noexcept {
    if (t_in_terminate) _exit(101);
    t_in_terminate = true;
    try {
        std::string message = "terminate called without an active exception";
        if (auto error = std::current_exception()) message = panic_message(error);
        report_panic(message, kUnknownLocation, 1);
    } catch (...) {
    }
    _exit(101);
}

// ---- fatal signals: async-signal-safe calls only from here on ----

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS};

// Sized in advance because the handler may neither allocate nor lock. The alternate stack gives
// the handler room when the faulting thread's own stack is exhausted.
char g_log_dir[PATH_MAX] = {};
// Kernel id of the thread reporting a fatal signal, or zero while no thread is reporting.
std::atomic<pid_t> g_fatal_owner{0};
FixedText<1 << 16> g_signal_block;
FixedText<1 << 15> g_signal_trace;
char g_symbol_text[1 << 15];
alignas(16) char g_alt_stack[1 << 16];

const char* signal_name(int signal) noexcept {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV (invalid memory reference)";
        case SIGBUS:
            return "SIGBUS (bus error)";
        case SIGFPE:
            return "SIGFPE (arithmetic error)";
        case SIGILL:
            return "SIGILL (illegal instruction)";
        case SIGABRT:
            return "SIGABRT (abort)";
        case SIGSYS:
            return "SIGSYS (bad system call)";
        default:
            return "(unknown)";
    }
}

// mkdir -p over the cached folder.
void make_log_dir() noexcept {
    // Calls mkdir on each prefix that ends before a '/', skipping the leading one. For "/a/b/c" it
    // creates "/a", then "/a/b", then "/a/b/c". Failures for folders that already exist are
    // ignored.
    char path[PATH_MAX];
    std::size_t i = 0;
    for (; g_log_dir[i] != '\0' && i + 1 < sizeof path; ++i) {
        path[i] = g_log_dir[i];
        if (g_log_dir[i] == '/' && i > 0) {
            path[i] = '\0';
            ::mkdir(path, 0755);
            path[i] = '/';
        }
    }
    path[i] = '\0';
    ::mkdir(path, 0755);
}

int open_in_log_dir(const char* name, std::size_t name_size) noexcept {
    FixedText<PATH_MAX> path;
    path.put(g_log_dir);
    path.put('/');
    path.put(name, name_size);
    // When the joined path fills the buffer there is no room for the terminator, so nothing is
    // opened and -1 is returned.
    if (path.size >= sizeof path.data) return -1;
    path.data[path.size] = '\0';
    return ::open(path.data, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// backtrace() was warmed up at install time (its first call loads the
// unwinder); backtrace_symbols_fd neither allocates nor locks, so its text is
// read back through a pipe and numbered here.
void collect_signal_trace() noexcept {
    void* frames[64];
    const int count = backtrace(frames, 64);
    g_signal_trace.size = 0;
    int fds[2];
    std::size_t size = 0;
    // Frame 0 is this function and is dropped. The read end is drained until end of file, an error
    // or a full buffer. The non-blocking pipe keeps a full pipe from stalling the handler.
    if (count > 1 && pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        backtrace_symbols_fd(frames + 1, count - 1, fds[1]);
        ::close(fds[1]);
        for (;;) {
            const ssize_t n = ::read(fds[0], g_symbol_text + size, sizeof g_symbol_text - size);
            if (n > 0) {
                size += static_cast<std::size_t>(n);
                if (size == sizeof g_symbol_text) break;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        ::close(fds[0]);
    }
    int index = 0;
    bool line_start = true;
    // When no symbol text came back, each frame is listed as a bare hexadecimal address.
    if (size == 0) {
        for (int i = 1; i < count; ++i) {
            g_signal_trace.put_aligned(static_cast<std::uint64_t>(index++), 4);
            g_signal_trace.put(": ");
            g_signal_trace.put_hex(reinterpret_cast<std::uintptr_t>(frames[i]));
            g_signal_trace.put('\n');
        }
        return;
    }
    // Each line from backtrace_symbols_fd gets its index in four columns followed by ": ". A final
    // line with no line feed is closed with one.
    for (std::size_t i = 0; i < size; ++i) {
        if (line_start) {
            g_signal_trace.put_aligned(static_cast<std::uint64_t>(index++), 4);
            g_signal_trace.put(": ");
            line_start = false;
        }
        g_signal_trace.put(g_symbol_text[i]);
        if (g_symbol_text[i] == '\n') line_start = true;
    }
    if (!line_start) g_signal_trace.put('\n');
}

void on_fatal_signal(int signal, siginfo_t*, void*) {
    const pid_t self = current_tid();
    pid_t owner = 0;
    // Only the first faulting thread reports. On failure, compare_exchange leaves the current
    // owner in owner, which tells a re-fault on the same thread apart from a fault on another
    // thread.
    if (!g_fatal_owner.compare_exchange_strong(owner, self)) {
        if (owner == self) _exit(101);  // a fault inside this handler
        for (;;) pause();               // another thread is reporting and will end the process
    }
    FixedText<128> message;
    message.put("fatal signal ");
    message.put(signal_name(signal));
    const char* thread = thread_name_text();
    timespec now{};
    // clock_gettime is async-signal-safe, so the time is read directly here.
    clock_gettime(CLOCK_REALTIME, &now);
    const CivilTime time = civil_from_unix(now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec));
    collect_signal_trace();

    // Same layout as format_panic_block, built in a static buffer. The location is always unknown
    // on this path.
    auto& block = g_signal_block;
    block.size = 0;
    block.put("\n===== ORVIK PANIC =====\ntime:      ");
    put_panic_time(block, time);
    block.put("\nversion:   ");
    block.put(kAppVersion.data(), kAppVersion.size());
    block.put("\nthread:    ");
    block.put(thread);
    block.put("\nlocation:  ");
    block.put(kUnknownLocation.data(), kUnknownLocation.size());
    block.put("\nmessage:   ");
    block.put(message.data, message.size);
    block.put("\nbacktrace:\n");
    block.put(g_signal_trace.data, g_signal_trace.size);
    block.put("=======================\n");
    // Creates the folder if it is absent before opening the panic file.
    make_log_dir();
    if (const int fd = open_in_log_dir(kPanicFileName, std::strlen(kPanicFileName)); fd >= 0) {
        write_all(fd, block.data, block.size);
        ::close(fd);
    }

    // Lines queued before the crash go first, then the panic event straight
    // into the day's file (the queue itself allocates, so it is bypassed).
    LogWriter* writer = process_writer();
    // Skipped when the fault is on the writer thread itself, which cannot drain its own queue
    // while it is stuck in this handler.
    if (writer != nullptr && writer->thread_id() != self) writer->drain_from_signal(2000);
    if (writer != nullptr) {
        FixedText<1024> line;
        put_event_time(line, time);
        line.put(" ERROR orvik::panic: panic: ");
        line.put(message.data, message.size);
        line.put(" thread=");
        line.put(thread);
        line.put(" location=");
        line.put(kUnknownLocation.data(), kUnknownLocation.size());
        line.put('\n');
        FixedText<40> name;
        // The day number comes from whole seconds. floor_div keeps times before 1970 on the
        // earlier day, so -1 second gives day -1.
        put_daily_file_name(name, floor_div(now.tv_sec, 86400));
        if (const int fd = open_in_log_dir(name.data, name.size); fd >= 0) {
            write_all(fd, line.data, line.size);
            ::close(fd);
        }
    }

    FixedText<256> notice;
    notice.put("thread '");
    notice.put(thread);
    notice.put("' panicked at ");
    notice.put(kUnknownLocation.data(), kUnknownLocation.size());
    notice.put(":\n");
    notice.put(message.data, message.size);
    notice.put('\n');
    write_all(STDERR_FILENO, notice.data, notice.size);
    // _exit skips atexit handlers and static destructors, which could lock or allocate.
    _exit(101);
}

}  // namespace

std::string panic_message(std::exception_ptr error) {
    // A null pointer yields the non-string placeholder. Otherwise the payload is rethrown and
    // matched in order: what() for std::exception, then std::string, std::string_view and C string
    // payloads.
    if (!error) return std::string(kNonStringPayload);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& text) {
        return text;
    } catch (const std::string_view& text) {
        return std::string(text);
    } catch (const char* text) {
        return text != nullptr ? text : std::string(kNonStringPayload);
    } catch (...) {
        return std::string(kNonStringPayload);
    }
}

std::string capture_backtrace(int skip) {
    FrameList frames;
    if (backtrace_state* state = backtrace_state_once())
        backtrace_full(
            state, skip + 1, add_frame, [](void*, const char*, int) {}, &frames);
    // An empty walk still yields one numbered line, so the backtrace section of a block is never
    // empty.
    if (frames.text.empty()) frames.text = "   0: <no frames available>\n";
    return frames.text;
}

void install_panic_hooks(const std::filesystem::path& log_dir) {
    const std::string dir = log_dir.string();
    // Paths longer than the buffer are cut to fit, leaving room for the terminator.
    const std::size_t size = std::min(dir.size(), sizeof g_log_dir - 1);
    std::memcpy(g_log_dir, dir.data(), size);
    g_log_dir[size] = '\0';

    void* warm_up[4];
    // The first calls load the unwinder and build the libbacktrace state, both of which allocate.
    // Making them now keeps that work out of the signal handler.
    backtrace(warm_up, 4);
    backtrace_state_once();

    std::set_terminate(on_terminate);

    // sigaltstack affects only the calling thread, so other threads run the handler on their own
    // stacks.
    stack_t stack{};
    stack.ss_sp = g_alt_stack;
    stack.ss_size = sizeof g_alt_stack;
    sigaltstack(&stack, nullptr);  // so a stack overflow on the main thread still reports
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // SA_SIGINFO selects the three-argument handler form, and the empty mask blocks no signals
    // beyond the one being handled.
    for (const int signal : kFatalSignals) sigaction(signal, &action, nullptr);
}

void set_thread_name(std::string_view name) {
    // Keeps at most 63 bytes for reports. The system name is set only off the main thread and is
    // cut to 15 bytes plus the terminator, the length pthread_setname_np accepts.
    const std::size_t size = std::min(name.size(), sizeof t_thread_name - 1);
    std::memcpy(t_thread_name, name.data(), size);
    t_thread_name[size] = '\0';
    if (current_tid() != getpid() && size > 0) {
        char system_name[16];
        const std::size_t short_size = std::min<std::size_t>(size, 15);
        std::memcpy(system_name, name.data(), short_size);
        system_name[short_size] = '\0';
        pthread_setname_np(pthread_self(), system_name);
    }
}

std::string current_thread_name() { return thread_name_text(); }

void report_caught_panic(std::exception_ptr error, std::source_location where) noexcept {
    std::string message;
    std::string location;
    try {
        message = panic_message(error);
        location = location_text(where);
    } catch (...) {
    }
    // If building the text threw, the report still goes out, with an empty message or location.
    report_panic(message, location, 1);
}

void report_caught_panic(std::string_view message, std::source_location where) noexcept {
    std::string location;
    try {
        location = location_text(where);
    } catch (...) {
    }
    report_panic(message, location, 1);
}

}  // namespace orvik::logging
