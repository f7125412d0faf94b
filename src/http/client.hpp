#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/request_context.hpp"
#include "http/errors.hpp"
#include "http/message.hpp"

namespace orvik::http {

// What a client is built from; everything else stays at the client's default
// (no User-Agent, "Accept: */*", no cookies, idle connections closed after
// 90 s, proxies from the environment).
struct ClientSettings {
    std::optional<std::chrono::milliseconds> connect_timeout;  // resolve + TCP + TLS
    std::optional<std::chrono::milliseconds> total_timeout;    // connect until the last body byte
    std::optional<std::size_t> idle_per_host;                  // none: no limit
    bool follow_redirects = true;                              // at most 10 in a row
    // Skips certificate checks, but only ever for localhost, 127.0.0.0/8 and ::1.
    bool accept_invalid_certs = false;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // Cap on the body read into memory (or streamed) for a 2xx answer.
    std::size_t max_body_bytes = kDefaultMaxBodyBytes;
    // stream() only: the body of every final answer, whatever its status,
    // goes to the handler, and a body that breaks off (a time-out, a closed
    // connection) still yields the Response, with body_error set.
    bool stream_every_answer = false;
    // "host:port:address" entries that replace name resolution for this request.
    std::vector<std::string> resolve;
    // The request the transfer belongs to; when empty the thread's current
    // context, if any. The transfer aborts within a fraction of a second of
    // the context ending.
    std::optional<core::RequestContext> context;
};

using Outcome = std::expected<Response, Error>;
// Receives body bytes as they arrive; returning false stops the transfer
// early (not an error).
using ChunkHandler = std::function<bool(std::string_view chunk)>;

// A process-wide HTTP client; copies share one connection pool. Safe to use
// from any number of threads at once.
class Client {
public:
    // The whole answer, body read into memory. Any status is a Response; use
    // ensure_http_success to turn answers outside 2xx into an error text.
    Outcome send(const Request& request) const;
    // Like send, but a 2xx body goes to `on_chunk` as it arrives and the
    // returned Response has an empty body. Other answers are read whole (up to
    // the error-body cap) as with send.
    Outcome stream(const Request& request, const ChunkHandler& on_chunk) const;

    const std::string& name() const;
    const ClientSettings& settings() const;
    // New connections this client has opened so far.
    std::uint64_t connections_opened() const;

    struct Impl;
    explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<Impl> impl_;
};

// Builds a client. When that fails an error is logged and the client fails
// every request with a builder error: it never falls back to default settings.
Client build_http_client(const ClientSettings& settings, std::string_view name);

// The named process-wide clients, each built on first use.
const Client& llm_http_client();          // "LLM": 10 s / 300 s, 3 idle, redirects followed
const Client& search_http_client();       // "search": 5 s / 15 s, 5 idle, redirects followed
const Client& obsidian_http_client();     // "Obsidian": 5 s / 15 s, 3 idle, relaxed certificates on loopback
const Client& no_redirect_http_client();  // "search-no-redirect": 5 s / 15 s, 5 idle, no redirects
const Client& qdrant_http_client();       // "Qdrant": 5 s / 30 s, 3 idle, redirects followed
const Client& service_http_client();      // the service connector's: 3 s / 8 s, no redirects

// Request headers that carry credentials; dropped on a redirect to another origin.
bool is_credential_header(std::string_view name);

namespace testing {

// Applied to every request of every client while set; tests only.
struct Overrides {
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> total_timeout;
    // "host:port:127.0.0.1" entries, so a named host reaches a loopback peer.
    std::vector<std::string> resolve;
    // Extra trust root (PEM file) for the peer's self-signed certificate.
    std::string ca_file;
    // Makes the next builds fail, to show that a client fails closed.
    bool fail_builds = false;
};

class ScopedOverrides {
public:
    explicit ScopedOverrides(Overrides overrides);
    ~ScopedOverrides();
    ScopedOverrides(const ScopedOverrides&) = delete;
    ScopedOverrides& operator=(const ScopedOverrides&) = delete;

private:
    std::shared_ptr<const Overrides> previous_;
};

}  // namespace testing
}  // namespace orvik::http
