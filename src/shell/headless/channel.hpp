#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "core/result.hpp"
#include "platform/shell_services.hpp"
#include "shell/headless/virtual_window.hpp"
#include "shell/request_handler.hpp"

namespace orvik::shell::headless {

struct HeadlessOptions {
    // The folder the folder picker answers; without it the picker cancels.
    std::optional<std::string> pick_folder;
};

using shell::Reply;
using shell::RequestHandler;

// The JSON-lines channel: one request per line {"id","cmd","args"} on the
// input, one reply {"id","ok"} or {"id","error"} per request and events
// {"event","payload"} on the output.
class HeadlessShell {
public:
    HeadlessShell(std::ostream& out, HeadlessOptions options);
    ~HeadlessShell();
    HeadlessShell(const HeadlessShell&) = delete;
    HeadlessShell& operator=(const HeadlessShell&) = delete;

    platform::ShellServices services();
    std::shared_ptr<VirtualWindow> main_window() const { return window_; }

    // Serves requests until the input ends; returns the exit code (0).
    int run(std::istream& in, const RequestHandler& handler);

    void write_line(const nlohmann::json& message);
    // Also hands every event line to `tap` (the test bridge's event streams).
    void set_event_tap(std::function<void(const nlohmann::json&)> tap);
    void emit_event(const nlohmann::json& message);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::shared_ptr<VirtualWindow> window_;
};

}  // namespace orvik::shell::headless
