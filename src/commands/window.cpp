#include <nlohmann/json.hpp>

#include "commands/areas.hpp"

namespace orvik::commands {

void add_window_commands(std::vector<Command>&) {}

}  // namespace orvik::commands
