/*
 * Routes page calls by name to command handlers and helps handlers decode arguments.
 * dispatch_command looks the name up in the command table and wraps a Call, built from the
 * arguments and shared state, in a closure. It runs that closure on the main thread or a spawned
 * task, depending on the command's mode. The closure hands the handler's result, or an error made
 * from a thrown std::exception, to the responder. Call turns missing, null or badly typed
 * arguments and an unpublished pool into uniform error texts.
 */
#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/tasks.hpp"
#include "logging/log.hpp"

namespace orvik::commands {

Call::Call(std::string name, nlohmann::json args, std::shared_ptr<AppState> state)
    : name_(std::move(name)), args_(std::move(args)), state_(std::move(state)) {}

// Arguments that are not a JSON object give the same missing-key error as an absent key.
Result<const nlohmann::json*> Call::required(std::string_view key) const {
    if (args_.is_object()) {
        auto it = args_.find(key);
        if (it != args_.end()) return &*it;
    }
    return fail(invalid_args(key, fmt::format("command {} missing required key {}", name_, key)));
}

const nlohmann::json* Call::optional(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    // A null value counts as absent, so optional_arg returns an empty optional for it.
    if (it == args_.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string Call::invalid_args(std::string_view key, std::string_view message) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, name_, message);
}

std::string Call::state_not_managed(std::string_view key) const {
    return fmt::format(
        "state not managed for field `{}` on command `{}`. The state must be registered before the command "
        "is used",
        key, name_);
}

Result<db::PoolHandle> Call::pool() const {
    auto pool = state_->pool.get();
    // Before the database task publishes the pool, the slot is empty and the call is refused.
    if (!pool) return fail(state_not_managed("pool"));
    return pool;
}

const Command* find_command(std::string_view name) {
    auto table = command_table();
    // A linear search: the first entry with a matching name wins.
    auto it = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == name; });
    return it == table.end() ? nullptr : &*it;
}

namespace {

Result<nlohmann::json> run_handler(const Command& command, Call& call) {
    // Only std::exception is caught and turned into an error reply; anything else thrown escapes
    // the handler run.
    try {
        return command.handler(call);
    } catch (const std::exception& e) {
        logging::error("orvik::commands", "command {} failed: {}", command.name, e.what());
        return fail(fmt::format("command {} failed: {}", command.name, e.what()));
    }
}

}  // namespace

bool dispatch_command(const std::string& name, nlohmann::json args, std::shared_ptr<AppState> state,
                      Responder respond) {
    const Command* command = find_command(name);
    // An unknown name returns false and the responder is never called.
    if (command == nullptr) return false;
    // The closure owns the arguments, the state and the responder, so it can run on another thread
    // after this function returns.
    auto work = [command, name, args = std::move(args), state, respond = std::move(respond)]() mutable {
        Call call(name, std::move(args), std::move(state));
        respond(run_handler(*command, call));
    };
    if (command->mode == Mode::Main) {
        auto& main_thread = state->shell.main_thread;
        // With no main-thread service, a main-mode command runs right away on the calling thread.
        if (main_thread) {
            main_thread->post(std::move(work));
        } else {
            work();
        }
    } else {
        // Task-mode commands run on a spawned task, and this call returns true before they finish.
        core::spawn(std::move(work));
    }
    return true;
}

}  // namespace orvik::commands
