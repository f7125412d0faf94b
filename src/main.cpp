/*
 * Parses the command line and then either prints help or the name and version and exits 0, or
 * hands the options to the application. A parse error prints the reason and the help text to
 * standard error and exits with status 2.
 */
#include <cstdio>

#include <fmt/format.h>

#include "app/options.hpp"
#include "app/startup.hpp"
#include "core/version.hpp"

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
    return orvik::app::run_application(*options, argc, argv);
}
