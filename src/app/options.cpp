/*
 * Turns the command line into an Options record and supplies the usage text. parse_options walks
 * argv once from index 1: flags that take a value consume the next argument, and non-option
 * arguments keep their order in rest. After the loop, --bridge without --headless is rejected.
 */
#include "app/options.hpp"

#include <fmt/format.h>

#include <charconv>

namespace orvik::app {

Result<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // The lambda advances i past the value it returns, so the loop's ++i lands on the next
        // argument. A value option given last fails instead of reading past argv.
        auto value = [&]() -> Result<std::string> {
            if (i + 1 >= argc) return fail(fmt::format("option {} needs a value", arg));
            return std::string(argv[++i]);
        };
        if (arg == "--version" || arg == "-V") {
            options.show_version = true;
        } else if (arg == "--help" || arg == "-h") {
            options.show_help = true;
        } else if (arg == "--headless") {
            options.headless = true;
        } else if (arg == "--bridge") {
            auto text = ORVIK_TRY(value());
            int port = 0;
            // The whole text must parse and lie in 0..65535: "8080x" stops at the x and "70000" is
            // out of range, so both are refused.
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
            if (ec != std::errc{} || end != text.data() + text.size() || port < 0 || port > 65535)
                return fail(fmt::format("invalid port for --bridge: {}", text));
            options.bridge_port = port;
        } else if (arg == "--pick-folder") {
            options.pick_folder = ORVIK_TRY(value());
        } else if (arg.starts_with("--")) {
            return fail(fmt::format("unknown option {}", arg));
        } else {
            options.rest.push_back(arg);
        }
    }
    // The bridge opens the program to a browser: only ever asked for outright.
    if (options.bridge_port && !options.headless)
        return fail(std::string("option --bridge needs --headless"));
    return options;
}

std::string help_text() {
    return "Usage: orvik [OPTIONS] [orvik://search?q=...]\n"
           "\n"
           "Options:\n"
           "  --headless           run without a window; JSON lines on stdin/stdout\n"
           "  --bridge PORT        with --headless: also serve the page and the channel\n"
           "                       on 127.0.0.1:PORT for browser tests (token printed at start)\n"
           "  --pick-folder PATH   with --headless: the folder the folder picker answers\n"
           "  --version            print the version and exit\n"
           "  --help               print this help and exit\n";
}

}  // namespace orvik::app
