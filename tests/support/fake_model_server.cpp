/*
 * Runs an HTTP server on a loopback port in its own thread. It answers each POST route a subclass
 * registers with the next queued ScriptedReply, or with the fallback once the queue is empty. Each
 * request is recorded before its reply is chosen. One mutex and one condition variable cover the
 * queue, the record, the fallback and the release and stop flags, so a test thread can wait for
 * requests and end hangs. Plain replies go out whole; split, hung or cut-off ones go through a
 * chunked content provider.
 */
#include "support/fake_model_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

namespace orvik::testing {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(const std::string& name) const {
    // The lookup ignores case because serve_post lower-cases the stored names too.
    auto it = headers.find(lower(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

nlohmann::json ReceivedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

ScriptedReply whole_reply(int status, std::string body, std::string content_type) {
    ScriptedReply reply;
    reply.status = status;
    reply.content_type = std::move(content_type);
    // A single unchunked piece, so serve_post sends it with set_content unless hang or cut_off is
    // set afterwards.
    reply.chunks.push_back(std::move(body));
    return reply;
}

ScriptedReply streamed_reply(std::vector<std::string> pieces, std::string content_type) {
    ScriptedReply reply;
    reply.content_type = std::move(content_type);
    reply.chunks = std::move(pieces);
    reply.chunked = true;
    return reply;
}

std::vector<std::string> split_every(const std::string& body, std::size_t size) {
    std::vector<std::string> pieces;
    // For example, "abcde" with size 2 gives "ab", "cd" and "e". An empty body gives no pieces.
    for (std::size_t i = 0; i < body.size(); i += size) pieces.push_back(body.substr(i, size));
    return pieces;
}

FakeModelServer::FakeModelServer() : server_(std::make_unique<httplib::Server>()) {
    // One request per connection: an idle kept-alive connection would hold up shutdown.
    server_->set_keep_alive_max_count(1);
    fallback_ = [](const ReceivedRequest&) {
        ScriptedReply reply;
        reply.status = 500;
        reply.chunks = {R"({"error":{"message":"no reply scripted"}})"};
        return reply;
    };
    // bind_to_any_port picks a free port, which base_url then reports. Listening starts only after
    // binding, so the port is known when the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

FakeModelServer::~FakeModelServer() {
    {
        std::lock_guard lock(mutex_);
        // stopping_ is set and waiters are woken before stop(), so a handler parked in
        // wait_released returns. Without this, join would wait on that handler forever.
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeModelServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeModelServer::push(ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(reply));
}

void FakeModelServer::set_fallback(std::function<ScriptedReply(const ReceivedRequest&)> fallback) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(fallback);
}

void FakeModelServer::release() {
    {
        std::lock_guard lock(mutex_);
        // The flag is never reset, so a reply that hangs after this call does not wait at all.
        released_ = true;
    }
    changed_.notify_all();
}

std::vector<ReceivedRequest> FakeModelServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeModelServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool FakeModelServer::wait_for_requests(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= count; });
}

ScriptedReply FakeModelServer::next_reply(const ReceivedRequest& request) {
    std::function<ScriptedReply(const ReceivedRequest&)> fallback;
    {
        std::lock_guard lock(mutex_);
        // The request is recorded before the reply is chosen, and waiters are notified on both
        // paths, so wait_for_requests wakes as soon as the request arrives.
        requests_.push_back(request);
        if (!queue_.empty()) {
            auto reply = std::move(queue_.front());
            queue_.pop_front();
            changed_.notify_all();
            return reply;
        }
        fallback = fallback_;
    }
    changed_.notify_all();
    // The fallback is copied under the lock and called outside it. It can therefore call push,
    // requests or set_fallback without deadlocking on the non-recursive mutex.
    return fallback(request);
}

void FakeModelServer::wait_released() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return released_ || stopping_; });
}

void FakeModelServer::serve_post(const std::string& path) {
    server_->Post(path, [this](const httplib::Request& req, httplib::Response& res) {
        ReceivedRequest recorded{req.method, req.path, {}, req.body};
        for (const auto& [name, value] : req.headers) recorded.headers[lower(name)] = value;
        // Held by shared_ptr because the chunked provider lambda keeps it and is called after this
        // handler returns.
        auto reply = std::make_shared<ScriptedReply>(next_reply(recorded));
        if (reply->hang && reply->hang_after_chunks == 0) wait_released();
        res.status = reply->status;
        for (const auto& [name, value] : reply->headers) res.set_header(name, value);
        // Only a reply that is not hung, not cut off and not chunked, with at most one piece, goes
        // out whole with a Content-Length.
        if (!reply->hang && !reply->cut_off && !reply->chunked && reply->chunks.size() <= 1) {
            res.set_content(reply->chunks.empty() ? std::string() : reply->chunks.front(),
                            reply->content_type);
            return;
        }
        res.set_chunked_content_provider(
            reply->content_type,
            [this, reply, next = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                // Waits once, before the piece numbered hang_after_chunks. With three pieces and
                // hang_after_chunks 2, two pieces are written and the third call waits for
                // release. If hang_after_chunks equals the piece count, the wait comes just before
                // the body ends; above the count there is no wait. Clearing hang stops later calls
                // from waiting again.
                if (reply->hang && next == reply->hang_after_chunks && reply->hang_after_chunks > 0) {
                    wait_released();
                    reply->hang = false;
                }
                if (next < reply->chunks.size()) {
                    const auto& chunk = reply->chunks[next++];
                    return sink.write(chunk.data(), chunk.size());
                }
                if (reply->cut_off) return false;  // drops the connection mid-body
                sink.done();
                return true;
            });
    });
}

}  // namespace orvik::testing
