/*
 * Turns page calls into retrieval-augmented answers and lets the page stop a streamed one. Both
 * query handlers build a root request context bounded by rag::kAnswerTimeout, then run
 * answer_branch under it through run_until_request_end. answer_branch waits for secrets, copies
 * the settings and runs the pipeline. The streamed variant also registers a stop sender under the
 * page's stream id, announces "ready" on a status event and sends pipeline events to that id. Both
 * replies are the answer record converted to JSON.
 */
#include <nlohmann/json.hpp>

#include "commands/areas.hpp"
#include "config/hydration.hpp"
#include "core/request_context.hpp"
#include "json/reader.hpp"
#include "rag/pipeline.hpp"
#include "rag/request.hpp"
#include "rag/retrieval.hpp"
#include "rag/streams.hpp"

namespace orvik::commands {
namespace {

// Goes through ordered_json, which uses the record's own JSON conversion, then reparses into a
// plain json whose object keys come out sorted.
nlohmann::json answer_reply(const rag::RagAnswer& answer) {
    // The channel sorts keys anyway; the page reads by key.
    return nlohmann::json::parse(nlohmann::ordered_json(answer).dump());
}

// The answer branch: secrets, a settings copy, then the pipeline under the
// current context (or a fresh one with `fallback_id`).
Result<rag::RagAnswer> answer_branch(const std::shared_ptr<AppState>& state, const rag::RagRequest& request,
                                     const std::optional<rag::StreamTarget>& target,
                                     const std::string& fallback_id) {
    // Waits first so the settings copied below already hold the loaded credentials.
    config::wait_for_secrets(state->hydration);
    config::AppConfig settings;
    {
        // The braces end the guard's scope, so the config lock is released before the long
        // pipeline run starts.
        auto guard = ORVIK_TRY(state->config->lock());
        settings = config::clone_app_config(*guard);
    }
    auto context = core::current_request_context();
    // fallback_id is only used when the caller has left no context current on this thread.
    if (!context) context = core::new_request_context(fallback_id, rag::kAnswerTimeout);
    return core::run_in_request_context(
        *context, [&] { return rag::run_rag_pipeline(target, request, *state->registry, settings); });
}

Result<nlohmann::json> rag_query_stream(Call& call) {
    auto request = ORVIK_TRY(call.arg<rag::RagRequest>("req", rag::read_rag_request));
    auto stream_id = ORVIK_TRY(call.arg<std::string>("streamId", json::read_string));
    auto state = call.shared_state();

    // The root context below listens on this sender's receiver; the sender is also registered
    // under stream_id.
    core::StopSender sender;
    rag::register_stream_control(stream_id, sender);
    rag::StreamControlGuard guard(stream_id, sender);
    // An immediately invoked lambda, so each ORVIK_TRY inside returns from the lambda into
    // `result`, and the context scope ends before the reply is built.
    auto result = [&]() -> Result<rag::RagAnswer> {
        auto root = core::new_request_context(stream_id, rag::kAnswerTimeout, sender.receiver());
        core::RequestContextScope scope(root);
        // "ready" is emitted before the deadline check, so the page sees it even when the request
        // fails at once.
        rag::emit_rag_event(state->shell.events, std::string(rag::kStatusEventPrefix) + stream_id, "ready");
        ORVIK_TRY(core::check_request_context(root));
        rag::StreamTarget target{stream_id, state->shell.events};
        // The stop branch wins the moment the request is cancelled or out of time.
        return core::run_until_request_end(root, [state, request = std::move(request), target, stream_id] {
            return answer_branch(state, request, target, stream_id);
        });
    }();
    if (!result) return fail(std::move(result).error());
    return answer_reply(*result);
}

Result<nlohmann::json> rag_query(Call& call) {
    auto request = ORVIK_TRY(call.arg<rag::RagRequest>("req", rag::read_rag_request));
    auto state = call.shared_state();
    // No target and no stop sender: this path emits no stream events and only its deadline ends
    // it.
    auto root = core::new_request_context(core::new_request_id(), rag::kAnswerTimeout);
    core::RequestContextScope scope(root);
    ORVIK_TRY(core::check_request_context(root));
    auto result = core::run_until_request_end(root, [state, request = std::move(request)] {
        return answer_branch(state, request, std::nullopt, core::new_request_id());
    });
    if (!result) return fail(std::move(result).error());
    return answer_reply(*result);
}

Result<nlohmann::json> cancel_stream(Call& call) {
    auto stream_id = ORVIK_TRY(call.arg<std::string>("streamId", json::read_string));
    // The reply is null whatever rag::cancel_stream does with the id.
    rag::cancel_stream(stream_id);
    return nullptr;
}

}  // namespace

// Every entry is Task mode, so each runs on a spawned task and never on the main thread.
void add_answer_commands(std::vector<Command>& table) {
    table.push_back({"rag_query_stream", Mode::Task, rag_query_stream});
    table.push_back({"rag_query", Mode::Task, rag_query});
    table.push_back({"cancel_stream", Mode::Task, cancel_stream});
}

}  // namespace orvik::commands
