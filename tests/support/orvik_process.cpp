/*
 * Starts the program under test as a child process with its own XDG directories and talks to it
 * through pipes. Each request is written to stdin as one JSON line; replies and events come back
 * as JSON lines on stdout, which read_line splits and parses. Lines read while waiting for
 * something else are kept in unread_ so wait_line, wait_event and wait_reply can still find them
 * later, but request reads only new lines. stderr is collected without blocking whenever wait or
 * stderr_text runs. The destructor closes stdin, waits up to five seconds for an exit, then kills
 * the child.
 */
#include "support/orvik_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvik::test {
namespace {

// Stops when read returns 0 or -1, so the fd must be nonblocking; on a blocking pipe this would
// wait until the writer closes.
void drain_nonblocking(int fd, std::string& into) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            into.append(buffer, std::size_t(n));
            continue;
        }
        return;
    }
}

// The child's environment is the parent's without the display variables, overlaid with `env`,
// where entries in `env` win. argv[0] is ORVIK_BINARY and `args` follow. All strings are built
// before fork, so the child only calls dup2, execve and _exit; it exits with 127 when execve
// fails.
pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, int in_fd,
            int out_fd, int err_fd) {
    std::vector<std::string> env_strings;
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // No display unless the test hands one over on purpose.
    merged.erase("DISPLAY");
    merged.erase("WAYLAND_DISPLAY");
    for (const auto& [k, v] : env) merged[k] = v;
    for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
    std::vector<char*> argv;
    std::string binary = ORVIK_BINARY;
    argv.push_back(binary.data());
    // argv needs non-const char pointers, so the arguments are copied into strings that live until
    // execve.
    std::vector<std::string> args_copy = args;
    for (auto& a : args_copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in_fd, 0);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        ::execve(binary.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

std::map<std::string, std::string> OrvikProcess::xdg_env(const std::filesystem::path& root) {
    for (const char* sub : {"home", "data", "config", "state", "runtime"})
        std::filesystem::create_directories(root / sub);
    ::chmod((root / "runtime").c_str(), 0700);
    return {{"HOME", (root / "home").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_STATE_HOME", (root / "state").string()},
            {"XDG_RUNTIME_DIR", (root / "runtime").string()}};
}

OrvikProcess::OrvikProcess(const std::filesystem::path& root, std::vector<std::string> args,
                           std::map<std::string, std::string> extra_env) {
    auto env = xdg_env(root);
    for (auto& [k, v] : extra_env) env[k] = v;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the pipe ends out of the child after exec; only the copies that dup2 makes
    // on 0, 1 and 2 survive.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = spawn(args, env, in_pipe[0], out_pipe[1], err_pipe[1]);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    stdin_fd_ = in_pipe[1];
    stdout_fd_ = out_pipe[0];
    stderr_fd_ = err_pipe[0];
    ::fcntl(stdout_fd_, F_SETFL, O_NONBLOCK);
    ::fcntl(stderr_fd_, F_SETFL, O_NONBLOCK);
    ::signal(SIGPIPE, SIG_IGN);
}

OrvikProcess::~OrvikProcess() {
    close_stdin();
    // A set exit_code_ means the child has already been reaped.
    if (!exit_code_ && pid_ > 0) {
        if (wait(std::chrono::seconds(5)) == -1) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

void OrvikProcess::send(const nlohmann::json& request) {
    std::string line = request.dump() + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(stdin_fd_, line.data() + done, line.size() - done);
        if (n <= 0) throw std::runtime_error("write to orvik failed");
        done += std::size_t(n);
    }
}

std::optional<nlohmann::json> OrvikProcess::read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto pos = buffer_.find('\n'); pos != std::string::npos) {
            std::string line = buffer_.substr(0, pos);
            buffer_.erase(0, pos + 1);
            // A line that is not JSON comes back as {"raw": line} rather than failing. The result
            // is none on timeout or end of stream; a poll that fails or times out retries until
            // the deadline.
            auto parsed = nlohmann::json::parse(line, nullptr, false);
            if (parsed.is_discarded()) parsed = nlohmann::json{{"raw", line}};
            return parsed;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd pfd{stdout_fd_, POLLIN, 0};
        int ready = ::poll(&pfd, 1, int(left.count()));
        if (ready <= 0) continue;
        char chunk[65536];
        ssize_t n = ::read(stdout_fd_, chunk, sizeof(chunk));
        if (n == 0) return std::nullopt;
        if (n > 0) buffer_.append(chunk, std::size_t(n));
    }
}

nlohmann::json OrvikProcess::request(const std::string& cmd, const nlohmann::json& args,
                                     std::chrono::milliseconds timeout) {
    // Ids count up from next_id_. Every other line that arrives first, events included, is pushed
    // to unread_.
    int id = next_id_++;
    send({{"id", id}, {"cmd", cmd}, {"args", args}});
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto line = read_line(left);
        if (!line) break;
        if (line->contains("id") && (*line)["id"] == id) return *line;
        unread_.push_back(*line);
    }
    // When no reply comes in time, the result is an error object carrying the stderr text gathered
    // so far.
    return nlohmann::json{{"error", "test: no reply from orvik"}, {"stderr", stderr_text()}};
}

std::optional<nlohmann::json> OrvikProcess::wait_line(
    const std::function<bool(const nlohmann::json&)>& wanted, std::chrono::milliseconds timeout) {
    for (auto it = unread_.begin(); it != unread_.end(); ++it) {
        if (wanted(*it)) {
            auto found = *it;
            unread_.erase(it);
            return found;
        }
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = read_line(left);
        if (!line) return std::nullopt;
        if (wanted(*line)) return line;
        unread_.push_back(*line);
    }
}

std::optional<nlohmann::json> OrvikProcess::wait_event(const std::string& name,
                                                       std::chrono::milliseconds timeout) {
    return wait_line([&](const nlohmann::json& line) { return line.value("event", "") == name; }, timeout);
}

std::optional<nlohmann::json> OrvikProcess::wait_reply(const nlohmann::json& id,
                                                       std::chrono::milliseconds timeout) {
    return wait_line(
        [&](const nlohmann::json& line) {
            // Events that carry an id are excluded, so only a reply can match.
            return !line.contains("event") && line.contains("id") && line["id"] == id;
        },
        timeout);
}

void OrvikProcess::close_stdin() {
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
}

int OrvikProcess::wait(std::chrono::milliseconds timeout) {
    if (exit_code_) return *exit_code_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // stderr is drained on each round so the child cannot block on a full stderr pipe while
        // being waited for.
        drain_nonblocking(stderr_fd_, stderr_buffer_);
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Death by a signal maps to 128 plus its number, so SIGKILL (9) gives 137; -1 means
            // the timeout passed.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            drain_nonblocking(stderr_fd_, stderr_buffer_);
            return *exit_code_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string OrvikProcess::stderr_text() {
    drain_nonblocking(stderr_fd_, stderr_buffer_);
    return stderr_buffer_;
}

int OrvikProcess::run_to_end(const std::filesystem::path& root, std::vector<std::string> args,
                             std::chrono::milliseconds timeout, std::string* stdout_text,
                             std::string* stderr_text) {
    // stdin is closed at once, so a child that reads requests sees end of input.
    OrvikProcess process(root, std::move(args));
    process.close_stdin();
    int code = process.wait(timeout);
    // On timeout the child is killed here and reaped by the destructor; -1 is returned.
    if (code == -1) {
        ::kill(process.pid_, SIGKILL);
    }
    if (stdout_text) {
        // stdout is read only after the wait, so this takes whatever the pipe still holds at that
        // point.
        drain_nonblocking(process.stdout_fd_, process.buffer_);
        *stdout_text = process.buffer_;
    }
    if (stderr_text) *stderr_text = process.stderr_text();
    return code;
}

}  // namespace orvik::test
