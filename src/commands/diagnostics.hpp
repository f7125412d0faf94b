#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace orvik::commands {

// "system-info.txt": the fixed lines, then the kernel and, when the
// distribution describes itself, its os-release text.
std::string diagnostics_report(std::chrono::system_clock::time_point generated);

// True for the log folder's files that go into the archive: "*.log" and the
// daily files "orvik.log.YYYY-MM-DD".
bool is_diagnostics_log(std::string_view file_name);

// Writes "orvik-diagnostics-<UTC stamp>.zip" with the report and the logs to
// the desktop folder (else home, else the working directory) and returns its
// path. Nothing is revealed here.
Result<std::filesystem::path> write_diagnostics_archive();

}  // namespace orvik::commands
