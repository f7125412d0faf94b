#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/app_state.hpp"
#include "core/result.hpp"

namespace orvik::commands {

enum class Mode { Main, Task };

// One page call: its name, its arguments and the shared state. Handlers read
// their arguments through it, so every command decodes in the same way and
// fails with the same texts.
class Call {
public:
    Call(std::string name, nlohmann::json args, std::shared_ptr<AppState> state);

    const std::string& name() const { return name_; }
    const nlohmann::json& args() const { return args_; }
    AppState& state() const { return *state_; }
    const std::shared_ptr<AppState>& shared_state() const { return state_; }

    // The value under `key`; "invalid args" with the missing-key text when absent.
    Result<const nlohmann::json*> required(std::string_view key) const;
    // None for an absent key, a null value or arguments that are not an object.
    const nlohmann::json* optional(std::string_view key) const;

    // Wraps a decoder message in "invalid args `{key}` for command `{name}`: {message}".
    std::string invalid_args(std::string_view key, std::string_view message) const;
    // The shell's refusal for shared state that is not registered yet.
    std::string state_not_managed(std::string_view key) const;

    // The shared state `pool`, or the "state not managed" refusal before the
    // database task has published it.
    Result<db::PoolHandle> pool() const;

    template <class T, class Decode>
    Result<T> arg(std::string_view key, Decode&& decode) const {
        auto value = ORVIK_TRY(required(key));
        auto decoded = decode(*value);
        if (!decoded) return fail(invalid_args(key, decoded.error()));
        return std::move(*decoded);
    }

    template <class T, class Decode>
    Result<std::optional<T>> optional_arg(std::string_view key, Decode&& decode) const {
        const nlohmann::json* value = optional(key);
        if (value == nullptr) return std::optional<T>();
        auto decoded = decode(*value);
        if (!decoded) return fail(invalid_args(key, decoded.error()));
        return std::optional<T>(std::move(*decoded));
    }

private:
    std::string name_;
    nlohmann::json args_;
    std::shared_ptr<AppState> state_;
};

using Handler = std::function<Result<nlohmann::json>(Call&)>;

struct Command {
    std::string_view name;
    Mode mode;
    Handler handler;
};

// The program's commands; each area adds its own in commands/<area>.cpp.
std::span<const Command> command_table();
const Command* find_command(std::string_view name);

using Responder = std::function<void(Result<nlohmann::json>)>;

// Routes one page call. Returns false for a name outside the table (the shell
// answers "Command {} not found"); otherwise `respond` is called exactly once,
// on the main thread for main commands and from a task for the others.
bool dispatch_command(const std::string& name, nlohmann::json args, std::shared_ptr<AppState> state,
                      Responder respond);

}  // namespace orvik::commands
