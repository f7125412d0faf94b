#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace orvik::testing {

// One request as the fake received it; header names are lower case.
struct ReceivedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;

    std::optional<std::string> header(const std::string& name) const;
    nlohmann::json json() const;
};

// One scripted answer. The body goes out as the listed pieces, each written
// and flushed on its own, so a reader sees the split (unless the network
// merges them; the pure readers are tested over exact chunk lists).
struct ScriptedReply {
    int status = 200;
    std::string content_type = "application/json";
    std::vector<std::string> chunks;
    std::map<std::string, std::string> headers;
    // Sent with chunked transfer encoding (always so when split or hung).
    bool chunked = false;
    // Holds the reply (before the status line, or after `hang_after_chunks`
    // pieces of the body) until `release()` or the server stops.
    bool hang = false;
    std::size_t hang_after_chunks = 0;
    // Closes the connection after the pieces, without ending the chunked body.
    bool cut_off = false;
};

// A whole reply in one piece.
ScriptedReply whole_reply(int status, std::string body, std::string content_type = "application/json");
// A streamed reply sent as the given pieces with chunked transfer encoding.
ScriptedReply streamed_reply(std::vector<std::string> pieces, std::string content_type = "text/event-stream");

// Splits a body into pieces of at most `size` bytes (a multi-byte character
// may be split between two pieces on purpose).
std::vector<std::string> split_every(const std::string& body, std::size_t size);

// A scripted HTTP server on 127.0.0.1, port 0. Replies queued with `push` are
// used in order; when the queue is empty, `fallback` answers.
class FakeModelServer {
public:
    FakeModelServer();
    virtual ~FakeModelServer();
    FakeModelServer(const FakeModelServer&) = delete;
    FakeModelServer& operator=(const FakeModelServer&) = delete;

    // "http://127.0.0.1:PORT" without trailing slash.
    std::string base_url() const;
    int port() const { return port_; }

    void push(ScriptedReply reply);
    // Answers every request once the queue is empty (default: 500 with a note).
    void set_fallback(std::function<ScriptedReply(const ReceivedRequest&)> fallback);
    // Ends every hang.
    void release();

    std::vector<ReceivedRequest> requests() const;
    std::size_t request_count() const;
    // Blocks (bounded) until `count` requests have arrived; false on time-out.
    bool wait_for_requests(std::size_t count) const;

protected:
    // Routes this fake answers; anything else is a 404.
    void serve_post(const std::string& path);

private:
    ScriptedReply next_reply(const ReceivedRequest& request);
    void wait_released();

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<ScriptedReply> queue_;
    std::function<ScriptedReply(const ReceivedRequest&)> fallback_;
    std::vector<ReceivedRequest> requests_;
    bool released_ = false;
    bool stopping_ = false;
};

}  // namespace orvik::testing
