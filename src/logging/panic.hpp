#pragma once

#include <exception>
#include <filesystem>
#include <string>

namespace orvik::logging {

// Installs the std::terminate handler and the fatal-signal handlers; their
// reports go to `log_dir`, computed once here because the signal path cannot
// compute paths.
void install_panic_hooks(const std::filesystem::path& log_dir);

// The message of a panic payload: the text of a text payload, otherwise
// "<non-string panic payload>".
std::string panic_message(std::exception_ptr error);

// The calling thread's stack, one numbered frame per line, without the
// innermost `skip` frames.
std::string capture_backtrace(int skip);

}  // namespace orvik::logging
