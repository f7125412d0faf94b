#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvik::test {

// Runs the built `orvik` as a child process with its own XDG folders and
// talks to its JSON-lines channel.
class OrvikProcess {
public:
    // `root` gets home/, data/, config/, state/ and runtime/ (0700) folders.
    OrvikProcess(const std::filesystem::path& root, std::vector<std::string> args,
                 std::map<std::string, std::string> extra_env = {});
    ~OrvikProcess();
    OrvikProcess(const OrvikProcess&) = delete;
    OrvikProcess& operator=(const OrvikProcess&) = delete;

    static std::map<std::string, std::string> xdg_env(const std::filesystem::path& root);

    void send(const nlohmann::json& request);
    // Sends {"id","cmd","args"} and waits for the reply with that id; other
    // lines read meanwhile are kept for `next_event`.
    nlohmann::json request(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                           std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The next event line with this name (already read or still to come).
    std::optional<nlohmann::json> wait_event(const std::string& name,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The reply to a request sent with `send` under this id (already read or still to come).
    std::optional<nlohmann::json> wait_reply(const nlohmann::json& id,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Any line from stdout, or none on time-out / end of output.
    std::optional<nlohmann::json> read_line(std::chrono::milliseconds timeout);

    void close_stdin();
    // Waits for the exit code (-1 on time-out, 128+N when killed by signal N).
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::string stderr_text();
    pid_t pid() const { return pid_; }

    // Runs the binary to completion with the same folders; returns its exit code.
    static int run_to_end(const std::filesystem::path& root, std::vector<std::string> args,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20),
                          std::string* stdout_text = nullptr, std::string* stderr_text = nullptr);

private:
    // The first line (already read or still to come) that `wanted` accepts.
    std::optional<nlohmann::json> wait_line(const std::function<bool(const nlohmann::json&)>& wanted,
                                            std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    int next_id_ = 1;
    std::string buffer_;
    std::string stderr_buffer_;
    std::vector<nlohmann::json> unread_;
    std::optional<int> exit_code_;
};

}  // namespace orvik::test
