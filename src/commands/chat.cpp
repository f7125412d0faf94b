/*
 * Exposes chat with a language model to the page as a streamed call, a one-shot call and a direct
 * call to a local model server. The first two decode the same request record from the arguments.
 * The streamed call pushes each token as an event named after the page's stream id and sends the
 * whole text in a done event. A shared per-stream cancelled flag can silence tokens without ending
 * the request.
 */
#include "llm/chat.hpp"

#include <nlohmann/json.hpp>

#include "commands/areas.hpp"
#include "core/request_context.hpp"
#include "json/reader.hpp"
#include "llm/lm_studio.hpp"
#include "rag/streams.hpp"

namespace orvik::commands {
namespace {

// Event names are prefix plus the page's stream id, so each stream has its own pair of channels.
constexpr std::string_view kTokenEventPrefix = "lm-stream-token-";
constexpr std::string_view kDoneEventPrefix = "lm-stream-done-";

// messages, provider, baseUrl and model are required and apiKey, temperature and maxTokens are
// optional; the first argument that fails to decode ends the read with its error.
Result<llm::LlmRequest> read_chat_request(Call& call) {
    llm::LlmRequest request;
    request.messages = ORVIK_TRY(
        call.arg<std::vector<llm::ChatMessage>>("messages", json::vector_of(llm::read_chat_message)));
    request.provider = ORVIK_TRY(call.arg<llm::LlmProvider>("provider", llm::read_llm_provider));
    request.base_url = ORVIK_TRY(call.arg<std::string>("baseUrl", json::read_string));
    request.model = ORVIK_TRY(call.arg<std::string>("model", json::read_string));
    request.api_key = ORVIK_TRY(call.optional_arg<std::string>("apiKey", json::read_string));
    request.temperature = ORVIK_TRY(call.optional_arg<double>("temperature", json::read_f64));
    request.max_tokens = ORVIK_TRY(call.optional_arg<std::uint32_t>("maxTokens", json::read_u32));
    return request;
}

// The streaming call, bounded by the current request when there is one (a
// page call has none: the LLM client's time-outs bound it).
Result<std::string> stream_in_request_context(const llm::LlmRequest& request, const llm::TokenSink& sink) {
    auto context = core::current_request_context();
    if (!context) return llm::stream_chat(request, sink);
    // Captures the request and sink by value, so the bounded work holds its own copies.
    return core::run_until_request_end(*context, [request, sink] { return llm::stream_chat(request, sink); });
}

Result<nlohmann::json> llm_chat_stream(Call& call) {
    auto request = ORVIK_TRY(read_chat_request(call));
    auto stream_id = ORVIK_TRY(call.arg<std::string>("streamId", json::read_string));
    auto events = call.state().shell.events;

    // Resets the flag first, so a cancel left over from an earlier stream with the same id does
    // not silence this one.
    rag::set_stream_cancelled(stream_id, false);
    const std::string token_event = std::string(kTokenEventPrefix) + stream_id;
    // A cancel only silences the tokens: the request runs to its end.
    auto sink = llm::request_token_sink([events, stream_id, token_event](const std::string& text) {
        // Checked before each token; when the shell has no event service, tokens are dropped
        // without any error.
        if (rag::is_stream_cancelled(stream_id) || !events) return;
        (void)events->emit(token_event, nlohmann::json(text));
    });
    auto text = stream_in_request_context(request, sink);
    // Runs before the error check, so the active-stream entry is cleared on failure as well.
    rag::clear_active_stream(stream_id);
    if (!text) return fail(std::move(text).error());
    // The done event carries the whole text, which is also the reply.
    if (events) (void)events->emit(std::string(kDoneEventPrefix) + stream_id, nlohmann::json(*text));
    return *text;
}

Result<nlohmann::json> llm_chat(Call& call) {
    auto request = ORVIK_TRY(read_chat_request(call));
    return ORVIK_TRY(llm::chat_in_request_context(request));
}

Result<nlohmann::json> lm_studio_chat(Call& call) {
    auto base_url = ORVIK_TRY(call.arg<std::string>("baseUrl", json::read_string));
    auto model = ORVIK_TRY(call.arg<std::string>("model", json::read_string));
    auto messages = ORVIK_TRY(
        call.arg<std::vector<llm::ChatMessage>>("messages", json::vector_of(llm::read_chat_message)));
    auto temperature = ORVIK_TRY(call.optional_arg<double>("temperature", json::read_f64));
    auto max_tokens = ORVIK_TRY(call.optional_arg<std::uint32_t>("maxTokens", json::read_u32));
    // Takes its own arguments: no provider and no apiKey are read for this call.
    return ORVIK_TRY(llm::lm_studio_chat(base_url, model, messages, temperature, max_tokens));
}

}  // namespace

void add_chat_commands(std::vector<Command>& table) {
    table.push_back({"llm_chat_stream", Mode::Task, llm_chat_stream});
    table.push_back({"llm_chat", Mode::Task, llm_chat});
    table.push_back({"lm_studio_chat", Mode::Task, lm_studio_chat});
}

}  // namespace orvik::commands
