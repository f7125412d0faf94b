#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "commands/app_state.hpp"
#include "core/result.hpp"
#include "shell/app_context.hpp"
#include "shell/request_handler.hpp"

namespace orvik::shell {

struct PageChannelOptions {
    // The program's own links it was launched with ("orvik://…").
    std::vector<std::string> launch_links;
    // The file behind "sqlite:orvik.db"; empty means the program's database.
    std::filesystem::path database_path;
    // Replaces the running program with a fresh one; none means refused.
    std::function<Status()> restart;
};

inline constexpr std::string_view kPageDatabase = "sqlite:orvik.db";

// Takes every page request of both shells: shell operations ("plugin:…") pass
// the permission table and run here, program commands go to the dispatcher.
class PageChannel {
public:
    PageChannel(std::shared_ptr<commands::AppState> state, PageChannelOptions options = {},
                const AppContext& context = app_context());
    ~PageChannel();
    PageChannel(const PageChannel&) = delete;
    PageChannel& operator=(const PageChannel&) = delete;

    // Returns false for a name that is neither a shell operation nor a
    // program command.
    bool handle(const std::string& cmd, nlohmann::json args, Reply reply);

    // Runs one shell operation and returns its answer.
    Result<nlohmann::json> shell_operation(const std::string& cmd, const nlohmann::json& args);

    RequestHandler handler();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Escapes the characters the notification daemon reads as markup.
std::string escape_notification_text(std::string_view text);

}  // namespace orvik::shell
