#include "http/client.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "support/fake_clock.hpp"
#include "support/http_peer.hpp"

namespace orvik::http {
namespace {

using namespace std::chrono_literals;
using orvik::testing::HttpPeer;
using orvik::testing::Reply;

// Loopback tests must never be sent through a proxy from the environment.
class NoProxyEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
    }
};
const auto* const g_no_proxy = ::testing::AddGlobalTestEnvironment(new NoProxyEnvironment);

// A listening socket nobody accepts on: TCP connects through the kernel's
// backlog, but a TLS handshake never gets an answer.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 16);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
    SilentListener listener;
    return listener.port();
}

Client test_client(std::chrono::milliseconds connect = 2s, std::chrono::milliseconds total = 5s,
                   bool follow = true, bool relaxed = false) {
    ClientSettings settings;
    settings.connect_timeout = connect;
    settings.total_timeout = total;
    settings.follow_redirects = follow;
    settings.accept_invalid_certs = relaxed;
    return build_http_client(settings, "test");
}

Request make(std::string method, std::string url, std::string body = {}, Headers headers = {}) {
    Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.body = std::move(body);
    request.headers = std::move(headers);
    return request;
}

Request get(std::string url, Headers headers = {}) {
    return make("GET", std::move(url), {}, std::move(headers));
}

Request capped(Request request, std::size_t cap) {
    request.max_body_bytes = cap;
    return request;
}

Request under(Request request, core::RequestContext context) {
    request.context = std::move(context);
    return request;
}

orvik::http::testing::Overrides overrides() { return {}; }

TEST(HttpClient, SendsWhatTheCallerAsksAndNothingMore) {
    HttpPeer peer;
    peer.route("POST", "/api/items",
               [](const auto& request) { return Reply::json(201, "{\"got\":" + request.body + "}"); });
    auto client = test_client();

    auto created = client.send(make("POST", peer.url("/api/items?page=2"), "{\"a\":1}",
                                    {{"Content-Type", "application/json"}, {"X-Custom", "1"}}));
    ASSERT_TRUE(created) << format_error_chain("request failed", created.error());
    EXPECT_EQ(created->status, 201);
    EXPECT_EQ(created->reason, "Created");
    EXPECT_EQ(created->body, "{\"got\":{\"a\":1}}");
    EXPECT_EQ(created->header("content-type"), "application/json");

    ASSERT_TRUE(client.send(get(peer.url("/plain"), {{"Accept", "application/json"}})));
    ASSERT_TRUE(client.send(make("DELETE", peer.url("/gone"))));
    ASSERT_TRUE(client.send(make("PUT", peer.url("/raw"), "bytes")));

    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/items?page=2");
    EXPECT_EQ(seen[0].body, "{\"a\":1}");
    EXPECT_EQ(seen[0].header("x-custom"), "1");
    for (const auto& request : seen) {
        EXPECT_FALSE(request.header("user-agent")) << "no User-Agent is sent";
        EXPECT_FALSE(request.header("cookie"));
        EXPECT_FALSE(request.header("expect"));
    }
    EXPECT_EQ(seen[0].header("accept"), "*/*");
    EXPECT_EQ(seen[1].header("accept"), "application/json") << "the caller's Accept replaces the default";
    EXPECT_EQ(seen[2].method, "DELETE");
    EXPECT_EQ(seen[3].method, "PUT");
    EXPECT_EQ(seen[3].body, "bytes");
    EXPECT_FALSE(seen[3].header("content-type")) << "no form type is invented for a raw body";
}

TEST(HttpClient, BadRequestsFailBeforeAnythingIsSent) {
    HttpPeer peer;
    auto client = test_client();
    struct Case {
        const char* name;
        Request request;
        const char* cause;
    };
    const Case cases[] = {
        {"not a url", get("no scheme here"), "relative URL without a base"},
        {"scheme", get("ftp://127.0.0.1:" + std::to_string(peer.port()) + "/"), "URL scheme is not allowed"},
        {"header name", get(peer.url("/"), {{"Bad Name", "v"}}), "invalid HTTP header name"},
        {"header value", get(peer.url("/"), {{"X-Injected", "v\r\nEvil: 1"}}),
         "failed to parse header value"},
    };
    for (const auto& c : cases) {
        auto outcome = client.send(c.request);
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error().kind, ErrorKind::Builder) << c.name;
        ASSERT_FALSE(outcome.error().causes.empty());
        EXPECT_EQ(outcome.error().causes.front(), c.cause) << c.name;
        EXPECT_TRUE(classify_http_error(outcome.error()).find("[other: ") != std::string::npos) << c.name;
    }
    EXPECT_EQ(peer.request_count(), 0u);
}

TEST(HttpClient, TransportFailureTexts) {
    HttpPeer peer;
    SilentListener silent;
    auto port = closed_port();
    auto client = test_client(300ms, 400ms);
    struct Case {
        const char* name;
        std::function<void()> script;
        std::string url;
        ErrorKind kind;
        const char* word;
        bool timeout;
    };
    const Case cases[] = {
        {"connection refused", [] {}, fmt::format("http://127.0.0.1:{}/x", port), ErrorKind::Request,
         "connect", false},
        {"TLS handshake never answered", [] {}, fmt::format("https://127.0.0.1:{}/x", silent.port()),
         ErrorKind::Request, "connect", true},
        {"no answer in time", [&] { peer.enqueue(Reply::hang()); }, peer.url("/x"), ErrorKind::Request,
         "timeout", true},
        {"body stalls",
         [&] {
             auto reply = Reply::text(200, std::string(100, 'a'));
             reply.action = Reply::Action::HangAfterHeaders;
             peer.enqueue(reply);
         },
         peer.url("/x"), ErrorKind::Body, "timeout", true},
        {"closed without answer", [&] { peer.enqueue(Reply::close()); }, peer.url("/x"), ErrorKind::Request,
         "request", false},
        {"closed mid-body",
         [&] {
             auto reply = Reply::text(200, std::string(100, 'a'));
             reply.action = Reply::Action::CloseMidBody;
             peer.enqueue(reply);
         },
         peer.url("/x"), ErrorKind::Body, "body", false},
    };
    for (const auto& c : cases) {
        c.script();
        auto outcome = client.send(get(c.url));
        ASSERT_FALSE(outcome) << c.name;
        const auto& error = outcome.error();
        EXPECT_EQ(error.kind, c.kind) << c.name << ": " << classify_http_error(error);
        EXPECT_EQ(error.timeout, c.timeout) << c.name;
        auto classified = classify_http_error(error);
        EXPECT_EQ(classified.rfind(error.description() + " [" + c.word + ": ", 0), 0u)
            << c.name << ": " << classified;
        auto chain = format_error_chain("Connection failed", error);
        EXPECT_EQ(chain.rfind("Connection failed: " + error.description() + " -> ", 0), 0u) << chain;
        peer.release_hangs();
    }
}

TEST(HttpClient, ErrorTextsCarryNoUserinfoOrQuery) {
    auto client = test_client();
    auto outcome =
        client.send(get(fmt::format("http://admin:hunter2@127.0.0.1:{}/x?token=abc#frag", closed_port())));
    ASSERT_FALSE(outcome);
    auto text =
        format_error_chain("Connection failed", outcome.error()) + classify_http_error(outcome.error());
    for (const char* secret : {"admin", "hunter2", "token", "abc", "frag"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " leaked into: " << text;
    EXPECT_NE(text.find("for url (http://127.0.0.1:"), std::string::npos);
}

TEST(HttpClient, EnsureSuccessOnRealAnswers) {
    HttpPeer peer;
    std::string long_body;
    for (int i = 0; i < 1000; ++i) long_body += "\xC3\xA9";  // 1000 characters, 2000 bytes
    struct Case {
        Reply reply;
        std::string expected;  // "" when it passes
    };
    auto cut_mid_body = Reply::text(500, "never complete");
    cut_mid_body.action = Reply::Action::CloseMidBody;
    const Case cases[] = {
        {Reply::text(204, ""), ""},
        {Reply::text(299, "fine"), ""},
        {Reply::text(300, long_body), "LLM HTTP 300 Multiple Choices: " + long_body.substr(0, 600)},
        {Reply::redirect(302, "/elsewhere"), "LLM HTTP 302 Found: "},
        {Reply::text(599, long_body), "LLM HTTP 599 <unknown status code>: " + long_body.substr(0, 600)},
        {cut_mid_body, "LLM HTTP 500 Internal Server Error: "},
    };
    auto client = test_client(2s, 5s, false);
    for (const auto& c : cases) {
        peer.enqueue(c.reply);
        auto outcome = client.send(get(peer.url("/v1/chat")));
        ASSERT_TRUE(outcome) << c.reply.status << " " << format_error_chain("x", outcome.error());
        auto checked = ensure_http_success(*outcome, "LLM");
        if (c.expected.empty())
            EXPECT_TRUE(checked) << c.reply.status;
        else
            EXPECT_EQ(checked.error(), c.expected);
    }
}

TEST(HttpClient, BodySizeCaps) {
    HttpPeer peer;
    auto client = test_client();
    peer.enqueue(Reply::text(200, std::string(2000, 'x')));
    auto too_big = client.send(capped(get(peer.url("/big")), 1000));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().kind, ErrorKind::Body);
    EXPECT_EQ(too_big.error().causes.front(), "response body is larger than the limit of 1000 bytes");

    peer.enqueue(Reply::text(500, std::string(200 * 1024, 'e')));
    auto error_body = client.send(get(peer.url("/fails")));
    ASSERT_TRUE(error_body);
    EXPECT_EQ(error_body->body.size(), kMaxErrorBodyBytes);
    EXPECT_TRUE(error_body->body_truncated);

    peer.enqueue(Reply::stream({{0ms, std::string(600, 's')}, {0ms, std::string(600, 's')}}));
    std::size_t streamed = 0;
    auto stream = client.stream(capped(get(peer.url("/stream")), 1000), [&](std::string_view chunk) {
        streamed += chunk.size();
        return true;
    });
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().kind, ErrorKind::Body);
    EXPECT_LE(streamed, 1000u);
}

TEST(HttpClient, StreamsChunksAsTheyArrive) {
    HttpPeer peer;
    auto client = test_client();
    peer.enqueue(
        Reply::stream({{0ms, "data: one\n\n"}, {30ms, "data: two\n\n"}, {30ms, "data: [DONE]\n\n"}}));
    std::string received;
    int chunks = 0;
    auto outcome = client.stream(get(peer.url("/v1/chat/completions")), [&](std::string_view chunk) {
        received += chunk;
        ++chunks;
        return true;
    });
    ASSERT_TRUE(outcome) << format_error_chain("stream", outcome.error());
    EXPECT_EQ(outcome->status, 200);
    EXPECT_TRUE(outcome->body.empty());
    EXPECT_EQ(received, "data: one\n\ndata: two\n\ndata: [DONE]\n\n");
    EXPECT_GE(chunks, 2) << "pieces sent apart arrive apart";

    // The handler may stop early; that is not an error.
    peer.enqueue(Reply::stream({{0ms, "first"}, {20ms, "second"}, {20ms, "third"}}));
    std::string first;
    auto stopped = client.stream(get(peer.url("/s")), [&](std::string_view chunk) {
        first += chunk;
        return false;
    });
    ASSERT_TRUE(stopped);
    EXPECT_EQ(first, "first");

    // An error answer is read whole for the error text instead of streamed.
    peer.enqueue(Reply::json(401, "{\"error\":\"bad key\"}"));
    bool called = false;
    auto refused = client.stream(get(peer.url("/s")), [&](std::string_view) { return called = true; });
    ASSERT_TRUE(refused);
    EXPECT_FALSE(called);
    EXPECT_EQ(ensure_http_success(*refused, "LLM").error(),
              "LLM HTTP 401 Unauthorized: {\"error\":\"bad key\"}");
}

TEST(HttpClient, StreamStillArrivingAtTheTotalTimeoutFails) {
    HttpPeer peer;
    auto client = test_client(1s, 300ms);
    peer.enqueue(Reply::stream({{0ms, "data: a\n\n"}, {2000ms, "data: b\n\n"}}));
    std::string received;
    auto outcome = client.stream(get(peer.url("/v1/chat/completions")), [&](std::string_view chunk) {
        received += chunk;
        return true;
    });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, ErrorKind::Body);
    EXPECT_TRUE(outcome.error().timeout);
    EXPECT_EQ(received, "data: a\n\n");
}

TEST(HttpClient, RedirectPolicyPerNamedClient) {
    HttpPeer peer;
    peer.route("GET", "/start", [](const auto&) { return Reply::redirect(302, "/end"); });
    peer.route("GET", "/end", [](const auto&) { return Reply::text(200, "arrived"); });
    struct Case {
        const Client* client;
        int status;
    };
    const Case cases[] = {
        {&llm_http_client(), 200},    {&search_http_client(), 200},      {&obsidian_http_client(), 200},
        {&qdrant_http_client(), 200}, {&no_redirect_http_client(), 302}, {&service_http_client(), 302},
    };
    for (const auto& c : cases) {
        auto outcome = c.client->send(get(peer.url("/start")));
        ASSERT_TRUE(outcome) << c.client->name();
        EXPECT_EQ(outcome->status, c.status) << c.client->name();
        if (c.status == 302) {
            EXPECT_EQ(outcome->header("location"), "/end");
        }
    }
}

TEST(HttpClient, NamedClientSettings) {
    struct Case {
        const Client* client;
        const char* name;
        std::chrono::seconds connect;
        std::chrono::seconds total;
        std::optional<std::size_t> idle;
        bool redirects;
        bool relaxed;
    };
    const Case cases[] = {
        {&llm_http_client(), "LLM", 10s, 300s, 3, true, false},
        {&search_http_client(), "search", 5s, 15s, 5, true, false},
        {&obsidian_http_client(), "Obsidian", 5s, 15s, 3, true, true},
        {&no_redirect_http_client(), "search-no-redirect", 5s, 15s, 5, false, false},
        {&qdrant_http_client(), "Qdrant", 5s, 30s, 3, true, false},
        {&service_http_client(), "service", 3s, 8s, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        const auto& settings = c.client->settings();
        EXPECT_EQ(c.client->name(), c.name);
        EXPECT_EQ(settings.connect_timeout, c.connect) << c.name;
        EXPECT_EQ(settings.total_timeout, c.total) << c.name;
        EXPECT_EQ(settings.idle_per_host, c.idle) << c.name;
        EXPECT_EQ(settings.follow_redirects, c.redirects) << c.name;
        EXPECT_EQ(settings.accept_invalid_certs, c.relaxed) << c.name;
    }
    EXPECT_EQ(&llm_http_client(), &llm_http_client()) << "built once";
}

TEST(HttpClient, OverridesShortenNamedClientTimeouts) {
    HttpPeer peer;
    peer.enqueue(Reply::hang());
    auto shorter_timeout = overrides();
    shorter_timeout.total_timeout = 200ms;
    orvik::http::testing::ScopedOverrides shorter(shorter_timeout);
    auto started = std::chrono::steady_clock::now();
    auto outcome = search_http_client().send(get(peer.url("/api/search")));
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(HttpClient, CredentialsStayWithTheirOrigin) {
    HttpPeer origin;
    HttpPeer other;  // another port is another origin
    origin.route("GET", "/same", [](const auto&) { return Reply::redirect(302, "/landed"); });
    origin.route("GET", "/landed", [](const auto&) { return Reply::text(200, "ok"); });
    origin.route("GET", "/away", [&](const auto&) { return Reply::redirect(302, other.url("/landed")); });
    other.route("GET", "/landed", [](const auto&) { return Reply::text(200, "ok"); });
    const Headers credentials = {{"Authorization", "Bearer secret-token"},
                                 {"x-api-key", "anthropic-key"},
                                 {"api-key", "qdrant-key"},
                                 {"Cookie", "session=1"},
                                 {"X-N8N-API-KEY", "n8n-key"},
                                 {"X-Trace", "kept"}};
    auto client = test_client();

    ASSERT_TRUE(client.send(get(origin.url("/same"), credentials)));
    auto same = origin.requests().back();
    EXPECT_EQ(same.path, "/landed");
    for (const auto& header : credentials) EXPECT_EQ(same.header(header.name), header.value) << header.name;

    ASSERT_TRUE(client.send(get(origin.url("/away"), credentials)));
    ASSERT_EQ(other.request_count(), 1u);
    auto away = other.requests().back();
    for (const char* name : {"Authorization", "x-api-key", "api-key", "Cookie", "X-N8N-API-KEY"})
        EXPECT_FALSE(away.header(name)) << name << " crossed to another origin";
    EXPECT_EQ(away.header("X-Trace"), "kept");
}

TEST(HttpClient, RedirectMethodsAndLimits) {
    HttpPeer peer;
    peer.route("POST", "/see-other", [](const auto&) { return Reply::redirect(303, "/result"); });
    peer.route("POST", "/temporary", [](const auto&) { return Reply::redirect(307, "/result"); });
    peer.route("GET", "/result", [](const auto&) { return Reply::text(200, "got"); });
    peer.route("POST", "/result", [](const auto& request) { return Reply::text(200, request.body); });
    peer.route("GET", "/loop", [](const auto&) { return Reply::redirect(302, "/loop"); });
    peer.route("GET", "/to-file", [](const auto&) { return Reply::redirect(302, "file:///etc/passwd"); });
    auto client = test_client();

    auto see_other = client.send(make("POST", peer.url("/see-other"), "payload"));
    ASSERT_TRUE(see_other);
    EXPECT_EQ(peer.requests().back().method, "GET");
    EXPECT_EQ(peer.requests().back().body, "");

    auto temporary = client.send(make("POST", peer.url("/temporary"), "payload"));
    ASSERT_TRUE(temporary);
    EXPECT_EQ(temporary->body, "payload") << "307 keeps method and body";

    auto before = peer.request_count();
    auto loop = client.send(get(peer.url("/loop")));
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().kind, ErrorKind::Redirect);
    EXPECT_EQ(loop.error().causes, std::vector<std::string>{"too many redirects"});
    EXPECT_EQ(peer.request_count() - before, 11u) << "the first request and ten redirects";

    auto to_file = client.send(get(peer.url("/to-file")));
    ASSERT_FALSE(to_file);
    EXPECT_EQ(to_file.error().kind, ErrorKind::Redirect);
}

TEST(HttpClient, ReusesConnectionsToOneHost) {
    HttpPeer peer;
    peer.set_handler([](const auto&) { return Reply::json(200, "{}"); });
    auto client = test_client();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.send(get(peer.url("/points"))));
    EXPECT_EQ(peer.connections_accepted(), 1u);
    EXPECT_EQ(client.connections_opened(), 1u);
}

TEST(HttpClient, FailsClosedWhenItCannotBeBuilt) {
    HttpPeer peer;
    std::optional<Client> client;
    {
        auto failing = overrides();
        failing.fail_builds = true;
        orvik::http::testing::ScopedOverrides broken(failing);
        ClientSettings settings;
        settings.connect_timeout = 1s;
        client = build_http_client(settings, "Qdrant");
    }
    auto outcome = client->send(get(peer.url("/collections")));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, ErrorKind::Builder);
    EXPECT_NE(outcome.error().causes.front().find("the Qdrant HTTP client could not be built"),
              std::string::npos);
    EXPECT_EQ(peer.request_count(), 0u) << "no request goes out with default settings";
}

TEST(HttpClient, RelaxedCertificatesOnlyForLoopbackHosts) {
    HttpPeer peer({.tls = true});
    peer.set_handler([](const auto&) { return Reply::json(200, "{\"ok\":true}"); });
    auto port = std::to_string(peer.port());
    auto relaxed = test_client(2s, 5s, true, true);
    auto strict = test_client();
    auto mapped = overrides();
    mapped.resolve = {"vault.test:" + port + ":127.0.0.1"};
    orvik::http::testing::ScopedOverrides named(mapped);
    struct Case {
        const char* name;
        const Client* client;
        std::string url;
        bool reaches;
    };
    const Case cases[] = {
        {"relaxed on 127.0.0.1", &relaxed, peer.url("/vault/"), true},
        {"relaxed on localhost", &relaxed, "https://localhost:" + port + "/vault/", true},
        {"relaxed on another name", &relaxed, "https://vault.test:" + port + "/vault/", false},
        {"strict on 127.0.0.1", &strict, peer.url("/vault/"), false},
    };
    for (const auto& c : cases) {
        auto outcome = c.client->send(get(c.url));
        EXPECT_EQ(outcome.has_value(), c.reaches) << c.name;
        if (!outcome) {
            EXPECT_TRUE(outcome.error().connect) << c.name << ": " << classify_http_error(outcome.error());
        }
    }
    mapped.ca_file = HttpPeer::certificate_file();
    orvik::http::testing::ScopedOverrides trusted(mapped);
    auto verified = strict.send(get("https://vault.test:" + port + "/vault/"));
    ASSERT_TRUE(verified) << classify_http_error(verified.error());
    EXPECT_EQ(verified->status, 200);
}

TEST(HttpClient, EndOfRequestAbortsAStalledTransfer) {
    HttpPeer peer;
    auto client = test_client(5s, 60s);

    core::StopSender stop;
    peer.enqueue(Reply::hang());
    auto stopped_context = core::new_request_context("r1", 60s, stop.receiver());
    auto stopped =
        core::spawn_with_result([&] { return client.send(under(get(peer.url("/hang")), stopped_context)); });
    ASSERT_TRUE(peer.wait_for_requests(1));
    auto asked = std::chrono::steady_clock::now();
    stop.send(true);
    auto outcome = stopped.get();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "aborts within a fraction of a second";
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_TRUE(outcome->error().ended_by_request);
    EXPECT_EQ(outcome->error().causes, std::vector<std::string>{"Response stopped"});

    // The deadline through the injected clock, with the context taken from the thread's slot.
    auto clock = std::make_shared<orvik::test::FakeClock>();
    auto previous = core::set_clock(clock);
    auto reply = Reply::stream({{0ms, "data: a\n\n"}, {60000ms, "never"}});
    peer.enqueue(reply);
    auto expiring = core::new_request_context("r2", 15s);
    auto expired = core::spawn_with_result([&] {
        core::RequestContextScope scope(expiring);
        return client.stream(get(peer.url("/stream")), [](std::string_view) { return true; });
    });
    ASSERT_TRUE(peer.wait_for_requests(2));
    clock->advance(15s);
    auto late = expired.get();
    auto refused = client.send(under(get(peer.url("/never")), expiring));
    core::set_clock(previous);
    ASSERT_TRUE(late);
    ASSERT_FALSE(*late);
    EXPECT_EQ(late->error().causes, std::vector<std::string>{"Request deadline exceeded"});
    EXPECT_FALSE(refused);
    EXPECT_EQ(peer.request_count(), 2u) << "an ended request sends nothing";
}

}  // namespace
}  // namespace orvik::http
