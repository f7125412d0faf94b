/*
 * Application name, identifier and the version string taken from the ORVIK_VERSION macro.
 */
#pragma once

#include <string_view>

namespace orvik {

inline constexpr std::string_view kAppVersion = ORVIK_VERSION;
inline constexpr std::string_view kAppName = "Orvik";
inline constexpr std::string_view kAppIdentifier = "tech.quennimark.orvik";

}  // namespace orvik
