#include "support/http_peer.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "http/errors.hpp"
#include "http/url.hpp"

namespace orvik::testing {
namespace {

// read_request gives up once more than 1 MiB has been buffered without the blank line that ends
// the head.
constexpr std::size_t kMaxHeaderBytes = 1u << 20;

// PEM texts of the shared certificate and key, plus the path of a temporary file that holds the
// certificate PEM.
struct Credentials {
    std::string certificate_pem;
    std::string key_pem;
    std::string certificate_file;
};

// Builds one X.509v3 extension from its OpenSSL config-string form; the certificate is passed as
// both issuer and subject because it signs itself.
void add_extension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) throw std::runtime_error("certificate extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// `write` is any callable that takes the memory BIO; whatever it wrote is copied out as the
// returned string.
std::string to_pem(auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return pem;
}

// Made once per test process: an EC key and a self-signed certificate that
// can also serve as its own trust root.
const Credentials& credentials() {
    // The function-local static is initialised only once, even when several threads call this at
    // the same time, so every TLS peer presents the same certificate.
    static const Credentials made = [] {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        if (!key) throw std::runtime_error("key generation failed");
        X509* certificate = X509_new();
        // Version value 2 means X.509 v3, which the extensions added below need.
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        // Valid from an hour ago until a week ahead, so a small clock difference cannot make the
        // certificate not yet valid.
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 7L * 24 * 3600);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(certificate, name);
        // CA:TRUE with keyCertSign lets a client load this same certificate as its trust root
        // through certificate_file.
        add_extension(certificate, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(certificate, NID_key_usage, "critical,digitalSignature,keyCertSign");
        add_extension(
            certificate, NID_subject_alt_name,
            "DNS:localhost,IP:127.0.0.1,IP:::1,DNS:*.peer.test,DNS:vault.test,DNS:paperless.test,"
            "DNS:obsidian.test,DNS:bookstack.test,DNS:searxng.test,DNS:qdrant.test,DNS:models.test");
        X509_sign(certificate, key, EVP_sha256());
        Credentials result;
        result.certificate_pem = to_pem([&](BIO* bio) { PEM_write_bio_X509(bio, certificate); });
        result.key_pem = to_pem(
            [&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
        X509_free(certificate);
        EVP_PKEY_free(key);
        // mkstemp replaces the X's in place, so after the call `path` holds the real file name.
        char path[] = "/tmp/orvik-peer-cert-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) throw std::runtime_error("certificate file");
        if (write(fd, result.certificate_pem.data(), result.certificate_pem.size()) < 0) {
            ::close(fd);
            throw std::runtime_error("certificate file");
        }
        ::close(fd);
        result.certificate_file = path;
        // The name is kept in a static because the atexit callback cannot capture; the file is
        // removed at normal process exit.
        static std::string to_remove = path;
        std::atexit([] { std::remove(to_remove.c_str()); });
        return result;
    }();
    return made;
}

// Each TLS peer gets its own server context, loaded from the shared PEM texts; the peer's
// destructor frees it.
SSL_CTX* make_tls_context() {
    const auto& made = credentials();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio =
        BIO_new_mem_buf(made.certificate_pem.data(), static_cast<int>(made.certificate_pem.size()));
    X509* certificate = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO* key_bio = BIO_new_mem_buf(made.key_pem.data(), static_cast<int>(made.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(context, certificate);
    SSL_CTX_use_PrivateKey(context, key);
    X509_free(certificate);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    return context;
}

// ASCII-only lowercasing, used to compare header values such as "chunked" and "close" without
// regard to case.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// The worker holds this through a shared_ptr; the socket closes when the last reference goes.
// `buffer` keeps any bytes read past the current request, so pipelined requests on one connection
// are parsed in turn.
struct HttpPeer::Connection {
    std::size_t id = 0;
    int fd = -1;
    SSL* ssl = nullptr;
    std::string buffer;

    ~Connection() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
    bool read_more() {
        char chunk[16384];
        // Reads through the TLS session when there is one, otherwise straight from the socket; a
        // result of zero or less (end of stream or an error) ends the connection.
        long got = ssl ? SSL_read(ssl, chunk, sizeof chunk) : ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    bool write_all(std::string_view data) {
        while (!data.empty()) {
            // MSG_NOSIGNAL keeps a plain send to a client that has gone from raising SIGPIPE; a
            // partial write loops until everything is sent.
            long sent = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                            : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }
    // Reads one request; false when the connection ended or sent garbage.
    bool read_request(RecordedRequest& request) {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (buffer.size() > kMaxHeaderBytes || !read_more()) return false;
        }
        std::string_view head(buffer.data(), end);
        auto line_end = head.find("\r\n");
        auto request_line = head.substr(0, line_end);
        // The method runs up to the first space and the target lies between the first and the last
        // space; the version is not stored. Example: "GET /a?b=1 HTTP/1.1" gives method "GET",
        // target "/a?b=1", path "/a" and query "b=1". A line with only one space fails, because
        // first then equals last.
        auto first = request_line.find(' ');
        auto last = request_line.rfind(' ');
        if (first == std::string_view::npos || last == first) return false;
        request.method = std::string(request_line.substr(0, first));
        request.target = std::string(request_line.substr(first + 1, last - first - 1));
        auto question = request.target.find('?');
        request.path = request.target.substr(0, question);
        if (question != std::string::npos) request.query = request.target.substr(question + 1);
        auto rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
        // Lines without a colon are skipped. Leading spaces of a value are trimmed but trailing
        // ones are kept, and repeated header names are all kept in order.
        while (!rest.empty()) {
            auto next = rest.find("\r\n");
            auto line = rest.substr(0, next);
            rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 2);
            auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            auto value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            request.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
        }
        // Drops the head and its blank line; whatever follows is this request's body or the next
        // request.
        buffer.erase(0, end + 4);
        // Content-Length is checked before Transfer-Encoding, so it wins when both are present;
        // with neither header the body is empty.
        if (auto length = request.header("content-length")) {
            auto size = static_cast<std::size_t>(std::stoull(*length));
            while (buffer.size() < size)
                if (!read_more()) return false;
            request.body = buffer.substr(0, size);
            buffer.erase(0, size);
        } else if (auto coding = request.header("transfer-encoding"); coding && lower(*coding) == "chunked") {
            for (;;) {
                std::size_t line;
                while ((line = buffer.find("\r\n")) == std::string::npos)
                    if (!read_more()) return false;
                // Each chunk is a hex size line, the data, then CRLF. stoull stops at the first
                // non-hex character, so "5;ext" still reads 5. Example: "5\r\nhello\r\n0\r\n\r\n"
                // appends "hello", then size 0 consumes the final CRLF and ends the loop.
                auto size = static_cast<std::size_t>(std::stoull(buffer.substr(0, line), nullptr, 16));
                buffer.erase(0, line + 2);
                while (buffer.size() < size + 2)
                    if (!read_more()) return false;
                request.body += buffer.substr(0, size);
                buffer.erase(0, size + 2);
                if (size == 0) break;
            }
        }
        return true;
    }
};

// Pairs are split on '&'. Both the name and the value are decoded before comparing, and the first
// pair whose name matches is returned. Example: "q=a+b&q=c" gives "a b" for "q". A name with no
// '=' yields an empty string rather than none.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
    auto decode = [](std::string_view text) {
        std::string plus_as_space(text);
        std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
        return http::percent_decode(plus_as_space);
    };
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        auto equals = pair.find('=');
        if (decode(pair.substr(0, equals)) != name) continue;
        return equals == std::string_view::npos ? std::string() : decode(pair.substr(equals + 1));
    }
    return std::nullopt;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers.push_back({"Content-Type", std::move(content_type)});
    return reply;
}

Reply Reply::json(int status, std::string body) { return text(status, std::move(body), "application/json"); }

// A redirect has no body and no Content-Type; serve still adds "Content-Length: 0" unless the
// status is one that carries no body.
Reply Reply::redirect(int status, std::string location) {
    Reply reply;
    reply.status = status;
    reply.headers.push_back({"Location", std::move(location)});
    return reply;
}

// The status stays 200. The pieces go out chunked unless a Content-Length header is added to the
// reply.
Reply Reply::stream(std::vector<Piece> pieces, std::string content_type) {
    Reply reply;
    reply.pieces = std::move(pieces);
    reply.headers.push_back({"Content-Type", std::move(content_type)});
    return reply;
}

// Status, headers and body are ignored; only the action is used.
Reply Reply::hang() {
    Reply reply;
    reply.action = Action::Hang;
    return reply;
}

Reply Reply::close() {
    Reply reply;
    reply.action = Action::Close;
    return reply;
}

HttpPeer::HttpPeer() : HttpPeer(Options{}) {}

// SIGPIPE is ignored for the whole process, so a write to a client that has gone, including a
// write made by OpenSSL, fails with an error instead of ending the test process.
HttpPeer::HttpPeer(Options options) : options_(options) {
    std::signal(SIGPIPE, SIG_IGN);
    if (options_.tls) tls_context_ = make_tls_context();
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
    int yes = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname reads it back into port_ for origin.
    address.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("bind/listen on 127.0.0.1");
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The acceptor starts last, once listen_fd_ and port_ are set.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpPeer::~HttpPeer() {
    stop();
    if (tls_context_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
}

// Can be called more than once: the early return happens only after a stop that ran fully.
// Shutting down each open socket makes blocked reads in the workers return, and the bumped
// generation wakes every pause. The acceptor is joined before workers_ is taken, so no worker can
// be added after the swap. The workers are joined outside the lock because forget takes mutex_.
void HttpPeer::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !acceptor_.joinable()) return;
        stopping_ = true;
        ++hang_generation_;
        for (auto& [id, fd] : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
}

void HttpPeer::accept_loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept4 ends the loop when the peer is stopping or the error is not transient;
        // EINTR and ECONNABORTED retry.
        if (fd < 0) {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        int yes = 1;
        // Heads and bodies go out in separate writes; never let them wait for an ACK.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        std::lock_guard lock(mutex_);
        // Returning drops the only reference, which closes the socket.
        if (stopping_) return;  // the connection closes with its last reference
        connection->id = ++connections_;
        open_fds_[connection->id] = fd;
        // Worker threads are joined only by stop, so workers_ keeps one thread per connection
        // accepted.
        workers_.emplace_back([this, connection] { serve(connection); });
    }
}

std::string HttpPeer::origin() const {
    return fmt::format("{}://127.0.0.1:{}", options_.tls ? "https" : "http", port_);
}

std::string HttpPeer::url(std::string_view path_and_query) const {
    return origin() + std::string(path_and_query);
}

void HttpPeer::enqueue(Reply reply) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(reply));
}

void HttpPeer::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpPeer::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<RecordedRequest> HttpPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t HttpPeer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

// Counts every request this peer has ever received, not only those that arrived after the call.
bool HttpPeer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

std::size_t HttpPeer::connections_accepted() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

void HttpPeer::release_hangs() {
    {
        std::lock_guard lock(mutex_);
        ++hang_generation_;
    }
    changed_.notify_all();
}

// Makes the shared credentials on first use, even when no TLS peer exists yet.
const std::string& HttpPeer::certificate_file() { return credentials().certificate_file; }

// The handler is copied under the lock and called after releasing it, so a handler can itself call
// enqueue, route or set_handler without deadlocking on the non-recursive mutex_. A scripted reply
// is consumed by whichever request comes next, whatever its method or path.
Reply HttpPeer::choose_reply(const RecordedRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        if (!script_.empty()) {
            auto reply = std::move(script_.front());
            script_.pop_front();
            return reply;
        }
        if (auto found = routes_.find({request.method, request.path}); found != routes_.end())
            handler = found->second;
        else
            handler = handler_;
    }
    if (handler) return handler(request);
    return Reply::text(404, "no reply scripted for " + request.method + " " + request.path);
}

// Returns true only when the whole delay passed with no stop and no release; until_released waits
// with no time limit. The generation is the one read when the request was recorded, so a
// release_hangs made after that ends the wait at once.
bool HttpPeer::pause(std::chrono::milliseconds delay, std::uint64_t generation, bool until_released) {
    std::unique_lock lock(mutex_);
    auto ended = [&] { return stopping_ || hang_generation_ != generation; };
    if (until_released) {
        changed_.wait(lock, ended);
        return false;
    }
    return !changed_.wait_for(lock, delay, ended);
}

void HttpPeer::serve(std::shared_ptr<Connection> connection) {
    auto forget = [&] {
        std::lock_guard lock(mutex_);
        open_fds_.erase(connection->id);
    };
    // When the TLS handshake fails, the connection ends without recording anything.
    if (tls_context_) {
        connection->ssl = SSL_new(static_cast<SSL_CTX*>(tls_context_));
        SSL_set_fd(connection->ssl, connection->fd);
        if (SSL_accept(connection->ssl) != 1) {
            forget();
            return;
        }
    }
    for (;;) {
        RecordedRequest request;
        request.connection = connection->id;
        if (!connection->read_request(request)) break;
        std::uint64_t generation;
        {
            std::lock_guard lock(mutex_);
            // The request is recorded before a reply is chosen, so wait_for_requests sees it even
            // when the reply then hangs or closes.
            requests_.push_back(request);
            generation = hang_generation_;
        }
        changed_.notify_all();
        Reply reply = choose_reply(request);
        // A delay cut short by stop or release_hangs closes the connection without answering.
        if (reply.delay.count() > 0 && !pause(reply.delay, generation, false)) break;
        if (reply.action == Reply::Action::Close) break;
        if (reply.action == Reply::Action::Hang) {
            pause({}, generation, true);
            break;
        }

        // 1xx, 204 and 304 replies get neither a framing header nor a body.
        bool no_body = reply.status == 204 || reply.status == 304 || reply.status < 200;
        bool chunked = !reply.pieces.empty() && !http::find_header(reply.headers, "content-length");
        auto reason = reply.reason.empty() ? std::string(http::reason_phrase(reply.status)) : reply.reason;
        std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason);
        for (const auto& header : reply.headers) head += header.name + ": " + header.value + "\r\n";
        // A Content-Length the reply sets itself goes out as given and no framing is added, even
        // when it does not match the body.
        if (!no_body && !http::find_header(reply.headers, "content-length")) {
            if (chunked)
                head += "Transfer-Encoding: chunked\r\n";
            else
                head += fmt::format("Content-Length: {}\r\n", reply.body.size());
        }
        head += "\r\n";
        if (!connection->write_all(head)) break;
        // The head already announced the full body, so the client waits for bytes that never
        // arrive.
        if (reply.action == Reply::Action::HangAfterHeaders) {
            pause({}, generation, true);
            break;
        }
        if (reply.action == Reply::Action::CloseMidBody) {
            // Only `body` is used here, never `pieces`; a 10-byte body sends its first 5 bytes.
            connection->write_all(std::string_view(reply.body).substr(0, reply.body.size() / 2));
            break;
        }
        bool ok = true;
        // A HEAD request gets only the head, which carries the Content-Length of the body it would
        // have had.
        if (request.method != "HEAD" && !no_body) {
            if (reply.pieces.empty()) {
                ok = connection->write_all(reply.body);
            } else {
                for (const auto& piece : reply.pieces) {
                    if (piece.delay.count() > 0 && !pause(piece.delay, generation, false)) {
                        ok = false;
                        break;
                    }
                    // An empty piece is skipped, because a zero-size chunk would end the chunked
                    // body early.
                    if (piece.data.empty()) continue;
                    // Example: the piece "hello" goes out as "5\r\nhello\r\n" when chunked, and as
                    // "hello" otherwise.
                    auto data =
                        chunked ? fmt::format("{:x}\r\n{}\r\n", piece.data.size(), piece.data) : piece.data;
                    if (!(ok = connection->write_all(data))) break;
                }
                if (ok && chunked) ok = connection->write_all("0\r\n\r\n");
            }
        }
        auto wants_close = [](const std::optional<std::string>& value) {
            return value && lower(*value) == "close";
        };
        // The connection stays open for the next request unless a write failed or either side sent
        // "Connection: close".
        if (!ok || wants_close(request.header("connection")) ||
            wants_close(http::find_header(reply.headers, "connection")))
            break;
    }
    // The fd is removed before the Connection can close it, so stop never shuts down a descriptor
    // number that has been reused; SSL_shutdown sends the TLS close notice.
    forget();
    if (connection->ssl) SSL_shutdown(connection->ssl);
}

}  // namespace orvik::testing
