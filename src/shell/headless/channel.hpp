#pragma once

#include <istream>
#include <ostream>

namespace orvik::shell::headless {

// Reads one request per line from `in` and writes one reply per request to
// `out`; returns the exit code when `in` ends.
int run_channel(std::istream& in, std::ostream& out);

}  // namespace orvik::shell::headless
