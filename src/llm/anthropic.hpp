#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "llm/llm_request.hpp"
#include "llm/sse.hpp"

namespace orvik::llm {

inline constexpr std::string_view kAnthropicKeyRequired =
    "Anthropic API key is required. Add your API key in Settings.";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// Fails when the key is absent or empty; a key of white space is a key.
Result<std::string> anthropic_key(const LlmRequest& request);

// The messages body without "stream": system messages joined into "system".
nlohmann::json build_anthropic_body(const LlmRequest& request);

// The texts of the "text" blocks of "content", joined without separator.
std::string anthropic_reply_text(const nlohmann::json& reply);

// Reads one streamed messages body chunk by chunk.
class AnthropicStreamReader {
public:
    explicit AnthropicStreamReader(TokenSink sink) : answer_(std::move(sink)) {}
    // Fails when the stream carries an "error" event.
    Status feed(std::string_view bytes);
    Result<std::string> finish();

private:
    // True when the scan of the buffered lines must stop (message_stop).
    Result<bool> handle_line(std::string_view line);
    Status scan();

    SseLineBuffer lines_;
    StreamedAnswer answer_;
    bool stopped_ = false;
};

}  // namespace orvik::llm
