/*
 * Keeps two process-wide tables, each behind its own mutex: stream id to stop signal for answer
 * streams, and stream id to cancelled flag for chat streams. cancel_stream sends the stop when an
 * answer stream holds the id and sets the chat flag only otherwise.
 */
#include "rag/streams.hpp"

#include <map>
#include <mutex>

namespace orvik::rag {
namespace {

struct StreamControls {
    std::mutex mutex;
    std::map<std::string, core::StopSender, std::less<>> entries;
};

StreamControls& stream_controls() {
    // Allocated and never freed, so the table outlives static destruction and late guard
    // destructors still find it.
    static auto* controls = new StreamControls();
    return *controls;
}

struct ActiveStreams {
    std::mutex mutex;
    std::map<std::string, bool, std::less<>> cancelled;
};

ActiveStreams& active_streams() {
    static auto* streams = new ActiveStreams();
    return *streams;
}

}  // namespace

StreamControlGuard::StreamControlGuard(std::string stream_id, core::StopSender sender)
    : stream_id_(std::move(stream_id)), sender_(std::move(sender)) {}

StreamControlGuard::~StreamControlGuard() {
    auto& controls = stream_controls();
    std::lock_guard lock(controls.mutex);
    auto it = controls.entries.find(stream_id_);
    // A later register_stream_control under the same id has replaced the sender, so this check
    // leaves the newer stream's entry alone.
    if (it != controls.entries.end() && it->second.same_signal(sender_)) controls.entries.erase(it);
}

void register_stream_control(const std::string& stream_id, const core::StopSender& sender) {
    auto& controls = stream_controls();
    std::lock_guard lock(controls.mutex);
    auto [it, inserted] = controls.entries.try_emplace(stream_id, sender);
    if (inserted) return;
    // The new sender takes the place first, then the replaced one is told to stop, all while the
    // lock is held.
    core::StopSender older = std::exchange(it->second, sender);
    older.send(true);
}

void cancel_stream(const std::string& stream_id) {
    {
        auto& controls = stream_controls();
        std::lock_guard lock(controls.mutex);
        auto it = controls.entries.find(stream_id);
        if (it != controls.entries.end()) {
            it->second.send(true);
            return;
        }
    }
    set_stream_cancelled(stream_id, true);
}

bool has_stream_control(const std::string& stream_id) {
    auto& controls = stream_controls();
    std::lock_guard lock(controls.mutex);
    return controls.entries.contains(stream_id);
}

void set_stream_cancelled(const std::string& stream_id, bool cancelled) {
    auto& streams = active_streams();
    std::lock_guard lock(streams.mutex);
    streams.cancelled.insert_or_assign(stream_id, cancelled);
}

void clear_active_stream(const std::string& stream_id) {
    auto& streams = active_streams();
    std::lock_guard lock(streams.mutex);
    streams.cancelled.erase(stream_id);
}

bool is_stream_cancelled(const std::string& stream_id) {
    auto& streams = active_streams();
    std::lock_guard lock(streams.mutex);
    auto it = streams.cancelled.find(stream_id);
    return it != streams.cancelled.end() && it->second;
}

}  // namespace orvik::rag
