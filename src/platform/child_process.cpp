/*
 * Starts programs with posix_spawnp from an argument list, with standard input, output and error
 * on /dev/null and every descriptor from 3 up closed. run_child waits for the program, start_child
 * leaves the reaping to a detached thread, and replace_process execs the running binary again.
 * wait_for turns the wait status into an exit code, 128 plus the signal number for a killed child,
 * or -1.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace orvik::platform {
namespace {

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() {
        posix_spawn_file_actions_init(&actions);
        for (int fd = 0; fd <= 2; ++fd)
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        // Sockets, the database and the log file stay with this process.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

Result<pid_t> spawn(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail(std::string("no program to start"));
    std::vector<char*> args;
    // The spawn and exec calls take non-const char pointers; the strings stay owned by argv, which
    // outlives the call.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    FileActions files;
    pid_t pid = -1;
    // posix_spawnp searches PATH and returns an error number rather than setting errno, which is
    // why rc goes to strerror.
    int rc = posix_spawnp(&pid, args[0], &files.actions, nullptr, args.data(), environ);
    if (rc != 0) return fail(fmt::format("could not start {}: {}", argv[0], std::strerror(rc)));
    return pid;
}

Result<int> wait_for(pid_t pid, const std::string& program) {
    int status = 0;
    for (;;) {
        // The wait is retried when a signal interrupts it.
        if (waitpid(pid, &status, 0) >= 0) break;
        if (errno != EINTR)
            return fail(fmt::format("could not wait for {}: {}", program, std::strerror(errno)));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGKILL (9) yields 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Result<int> run_child(const std::vector<std::string>& argv) {
    pid_t pid = ORVIK_TRY(spawn(argv));
    return wait_for(pid, argv[0]);
}

Status start_child(const std::vector<std::string>& argv) {
    pid_t pid = ORVIK_TRY(spawn(argv));
    // The program name is copied into the lambda because argv may be gone before the thread runs;
    // the thread exists only to reap the child.
    std::thread([pid, program = argv[0]] { (void)wait_for(pid, program); }).detach();
    return {};
}

Status replace_process(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail(std::string("no program to restart"));
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // The running binary, even when it was replaced on disk or started by a relative name.
    ::execv("/proc/self/exe", args.data());
    // execv returns only on failure, with errno set.
    return fail(fmt::format("could not restart: {}", std::strerror(errno)));
}

}  // namespace orvik::platform
