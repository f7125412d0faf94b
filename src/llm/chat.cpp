/*
 * Sends chat requests to OpenAI-compatible and Anthropic endpoints as whole replies, streams, or
 * schema-bound JSON. Public entry points dispatch on the provider to private helpers. Each helper
 * builds a body and headers, wraps them with post_json, and sends through send_for_json or
 * send_for_stream, which turn transport, HTTP-status and parse failures into error text. guarded
 * and request_token_sink tie calls and emitted text to the current request context when one
 * exists. openai_structured retries once without the reasoning hint when the first error calls for
 * it.
 */
#include "llm/chat.hpp"

#include <nlohmann/json.hpp>

#include "core/request_context.hpp"
#include "http/client.hpp"
#include "http/errors.hpp"
#include "http/url.hpp"
#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "llm/protocol_json.hpp"
#include "llm/reply_text.hpp"
#include "llm/structured.hpp"

namespace orvik::llm {
namespace {

constexpr std::string_view kChatPath = "/v1/chat/completions";
constexpr std::string_view kMessagesPath = "/v1/messages";

// Caller headers come first and content-type is appended after them; the body is the compact JSON
// dump.
http::Request post_json(std::string url, const nlohmann::json& body, http::Headers headers) {
    http::Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.headers.push_back({"content-type", "application/json"});
    request.body = body.dump();
    return request;
}

http::Headers openai_headers(const LlmRequest& request) {
    http::Headers headers;
    // An absent or empty key sends no Authorization header at all.
    if (request.api_key && !request.api_key->empty())
        headers.push_back({"Authorization", "Bearer " + *request.api_key});
    return headers;
}

http::Headers anthropic_request_headers(const std::string& key) {
    // content-type is added with the body.
    return {{"x-api-key", key}, {"anthropic-version", std::string(kAnthropicVersion)}};
}

// A transfer the request ended reports the request's own text; any other
// failure is the context and the error chain.
std::string send_failure(std::string_view context, const http::Error& error) {
    // A transfer the request ended gives its first cause verbatim, without the context prefix.
    if (error.ended_by_request && !error.causes.empty()) return error.causes.front();
    return http::format_error_chain(context, error);
}

// Sends a whole request and reads its JSON answer, with the texts of `label`.
Result<nlohmann::json> send_for_json(const http::Request& request, std::string_view failure_context,
                                     std::string_view label) {
    auto outcome = http::llm_http_client().send(request);
    // A transport failure before any response takes the send_failure text.
    if (!outcome) return fail(send_failure(failure_context, outcome.error()));
    // A non-success status fails here with the label's text.
    auto response = ORVIK_TRY(http::ensure_http_success(std::move(*outcome), label));
    auto parsed = parse_json_text(response.body);
    // Example: label "Anthropic" gives "Anthropic JSON parse error: " followed by the parser's
    // message.
    if (!parsed) return fail(std::string(label) + " JSON parse error: " + parsed.error());
    return std::move(*parsed);
}

template <class Reader>
Result<std::string> send_for_stream(const http::Request& request, std::string_view failure_context,
                                    std::string_view label, const TokenSink& sink) {
    Reader reader(sink);
    std::optional<std::string> stream_error;
    // The callback can only return a bool, so the reader's error is kept outside it; returning
    // false stops the transfer.
    auto outcome = http::llm_http_client().stream(request, [&](std::string_view chunk) {
        auto status = reader.feed(chunk);
        if (status) return true;
        stream_error = std::move(status).error();
        return false;  // an error event ends the transfer
    });
    if (!outcome) {
        const auto& error = outcome.error();
        // Body and Decode errors are reported as stream read errors, except when the request
        // itself ended the transfer, which gives its own text.
        if (error.kind == http::ErrorKind::Body || error.kind == http::ErrorKind::Decode) {
            if (error.ended_by_request && !error.causes.empty()) return fail(error.causes.front());
            return fail(http::format_error_chain("Stream read error", error));
        }
        return fail(send_failure(failure_context, error));
    }
    // The status is checked before the kept stream error, so a non-success status is reported even
    // when an error event was also seen.
    ORVIK_TRY(http::ensure_http_success(std::move(*outcome), label));
    if (stream_error) return fail(std::move(*stream_error));
    // finish still reads a last event that had no trailing line feed.
    return reader.finish();
}

Result<std::string> openai_complete(const LlmRequest& request) {
    auto http_request = post_json(endpoint_url(request.base_url, kChatPath),
                                  build_openai_body(request, false), openai_headers(request));
    auto reply = ORVIK_TRY(send_for_json(http_request, "LLM request failed", "LLM"));
    // Whole replies have think blocks stripped here; streamed results come straight from the
    // reader's finish.
    return strip_think_blocks(openai_reply_content(reply));
}

Result<std::string> openai_stream(const LlmRequest& request, const TokenSink& sink) {
    auto http_request = post_json(endpoint_url(request.base_url, kChatPath), build_openai_body(request, true),
                                  openai_headers(request));
    return send_for_stream<OpenAiStreamReader>(http_request, "LLM stream request failed", "LLM", sink);
}

Result<std::string> anthropic_complete(const LlmRequest& request) {
    // A missing or empty key fails before any request is built or sent.
    auto key = ORVIK_TRY(anthropic_key(request));
    auto http_request = post_json(endpoint_url(request.base_url, kMessagesPath),
                                  build_anthropic_body(request), anthropic_request_headers(key));
    auto reply = ORVIK_TRY(send_for_json(http_request, "Anthropic request failed", "Anthropic"));
    return strip_think_blocks(anthropic_reply_text(reply));
}

Result<std::string> anthropic_stream(const LlmRequest& request, const TokenSink& sink) {
    auto key = ORVIK_TRY(anthropic_key(request));
    auto body = build_anthropic_body(request);
    // The stream flag is added here because build_anthropic_body leaves it out.
    body["stream"] = true;
    auto http_request =
        post_json(endpoint_url(request.base_url, kMessagesPath), body, anthropic_request_headers(key));
    return send_for_stream<AnthropicStreamReader>(http_request, "Anthropic stream request failed",
                                                  "Anthropic", sink);
}

Result<nlohmann::json> anthropic_chat_json(const LlmRequest& request, const nlohmann::json& schema) {
    auto key = ORVIK_TRY(anthropic_key(request));
    auto http_request =
        post_json(endpoint_url(request.base_url, kMessagesPath),
                  build_anthropic_structured_body(request, schema), anthropic_request_headers(key));
    auto reply = ORVIK_TRY(send_for_json(http_request, "Anthropic request failed", "Anthropic"));
    // The structured answer is read from the reply's tool input, not from text blocks.
    return anthropic_tool_input(reply);
}

Result<nlohmann::json> openai_structured(const LlmRequest& request, const nlohmann::json& schema) {
    std::optional<std::string> hint;
    // The hint is kept only when reasoning_effort is set and keep_reasoning_hint accepts this
    // endpoint's locality and model.
    if (request.reasoning_effort && keep_reasoning_hint(http::is_local_url(request.base_url), request.model))
        hint = request.reasoning_effort;
    auto first = openai_chat_json(request, schema, hint);
    // The first result is returned on success or when should_retry_without_hint declines;
    // otherwise one retry without a hint follows, and its result is returned whatever it is.
    if (first || !should_retry_without_hint(first.error(), hint.has_value())) return first;
    return openai_chat_json(request, schema, std::nullopt);
}

// Runs `call` under the current request, if any (the request-context guard).
template <class T>
Result<T> guarded(std::function<Result<T>()> call) {
    auto context = core::current_request_context();
    // With no current request context the call simply runs directly.
    if (!context) return call();
    return core::run_until_request_end(*context, std::move(call));
}

}  // namespace

Result<std::string> complete_chat(const LlmRequest& request) {
    switch (request.provider) {
        case LlmProvider::Anthropic:
            return anthropic_complete(request);
        case LlmProvider::OpenAICompatible:
            break;
    }
    return openai_complete(request);
}

Result<std::string> stream_chat(const LlmRequest& request, const TokenSink& sink) {
    switch (request.provider) {
        case LlmProvider::Anthropic:
            return anthropic_stream(request, sink);
        case LlmProvider::OpenAICompatible:
            break;
    }
    return openai_stream(request, sink);
}

Result<std::string> chat_in_request_context(const LlmRequest& request) {
    // The request is captured by value, so the deferred call owns its own copy.
    return guarded<std::string>([request] { return complete_chat(request); });
}

Result<nlohmann::json> openai_chat_json(const LlmRequest& request, const nlohmann::json& schema,
                                        const std::optional<std::string>& hint) {
    // The context is checked before building, so an ended request sends nothing; with no context
    // the check is skipped.
    if (auto context = core::current_request_context()) ORVIK_TRY(core::check_request_context(*context));
    auto http_request =
        post_json(endpoint_url(request.base_url, kChatPath),
                  build_openai_structured_body(request, schema, hint), openai_headers(request));
    auto reply = ORVIK_TRY(send_for_json(http_request, "LLM request failed", "LLM"));
    return parse_structured_content(openai_reply_content(reply));
}

Result<nlohmann::json> chat_json(const LlmRequest& request) {
    // A null schema fails before any request is sent.
    if (!request.response_schema) return fail("chat_json needs a response_schema");
    return guarded<nlohmann::json>([request]() -> Result<nlohmann::json> {
        const auto& schema = *request.response_schema;
        // Any provider other than Anthropic takes the OpenAI-compatible path.
        auto reply = request.provider == LlmProvider::Anthropic ? anthropic_chat_json(request, schema)
                                                                : openai_structured(request, schema);
        if (!reply) return reply;
        // A reply that fails validation is replaced by the validation error.
        ORVIK_TRY(validate_helper_reply(*reply, schema));
        return reply;
    });
}

TokenSink request_token_sink(TokenSink emit) {
    // The context is captured when the sink is wrapped, not when text arrives; marked is shared so
    // that copies of the sink share one first-token flag.
    return [context = core::current_request_context(), emit = std::move(emit),
            marked = std::make_shared<bool>(false)](const std::string& text) {
        if (context) {
            // Once the request has ended, text is dropped silently and emit is not called.
            if (!core::is_request_live(*context)) return;
            // Empty text never counts as the first token.
            if (!text.empty() && !*marked) {
                *marked = true;
                core::mark_first_token(*context);
            }
        }
        emit(text);
    };
}

}  // namespace orvik::llm
