#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orvik::app {

struct SecondLaunch {
    std::vector<std::string> args;  // without the program path
    std::string cwd;
};

// Keeps one running process per user: the first launch holds a lock file and
// listens on a Unix socket in $XDG_RUNTIME_DIR/orvik/ (folder mode 0700);
// later launches hand their arguments over that socket and end.
class SingleInstance {
public:
    enum class Role { Primary, Secondary };

    // Decides the role. As secondary, `launch` is sent to the running process
    // before this returns (a failed hand-over is not an error: the caller
    // still ends).
    static Result<std::unique_ptr<SingleInstance>> acquire(const SecondLaunch& launch);
    static std::filesystem::path runtime_folder();

    ~SingleInstance();
    Role role() const { return role_; }

    // As primary: serves hand-overs on a thread of its own, calling `on_launch`
    // for each one from a process of the same user.
    void serve(std::function<void(SecondLaunch)> on_launch);

private:
    SingleInstance() = default;
    Role role_ = Role::Primary;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    std::filesystem::path socket_path_;
};

}  // namespace orvik::app
