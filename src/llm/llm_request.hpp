#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "json/reader.hpp"

namespace orvik::llm {

// The two wire protocols a model endpoint can speak.
enum class LlmProvider { OpenAICompatible, Anthropic };

struct ChatMessage {
    std::string role;  // "system", "user" or "assistant"; never checked
    std::string content;
};

// The internal request of every model call; built by the caller, only read here.
struct LlmRequest {
    LlmProvider provider = LlmProvider::OpenAICompatible;
    std::string base_url;
    std::string model;
    std::optional<std::string> api_key;  // empty counts as absent
    std::optional<double> temperature;
    std::optional<std::uint32_t> max_tokens;
    std::vector<ChatMessage> messages;
    std::optional<std::string> reasoning_effort;
    // Required by chat_json only; null when absent. Shared so copies stay cheap.
    std::shared_ptr<const nlohmann::json> response_schema;
};

// Receives the whole visible answer so far after every streamed fragment.
using TokenSink = std::function<void(const std::string&)>;

inline constexpr double kDefaultTemperature = 0.7;
inline constexpr double kDefaultStructuredOpenAiTemperature = 0.0;
inline constexpr std::uint32_t kDefaultMaxTokens = 1024;

// Readers of the page's JSON: a message is an object with "role" and
// "content" (other keys ignored) or the two-element array [role, content].
Result<ChatMessage> read_chat_message(json::Node value);
// "openAICompatible" or "anthropic"; anything else names both.
Result<LlmProvider> read_llm_provider(json::Node value);
std::string_view provider_text(LlmProvider provider);

// The base URL with every trailing "/" removed, then the path.
std::string endpoint_url(std::string_view base_url, std::string_view path);

}  // namespace orvik::llm
