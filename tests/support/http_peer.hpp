#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/message.hpp"

namespace orvik::testing {

// One request as the peer received it.
struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    std::string query;  // without "?"
    http::Headers headers;
    std::string body;
    std::size_t connection = 0;  // 1-based number of the connection it came on

    std::optional<std::string> header(std::string_view name) const {
        return http::find_header(headers, name);
    }
};

// The first value of `name` in a query string, percent-decoded the way web
// servers read forms ("+" is a space); none when the parameter is absent.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

// What the peer does with one request.
struct Reply {
    struct Piece {
        std::chrono::milliseconds delay{0};  // pause before the piece is sent
        std::string data;
    };
    enum class Action {
        Respond,           // status, headers, body (or pieces)
        Hang,              // read the request, answer nothing until released
        HangAfterHeaders,  // send status and headers, then nothing until released
        Close,             // close the connection without answering
        CloseMidBody,      // announce the whole body, send half of it, close
    };

    int status = 200;
    std::string reason;  // empty: the standard phrase
    http::Headers headers;
    std::string body;
    // When set, the body goes out as these pieces: chunked, unless the
    // headers carry a Content-Length of their own.
    std::vector<Piece> pieces;
    std::chrono::milliseconds delay{0};  // before the status line
    Action action = Action::Respond;

    static Reply text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
    static Reply json(int status, std::string body);
    static Reply redirect(int status, std::string location);
    static Reply stream(std::vector<Piece> pieces, std::string content_type = "text/event-stream");
    static Reply hang();
    static Reply close();
};

// A scripted HTTP/1.1 server on 127.0.0.1 (port 0), plain or TLS with a
// self-signed certificate made at start. Scripted replies are used in order;
// then exact routes; then the handler; otherwise 404. Destruction releases
// every hang and closes every connection, so it never blocks a test.
class HttpPeer {
public:
    using Handler = std::function<Reply(const RecordedRequest&)>;
    struct Options {
        bool tls = false;
    };

    HttpPeer();
    explicit HttpPeer(Options options);
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    void enqueue(Reply reply);
    void route(std::string method, std::string path, Handler handler);
    void set_handler(Handler handler);

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" (https with TLS).
    std::string origin() const;
    std::string url(std::string_view path_and_query = "/") const;

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Waits (bounded, real time) until `count` requests have arrived.
    bool wait_for_requests(std::size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    std::size_t connections_accepted() const;

    // Ends every current hang; the peer stays up.
    void release_hangs();
    void stop();

    // PEM file of the certificate the TLS peers present, to trust it as a root
    // in tests. Valid for localhost, 127.0.0.1, ::1, *.peer.test and vault,
    // paperless, obsidian, bookstack, searxng, qdrant and models .test.
    static const std::string& certificate_file();

private:
    struct Connection;
    void accept_loop();
    void serve(std::shared_ptr<Connection> connection);
    Reply choose_reply(const RecordedRequest& request);
    // Waits up to `delay`; false when the peer stops or hangs are released first.
    bool pause(std::chrono::milliseconds delay, std::uint64_t hang_generation, bool until_released);

    Options options_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    void* tls_context_ = nullptr;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::uint64_t hang_generation_ = 0;
    std::deque<Reply> script_;
    std::map<std::pair<std::string, std::string>, Handler> routes_;
    Handler handler_;
    std::vector<RecordedRequest> requests_;
    std::size_t connections_ = 0;
    std::map<std::size_t, int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace orvik::testing
