#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "llm/llm_request.hpp"

namespace orvik::llm {

// One plain completion from an LM Studio server (or any server with the same
// chat-completions route); no key is sent. Also the body of the local API
// server's chat route.
Result<std::string> lm_studio_chat(std::string_view base_url, const std::string& model,
                                   const std::vector<ChatMessage>& messages,
                                   std::optional<double> temperature,
                                   std::optional<std::uint32_t> max_tokens);

}  // namespace orvik::llm
