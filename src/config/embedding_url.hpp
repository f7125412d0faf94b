#pragma once

#include <string>
#include <string_view>

#include "config/app_config.hpp"

namespace orvik::config {

// Used when the provider is "openai" and no endpoint is set.
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com";

// Where the index's embedding requests go: the endpoint for the exact
// provider "openai" (the public API when the endpoint is empty), otherwise
// the LM Studio address. Nothing is trimmed or appended.
std::string embedding_base_url(const AppConfig& config);

}  // namespace orvik::config
