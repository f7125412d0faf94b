/*
 * Collects every area's commands into one table, built on first use and shared for the rest of the
 * program.
 */
#include "commands/areas.hpp"

namespace orvik::commands {

std::span<const Command> command_table() {
    // A function-local static, so it is built once with thread-safe initialisation. The span stays
    // valid because the vector is never rebuilt.
    static const std::vector<Command> table = [] {
        std::vector<Command> commands;
        add_window_commands(commands);
        add_shortcut_commands(commands);
        add_config_commands(commands);
        add_connector_commands(commands);
        add_local_files_commands(commands);
        add_url_commands(commands);
        add_diagnostics_commands(commands);
        add_search_commands(commands);
        add_chat_commands(commands);
        add_answer_commands(commands);
        return commands;
    }();
    return table;
}

}  // namespace orvik::commands
