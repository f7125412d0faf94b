#pragma once

#include <string>

#include "core/request_context.hpp"

// The two process-wide tables of running streams. Each is locked only for
// one lookup, insertion or removal.
namespace orvik::rag {

// A running answer stream's place in STREAM_CONTROLS. Dropping it removes the
// entry of its id, but only while that entry still holds its own signal: a
// newer stream with the same id keeps its entry.
class StreamControlGuard {
public:
    StreamControlGuard(std::string stream_id, core::StopSender sender);
    ~StreamControlGuard();
    StreamControlGuard(const StreamControlGuard&) = delete;
    StreamControlGuard& operator=(const StreamControlGuard&) = delete;

private:
    std::string stream_id_;
    core::StopSender sender_;
};

// Puts `sender` under the id in STREAM_CONTROLS; an older answer under the
// same id is sent the stop.
void register_stream_control(const std::string& stream_id, const core::StopSender& sender);

// `cancel_stream`: stops the answer stream of the id; without one, marks the
// id cancelled for chat streams.
void cancel_stream(const std::string& stream_id);

// True while STREAM_CONTROLS holds an entry for the id.
bool has_stream_control(const std::string& stream_id);

// ACTIVE_STREAMS: stream id → cancelled flag of a chat stream.
void set_stream_cancelled(const std::string& stream_id, bool cancelled);
void clear_active_stream(const std::string& stream_id);
// False for an id that is not there.
bool is_stream_cancelled(const std::string& stream_id);

}  // namespace orvik::rag
