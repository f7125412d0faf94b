#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"

namespace orvik::platform {

// Child processes are started from an argument list (never through a shell)
// with standard input, output and error on /dev/null, so nothing they print
// reaches the headless channel on our standard output.

// Runs `argv` and waits for it; the exit status, or why it could not start.
Result<int> run_child(const std::vector<std::string>& argv);

// Starts `argv` without waiting; a thread of its own reaps it.
Status start_child(const std::vector<std::string>& argv);

// Replaces this process with a fresh run of the same program and `argv`
// (argv[0] included). Returns only when that fails.
Status replace_process(const std::vector<std::string>& argv);

}  // namespace orvik::platform
