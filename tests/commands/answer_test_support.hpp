/*
 * Sets up in-process answer tests. A Shell builds an AppState whose events go to a recorder, and
 * dispatch hands a command to the dispatcher and turns its completion callback into a future. The
 * recorder lets a test wait for an event, or act when one first appears.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "platform/shell_services.hpp"
#include "support/scripted_connector.hpp"

namespace orvik::commands::answer_test {

// Records every event, and runs a test's action when an event of a given
// name is first sent, on the sending thread.
class ReactingEvents final : public platform::Events {
public:
    Status emit(std::string_view event, const nlohmann::json& payload) override {
        // The action is taken out under the lock but run after it is released, so it can call back
        // into this object, or start commands that emit, without deadlocking.
        std::function<void()> action;
        {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(event), payload});
            if (auto it = actions_.find(std::string(event)); it != actions_.end()) {
                action = std::move(it->second);
                // Erased on use, so an action fires for the first matching event only.
                actions_.erase(it);
            }
        }
        changed_.notify_all();
        if (action) action();
        return {};
    }

    void on_first(std::string event, std::function<void()> action) {
        std::lock_guard lock(mutex_);
        // A second registration for the same name replaces the first.
        actions_[std::move(event)] = std::move(action);
    }

    bool wait_for(std::string_view event, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        // Checks all events recorded so far, so an event sent before the wait still counts.
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& e : events_)
                if (e.name == event) return true;
            return false;
        });
    }

    std::vector<nlohmann::json> payloads(std::string_view event) const {
        std::lock_guard lock(mutex_);
        std::vector<nlohmann::json> out;
        for (const auto& e : events_)
            if (e.name == event) out.push_back(e.payload);
        return out;
    }

    // The "data" of each payload with this name.
    std::vector<std::string> data(std::string_view event) const {
        std::vector<std::string> out;
        // Goes through payloads, which takes the lock, so this needs no lock of its own.
        for (const auto& payload : payloads(event)) out.push_back(payload["data"].get<std::string>());
        return out;
    }

private:
    struct Event {
        std::string name;
        nlohmann::json payload;
    };
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::map<std::string, std::function<void()>> actions_;
};

inline std::future<Result<nlohmann::json>> dispatch(const std::shared_ptr<AppState>& state,
                                                    const std::string& name, nlohmann::json args) {
    // The promise is shared so the callback, which may outlive this call, can still fulfil it.
    auto reply = std::make_shared<std::promise<Result<nlohmann::json>>>();
    auto future = reply->get_future();
    // A false return means the name is not a command, and the future then holds an error.
    if (!dispatch_command(name, std::move(args), state,
                          [reply](Result<nlohmann::json> result) { reply->set_value(std::move(result)); }))
        reply->set_value(fail(name + " is not in the table"));
    return future;
}

inline Result<nlohmann::json> run(const std::shared_ptr<AppState>& state, const std::string& name,
                                  nlohmann::json args) {
    // Blocks until the command's callback has given its result.
    return dispatch(state, name, std::move(args)).get();
}

// A summary request over one paperless result, answered by the model at `base_url`.
inline nlohmann::json summary_request(const std::string& base_url) {
    return {{"query", "Summarise"},
            {"connectorIds", nlohmann::json::array()},
            {"provider", "openAICompatible"},
            {"baseUrl", base_url},
            {"model", "m"},
            {"mode", "summary"},
            {"providedResults",
             {{{"source", "paperless"},
               {"title", "Invoice"},
               {"snippet", "Invoice of March: 120 EUR."},
               {"url", "http://127.0.0.1:9/d/1"},
               {"relevance_score", 0.8},
               {"metadata", {{"fused_score", 0.9}}}}}},
            {"providedOutcomes", {{{"connectorId", "paperless"}, {"status", "success"}, {"count", 1}}}}};
}

// Shared state with loaded secrets, these sources and the recording events.
struct Shell {
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    std::shared_ptr<ReactingEvents> events = std::make_shared<ReactingEvents>();

    explicit Shell(const std::vector<std::shared_ptr<test::ScriptedConnector>>& sources = {},
                   bool loaded = true) {
        // Reports the secrets as loaded, so calls do not wait for them.
        if (loaded) state->hydration_sender.send(true);
        // Only the given scripted sources are registered.
        state->registry = test::scripted_registry(sources);
        state->shell.events = events;
    }
};

}  // namespace orvik::commands::answer_test
