#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "llm/llm_request.hpp"
#include "llm/sse.hpp"

namespace orvik::llm {

// The chat-completions body: model, messages, temperature (0.7 when absent,
// null when not finite), max_tokens (1024 when absent) and stream.
nlohmann::json build_openai_body(const LlmRequest& request, bool stream);

// choices[0].message.content of a whole reply; empty when the path is absent.
std::string openai_reply_content(const nlohmann::json& reply);

// Reads one streamed chat-completions body chunk by chunk.
class OpenAiStreamReader {
public:
    explicit OpenAiStreamReader(TokenSink sink) : answer_(std::move(sink)) {}
    // Fails when the stream carries an error object.
    Status feed(std::string_view bytes);
    // Reads an unterminated last line, then gives the think-stripped answer.
    Result<std::string> finish();

private:
    Status handle_line(std::string_view line);

    SseLineBuffer lines_;
    StreamedAnswer answer_;
};

}  // namespace orvik::llm
