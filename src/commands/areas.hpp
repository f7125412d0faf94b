/*
 * Declares one registration function per command area; each takes the shared command table by
 * reference and appends its own Command entries to the end.
 */
#pragma once

#include <vector>

#include "commands/dispatcher.hpp"

namespace orvik::commands {

// Each area appends its commands; the table is their concatenation.
void add_window_commands(std::vector<Command>& table);
void add_shortcut_commands(std::vector<Command>& table);
void add_config_commands(std::vector<Command>& table);
void add_connector_commands(std::vector<Command>& table);
void add_local_files_commands(std::vector<Command>& table);
void add_url_commands(std::vector<Command>& table);
void add_diagnostics_commands(std::vector<Command>& table);
void add_search_commands(std::vector<Command>& table);
void add_chat_commands(std::vector<Command>& table);
void add_answer_commands(std::vector<Command>& table);

}  // namespace orvik::commands
