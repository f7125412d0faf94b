/*
 * Serves the page and its command channel over plain HTTP on 127.0.0.1. Every request first passes
 * a Host and Origin check. Packed page files are served without credentials, and everything else
 * needs the Bearer token made at start, which page_url carries in its fragment. POST /invoke hands
 * {cmd, args} to the RequestHandler and blocks its worker until the Reply arrives. GET /events is
 * a server-sent event stream fed by publish through per-subscriber queues under one mutex and
 * condition variable. The destructor raises the stop flags, wakes streams, stops the server and
 * joins the listening thread.
 */
#include "shell/headless/bridge.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "shell/assets.hpp"

namespace orvik::shell::headless {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A stream idle this long gets a comment line.
constexpr auto kKeepAlive = 15s;
// Lines a subscriber may have waiting before publish drops it.
constexpr std::size_t kMaxQueuedEvents = 4096;
// Largest request body accepted: 16 MiB.
constexpr std::size_t kMaxRequestBytes = 16u * 1024 * 1024;

// 32 random bytes, written as 64 lowercase hex characters.
Result<std::string> random_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return fail(std::string("no random bytes for the bridge token"));
    std::string token;
    for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
    return token;
}

bool same_secret(std::string_view a, std::string_view b) {
    // The comparison takes the same time whatever the contents. Only a length mismatch returns
    // early.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// One open event stream: what was published since it connected.
struct Subscriber {
    // Each entry is already a complete event-stream chunk ending in a blank line.
    std::deque<std::string> lines;
    bool closed = false;
};

}  // namespace

struct Bridge::Impl {
    httplib::Server server;
    std::thread thread;
    std::uint16_t port = 0;
    std::string token;
    RequestHandler handler;

    std::mutex mutex;
    std::condition_variable changed;
    std::list<std::shared_ptr<Subscriber>> subscribers;
    bool stopping = false;
    // Atomic because waiting invoke calls read it without taking `mutex`.
    std::atomic<bool> shutting_down{false};

    bool own_host(const std::string& host) const {
        return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
    }

    // Another site in the same browser may send requests here, but it cannot
    // name this host in its Origin or (after DNS tricks) in its Host header.
    bool foreign(const httplib::Request& request) const {
        if (!own_host(request.get_header_value("Host"))) return true;
        // A request with no Origin header is judged on Host alone.
        if (request.has_header("Origin")) {
            auto origin = request.get_header_value("Origin");
            if (origin != fmt::format("http://127.0.0.1:{}", port) &&
                origin != fmt::format("http://localhost:{}", port))
                return true;
        }
        return false;
    }

    bool authorised(const httplib::Request& request) const {
        auto value = request.get_header_value("Authorization");
        constexpr std::string_view scheme = "Bearer ";
        // "Bearer abc" compares "abc" against the token. Any other scheme or case fails.
        return value.starts_with(scheme) && same_secret(std::string_view(value).substr(scheme.size()), token);
    }

    static void json_reply(httplib::Response& response, int status, const json& body) {
        response.status = status;
        response.set_header("Cache-Control", "no-store");
        response.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
    }

    void invoke(const httplib::Request& request, httplib::Response& response) {
        // Parsing never throws. Bad JSON gives a discarded value and a 400.
        auto body = json::parse(request.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("cmd") || !body["cmd"].is_string()) {
            json_reply(response, 400,
                       {{"error", "invalid request: expected {\"cmd\": name, \"args\": {…}}"}});
            return;
        }
        std::string cmd = body["cmd"].get<std::string>();
        json args = body.contains("args") && !body["args"].is_null() ? body["args"] : json::object();

        struct Waiter {
            std::mutex mutex;
            std::condition_variable done;
            std::optional<Result<json>> reply;
        };
        auto waiter = std::make_shared<Waiter>();
        Reply reply = [waiter](Result<json> result) {
            std::lock_guard lock(waiter->mutex);
            // The first result wins. Later calls, including the fallback "not found", are ignored.
            if (waiter->reply) return;
            waiter->reply = std::move(result);
            waiter->done.notify_all();
        };
        // The handler may answer inline or later from another thread. Either way this worker waits
        // below.
        if (!handler(cmd, std::move(args), reply)) reply(fail(fmt::format("Command {} not found", cmd)));
        std::unique_lock lock(waiter->mutex);
        // Wakes every 200 ms to check for shutdown. A command still pending then gets a bare 503.
        while (!waiter->done.wait_for(lock, 200ms, [&] { return waiter->reply.has_value(); })) {
            if (shutting_down) {
                response.status = 503;
                return;
            }
        }
        // A command's own failure is still HTTP 200, with the message under "error".
        if (*waiter->reply)
            json_reply(response, 200, {{"ok", **waiter->reply}});
        else
            json_reply(response, 200, {{"error", waiter->reply->error()}});
    }

    void events(httplib::Response& response) {
        auto subscriber = std::make_shared<Subscriber>();
        {
            std::lock_guard lock(mutex);
            // The first chunk tells the client the stream is open before any event exists.
            subscriber->lines.push_back(": connected\n\n");
            subscribers.push_back(subscriber);
        }
        response.set_header("Cache-Control", "no-store");
        response.set_chunked_content_provider(
            "text/event-stream",
            [this, subscriber](std::size_t, httplib::DataSink& sink) {
                std::unique_lock lock(mutex);
                // Waits up to 15 s for work. On timeout a keep-alive comment is queued so the
                // stream stays active.
                if (!changed.wait_for(lock, kKeepAlive, [&] {
                        return stopping || subscriber->closed || !subscriber->lines.empty();
                    }))
                    subscriber->lines.push_back(": keep-alive\n\n");
                // Ending the stream on stop or overflow drops whatever is still queued for it.
                if (stopping || subscriber->closed) return false;
                std::string out;
                while (!subscriber->lines.empty()) {
                    out += subscriber->lines.front();
                    subscriber->lines.pop_front();
                }
                // The mutex is released before the write, so a slow client cannot hold up publish
                // or other streams.
                lock.unlock();
                return sink.write(out.data(), out.size());
            },
            [this, subscriber](bool) {
                std::lock_guard lock(mutex);
                subscribers.remove(subscriber);
            });
    }

    void serve_asset(const httplib::Request& request, httplib::Response& response,
                     const EmbeddedAsset& asset) {
        auto bytes = decompress_asset(asset);
        if (!bytes) {
            response.status = 500;
            return;
        }
        response.status = 200;
        response.set_header("Cache-Control", "no-store");
        response.set_header("X-Content-Type-Options", "nosniff");
        // The security policy goes only on the page document, not on scripts or styles.
        if (asset.path == kPageDocumentPath) {
            response.set_header("Content-Security-Policy", std::string(kPageContentSecurityPolicy));
        }
        // HEAD gets status and headers but no body.
        if (request.method == "HEAD") {
            response.set_header("Content-Type", std::string(asset.mime));
            return;
        }
        response.set_content(std::move(*bytes), std::string(asset.mime).c_str());
    }

    void route(const httplib::Request& request, httplib::Response& response) {
        if (foreign(request)) {
            response.status = 403;
            return;
        }
        // The page files hold no secret; a browser loads them before it has the token.
        if (request.method == "GET" || request.method == "HEAD") {
            if (request.path != "/events") {
                // A GET for a path with no packed file falls through to the token check. Without a
                // token, /missing.js gets 401 rather than 404.
                if (const auto* asset = find_asset(resolve_asset_path(request.path))) {
                    serve_asset(request, response, *asset);
                    return;
                }
            }
        }
        if (!authorised(request)) {
            response.status = 401;
            return;
        }
        if (request.path == "/invoke" && request.method == "POST") return invoke(request, response);
        if (request.path == "/events" && request.method == "GET") return events(response);
        response.status = 404;
    }
};

Bridge::Bridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Bridge>> Bridge::start(std::uint16_t port, RequestHandler handler) {
    auto impl = std::make_unique<Impl>();
    impl->token = ORVIK_TRY(random_token());
    impl->handler = std::move(handler);
    auto* raw = impl.get();
    // Streams and waiting commands each hold a worker.
    impl->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    impl->server.set_payload_max_length(kMaxRequestBytes);
    // Idle connections are let go soon, so a stop never waits long for them.
    impl->server.set_keep_alive_timeout(2);
    impl->server.set_write_timeout(30, 0);
    auto handle = [raw](const httplib::Request& request, httplib::Response& response) {
        raw->route(request, response);
    };
    // Every method goes to `route`, which alone decides what each request gets.
    impl->server.Get(".*", handle);
    impl->server.Post(".*", handle);
    impl->server.Put(".*", handle);
    impl->server.Delete(".*", handle);
    impl->server.Patch(".*", handle);
    impl->server.Options(".*", handle);
    if (port == 0) {
        // Port 0 lets the system pick a free port, and the picked port is stored for the Host and
        // Origin checks.
        int bound = impl->server.bind_to_any_port("127.0.0.1");
        if (bound <= 0) return fail(std::string("could not listen on 127.0.0.1"));
        impl->port = static_cast<std::uint16_t>(bound);
    } else {
        if (!impl->server.bind_to_port("127.0.0.1", port))
            return fail(fmt::format("could not listen on 127.0.0.1:{}", port));
        impl->port = port;
    }
    // The thread uses the raw Impl pointer. That is valid because the Impl lives in the Bridge and
    // the destructor joins this thread.
    impl->thread = std::thread([raw] { raw->server.listen_after_bind(); });
    return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

Bridge::~Bridge() {
    // Set first, so waiting invoke calls give up on their next 200 ms wake.
    impl_->shutting_down = true;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t Bridge::port() const { return impl_->port; }
const std::string& Bridge::token() const { return impl_->token; }
std::string Bridge::page_url() const {
    // The token rides in the fragment, which browsers do not send in the HTTP request for the
    // page.
    return fmt::format("http://127.0.0.1:{}/#token={}", impl_->port, impl_->token);
}

void Bridge::publish(const json& event) {
    // Serialised once and shared by every subscriber's queue.
    auto line = fmt::format("data: {}\n\n", event.dump(-1, ' ', false, json::error_handler_t::replace));
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& subscriber : impl_->subscribers) {
            // A stream that stopped reading is dropped rather than left to grow.
            if (subscriber->lines.size() >= kMaxQueuedEvents) {
                subscriber->closed = true;
                continue;
            }
            subscriber->lines.push_back(line);
        }
    }
    impl_->changed.notify_all();
}

}  // namespace orvik::shell::headless
