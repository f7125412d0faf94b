/*
 * Lets the test executable start itself again to run one registered routine instead of its tests.
 * Routines are stored by name in a table built on first use. run_child_mode spawns /proc/self/exe
 * with the child flag and a mode name, captures stdout and stderr in memory files and waits at
 * most 60 seconds. run_requested_child_mode, called first in main, spots that flag and runs the
 * named routine.
 */
#include "support/child_mode.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvik::test {
namespace {

constexpr const char* kChildFlag = "--orvik-child-mode";

// The table is built on first call, so registrations made by static initializers in other files
// work whatever order those files initialize in.
std::map<std::string, ChildMain>& modes() {
    static std::map<std::string, ChildMain> table;
    return table;
}

std::string read_all(int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

bool register_child_mode(const char* name, ChildMain main) {
    // A repeated name replaces the earlier routine. Returning true lets the macro initialize a
    // static bool with this call.
    modes()[name] = main;
    return true;
}

ChildResult run_child_mode(const std::string& name,
                           const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        // Drops each inherited entry named by a key; matching on key plus "=" keeps FOO from
        // dropping FOOBAR. With env {{"HOME", "/tmp"}}, the inherited HOME entry goes and
        // "HOME=/tmp" is appended below.
        for (const auto& [key, value] : env) replaced = replaced || text.starts_with(key + "=");
        if (!replaced) environment.push_back(text);
    }
    for (const auto& [key, value] : env) environment.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string exe = "/proc/self/exe";
    std::string flag = kChildFlag;
    std::string mode = name;
    char* argv[] = {exe.data(), flag.data(), mode.data(), nullptr};

    // These are close-on-exec, but the dup2 copies at 0, 1 and 2 in the child are not, so the
    // child keeps only those. Stdin is /dev/null so the child cannot read the test's input.
    const int out = memfd_create("child-out", MFD_CLOEXEC);
    const int err = memfd_create("child-err", MFD_CLOEXEC);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || in < 0) throw std::runtime_error("run_child_mode: cannot open output files");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in);
    if (spawned != 0) throw std::runtime_error(std::string("run_child_mode: ") + std::strerror(spawned));

    ChildResult result;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        // Polls every 2 ms so the 60-second limit can be enforced. On timeout the child is killed
        // and reaped, which leaves exited false and signal set to SIGKILL.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    result.out = read_all(out);
    result.err = read_all(err);
    ::close(out);
    ::close(err);
    return result;
}

std::optional<int> run_requested_child_mode(int argc, char** argv) {
    if (argc < 3 || std::strcmp(argv[1], kChildFlag) != 0) return std::nullopt;
    const auto found = modes().find(argv[2]);
    if (found == modes().end()) {
        std::fprintf(stderr, "no child mode named %s\n", argv[2]);
        return 127;
    }
    return found->second();
}

}  // namespace orvik::test
