#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "app/options.hpp"
#include "core/version.hpp"
#include "logging/log.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/headless/channel.hpp"

int main(int argc, char** argv) {
    auto options = orvik::app::parse_options(argc, argv);
    if (!options) {
        fmt::print(stderr, "orvik: {}\n{}", options.error(), orvik::app::help_text());
        return 2;
    }
    if (options->show_help) {
        fmt::print("{}", orvik::app::help_text());
        return 0;
    }
    if (options->show_version) {
        fmt::print("{} v{}\n", orvik::kAppName, orvik::kAppVersion);
        return 0;
    }

    orvik::logging::init_logging();
    int code = -1;
    if (!options->headless) {
        code = orvik::shell::gtk::run_desktop(argc, argv);
        if (code < 0) fmt::print(stderr, "orvik: no display available, running headless\n");
    }
    if (code < 0) code = orvik::shell::headless::run_channel(std::cin, std::cout);
    orvik::logging::flush();
    return code;
}
