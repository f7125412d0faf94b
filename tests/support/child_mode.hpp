#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvik::test {

// A child mode is a small routine that the test executable runs instead of
// its tests when started again by run_child_mode: for behaviour that ends
// the process (panics, exit codes) and for state that exists once per
// process (the logger).
using ChildMain = int (*)();
bool register_child_mode(const char* name, ChildMain main);

#define ORVIK_CHILD_MODE(name)                                               \
    static int orvik_child_mode_##name();                                    \
    [[maybe_unused]] static const bool orvik_child_mode_registered_##name =  \
        ::orvik::test::register_child_mode(#name, &orvik_child_mode_##name); \
    static int orvik_child_mode_##name()

struct ChildResult {
    bool exited = false;  // ended by exit (else by a signal, or killed after the time limit)
    int exit_code = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

// Starts this executable again in child mode `name` with the current
// environment plus `env`, waits for it (at most 60 s) and collects its output.
ChildResult run_child_mode(const std::string& name,
                           const std::vector<std::pair<std::string, std::string>>& env = {});

// Called first by the test main: runs the requested child mode, if any.
std::optional<int> run_requested_child_mode(int argc, char** argv);

}  // namespace orvik::test
