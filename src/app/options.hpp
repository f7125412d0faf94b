#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orvik::app {

struct Options {
    bool show_version = false;
    bool show_help = false;
    bool headless = false;
    std::optional<int> bridge_port;
    std::optional<std::string> pick_folder;
    // Arguments that are not options (a deep link, for example).
    std::vector<std::string> rest;
};

Result<Options> parse_options(int argc, char** argv);
std::string help_text();

}  // namespace orvik::app
