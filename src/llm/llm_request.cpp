/*
 * Reads chat messages and provider names from JSON records and joins base URLs with endpoint
 * paths.
 */
#include "llm/llm_request.hpp"

#include <array>

namespace orvik::llm {
namespace {

// One table serves both reading provider names and writing them back in provider_text.
constexpr std::array<json::Variant<LlmProvider>, 2> kProviders{{
    {"openAICompatible", LlmProvider::OpenAICompatible},
    {"anthropic", LlmProvider::Anthropic},
}};

}  // namespace

Result<ChatMessage> read_chat_message(json::Node value) {
    ChatMessage message;
    json::Record record("ChatMessage", value);
    record.required("role", message.role, json::read_string);
    record.required("content", message.content, json::read_string);
    ORVIK_TRY(record.read());
    return message;
}

Result<LlmProvider> read_llm_provider(json::Node value) { return json::variant_of(kProviders)(value); }

std::string_view provider_text(LlmProvider provider) { return json::variant_text(kProviders, provider); }

std::string endpoint_url(std::string_view base_url, std::string_view path) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    std::string url(base_url);
    url.append(path);
    return url;
}

}  // namespace orvik::llm
