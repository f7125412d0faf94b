#include "http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "http/url.hpp"
#include "logging/log.hpp"

namespace orvik::http {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxRedirects = 10;
// How often a transfer looks at its request context and the clock while it
// waits for the network; curl is also woken at once by a stop signal.
constexpr int kPollMs = 50;
constexpr long kIdleConnectionSeconds = 90;

std::mutex g_overrides_mutex;
std::shared_ptr<const testing::Overrides> g_overrides;

std::shared_ptr<const testing::Overrides> current_overrides() {
    std::lock_guard lock(g_overrides_mutex);
    return g_overrides;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::optional<std::string> invalid_header(const Headers& headers) {
    for (const auto& header : headers) {
        if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(), is_token_char))
            return "invalid HTTP header name";
        for (char c : header.value)
            if (c == '\r' || c == '\n' || c == '\0') return "failed to parse header value";
    }
    return std::nullopt;
}

struct CurlSlist {
    curl_slist* list = nullptr;
    CurlSlist() = default;
    CurlSlist(const CurlSlist&) = delete;
    CurlSlist& operator=(const CurlSlist&) = delete;
    ~CurlSlist() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        if (auto* next = curl_slist_append(list, line.c_str())) list = next;
    }
};

bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

bool is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct Client::Impl {
    std::string name;
    ClientSettings settings;
    std::optional<std::string> build_error;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    mutable std::atomic<std::uint64_t> connections{0};

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (share) curl_share_cleanup(share);
    }
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Client::Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<Client::Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

std::optional<std::string> set_up_share(Client::Impl& impl) {
    if (!curl_ready()) return "libcurl could not be initialised";
    if (auto overrides = current_overrides(); overrides && overrides->fail_builds)
        return "client building is switched off for this test";
    impl.share = curl_share_init();
    if (!impl.share) return "could not create the connection cache";
    // Connections, DNS answers and TLS sessions are pooled per client; cookies never are.
    for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        if (auto code = curl_share_setopt(impl.share, CURLSHOPT_SHARE, data); code != CURLSHE_OK)
            return curl_share_strerror(code);
    }
    if (auto code = curl_share_setopt(impl.share, CURLSHOPT_LOCKFUNC, lock_share); code != CURLSHE_OK)
        return curl_share_strerror(code);
    if (auto code = curl_share_setopt(impl.share, CURLSHOPT_UNLOCKFUNC, unlock_share); code != CURLSHE_OK)
        return curl_share_strerror(code);
    if (auto code = curl_share_setopt(impl.share, CURLSHOPT_USERDATA, &impl); code != CURLSHE_OK)
        return curl_share_strerror(code);
    return std::nullopt;
}

Client make_client(const ClientSettings& settings, std::string_view name) {
    auto impl = std::make_shared<Client::Impl>();
    impl->name = std::string(name);
    impl->settings = settings;
    if (auto error = set_up_share(*impl)) {
        // Failing closed: a client without its time-outs and redirect policy must not run.
        logging::error("orvik::http", "Failed to build {} HTTP client: {}, its requests will fail", name,
                       *error);
        impl->build_error = std::move(error);
        if (impl->share) {
            curl_share_cleanup(impl->share);
            impl->share = nullptr;
        }
    }
    return Client(std::move(impl));
}

// One request/response exchange, no redirects.
struct Hop {
    // What the hop does with a body.
    const ChunkHandler* on_chunk = nullptr;
    bool every_answer = false;
    bool follow_redirects = false;
    std::size_t max_body = kDefaultMaxBodyBytes;
    const core::RequestContext* context = nullptr;

    int status = 0;
    std::string reason;
    Headers headers;
    bool headers_done = false;
    bool connected = false;
    std::string body;
    std::size_t streamed = 0;
    bool truncated = false;
    bool cap_exceeded = false;
    bool handler_stopped = false;
    bool ended = false;

    enum class Mode { Undecided, Deliver, Buffer, ErrorBody, Discard } mode = Mode::Undecided;

    void decide() {
        if (mode != Mode::Undecided) return;
        bool ok = status >= 200 && status <= 299;
        if (follow_redirects && is_redirect_status(status) && find_header(headers, "location"))
            mode = Mode::Discard;
        else if ((ok || every_answer) && on_chunk)
            mode = Mode::Deliver;
        else if (ok)
            mode = Mode::Buffer;
        else
            mode = Mode::ErrorBody;
    }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line (after 1xx answers) starts a new header block.
        hop.headers.clear();
        hop.headers_done = false;
        hop.reason.clear();
        auto first = line.find(' ');
        if (first != std::string_view::npos) {
            auto rest = line.substr(first + 1);
            auto second = rest.find(' ');
            auto code = rest.substr(0, second);
            hop.status = 0;
            for (char c : code) hop.status = hop.status * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
            if (second != std::string_view::npos) hop.reason = std::string(rest.substr(second + 1));
        }
    } else if (line.empty()) {
        hop.headers_done = hop.status >= 200;
    } else if ((line.front() == ' ' || line.front() == '\t') && !hop.headers.empty()) {
        hop.headers.back().value += " " + std::string(line.substr(line.find_first_not_of(" \t")));
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        hop.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    std::string_view chunk(data, size * count);
    hop.decide();
    switch (hop.mode) {
        case Hop::Mode::Deliver:
            hop.streamed += chunk.size();
            if (hop.streamed > hop.max_body) {
                hop.cap_exceeded = true;
                return CURL_WRITEFUNC_ERROR;
            }
            if (!(*hop.on_chunk)(chunk)) {
                hop.handler_stopped = true;
                return CURL_WRITEFUNC_ERROR;
            }
            return chunk.size();
        case Hop::Mode::Buffer:
            if (hop.body.size() + chunk.size() > hop.max_body) {
                hop.cap_exceeded = true;
                return CURL_WRITEFUNC_ERROR;
            }
            hop.body.append(chunk);
            return chunk.size();
        case Hop::Mode::ErrorBody:
        case Hop::Mode::Discard:
            // Only the start of these bodies is ever read.
            if (hop.body.size() + chunk.size() > kMaxErrorBodyBytes) {
                hop.body.append(chunk.substr(0, kMaxErrorBodyBytes - hop.body.size()));
                hop.truncated = true;
                return CURL_WRITEFUNC_ERROR;
            }
            hop.body.append(chunk);
            return chunk.size();
        case Hop::Mode::Undecided:
            break;
    }
    return chunk.size();
}

int on_connected(void* user, char*, char*, int, int) {
    static_cast<Hop*>(user)->connected = true;
    return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& hop = *static_cast<Hop*>(user);
    if (hop.context && !core::is_request_live(*hop.context)) {
        hop.ended = true;
        return 1;
    }
    return 0;
}

bool is_tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
            return true;
        default:
            return false;
    }
}

Error hop_error(const Hop& hop, CURLcode code, const char* detail, const Url& url) {
    Error error;
    error.url = url.redacted();
    error.kind = hop.headers_done ? ErrorKind::Body : ErrorKind::Request;
    if (hop.ended) {
        error.ended_by_request = true;
        error.causes.push_back(core::request_end_error(*hop.context));
        return error;
    }
    if (hop.cap_exceeded) {
        error.kind = ErrorKind::Body;
        error.causes.push_back(
            fmt::format("response body is larger than the limit of {} bytes", hop.max_body));
        return error;
    }
    std::string summary = curl_easy_strerror(code);
    error.causes.push_back(summary);
    if (detail && *detail && summary != detail) error.causes.emplace_back(detail);
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            error.connect = true;
            break;
        case CURLE_OPERATION_TIMEDOUT:
            error.timeout = true;
            error.connect = !hop.connected;
            break;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            error.kind = ErrorKind::Builder;
            break;
        case CURLE_BAD_CONTENT_ENCODING:
            error.kind = ErrorKind::Decode;
            break;
        default:
            if (is_tls_failure(code)) error.connect = true;
            break;
    }
    return error;
}

struct HopRequest {
    std::string method;
    Url url;
    Headers headers;
    std::string body;
};

// Runs one exchange on a multi handle of its own, so the loop can look at the
// request context between network events and abort at once.
CURLcode run_transfer(CURL* easy, Hop& hop) {
    CURLM* multi = curl_multi_init();
    if (!multi) return CURLE_OUT_OF_MEMORY;
    curl_multi_add_handle(multi, easy);
    core::WakeList::Subscription stop;
    if (hop.context && hop.context->cancel())
        stop = hop.context->cancel()->on_change([multi] { curl_multi_wakeup(multi); });
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left))
                if (message->msg == CURLMSG_DONE) result = message->data.result;
            break;
        }
        if (hop.context && !core::is_request_live(*hop.context)) {
            hop.ended = true;
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
    }
    stop.reset();
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
    return result;
}

std::optional<std::string> proxy_from_environment(const Url& url) {
    // libcurl reads every proxy variable except an upper-case HTTP_PROXY.
    if (url.scheme != "http" || std::getenv("http_proxy")) return std::nullopt;
    if (const char* value = std::getenv("HTTP_PROXY"); value && *value) return std::string(value);
    return std::nullopt;
}

}  // namespace

namespace {

Outcome perform(const Client::Impl& impl, const Request& request, const ChunkHandler* on_chunk) {
    auto overrides = current_overrides();
    auto parsed = parse_url(request.url);
    if (!parsed) return std::unexpected(Error::builder(std::nullopt, parsed.error()));
    if (impl.build_error)
        return std::unexpected(Error::builder(
            request.url,
            fmt::format("the {} HTTP client could not be built: {}", impl.name, *impl.build_error)));
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return std::unexpected(Error::builder(request.url, "URL scheme is not allowed"));
    if (auto problem = invalid_header(request.headers))
        return std::unexpected(Error::builder(request.url, *problem));

    std::optional<core::RequestContext> context = request.context;
    if (!context) context = core::current_request_context();
    if (context && !core::is_request_live(*context)) {
        Error error;
        error.url = parsed->redacted();
        error.ended_by_request = true;
        error.causes.push_back(core::request_end_error(*context));
        return std::unexpected(std::move(error));
    }

    auto connect_timeout =
        overrides && overrides->connect_timeout ? overrides->connect_timeout : impl.settings.connect_timeout;
    auto total_timeout =
        overrides && overrides->total_timeout ? overrides->total_timeout : impl.settings.total_timeout;
    auto started = std::chrono::steady_clock::now();

    HopRequest next{request.method.empty() ? "GET" : request.method, *parsed, request.headers, request.body};
    for (int redirects = 0;; ++redirects) {
        Hop hop;
        hop.on_chunk = on_chunk;
        hop.every_answer = request.stream_every_answer && on_chunk != nullptr;
        hop.follow_redirects = impl.settings.follow_redirects;
        hop.max_body = request.max_body_bytes;
        hop.context = context ? &*context : nullptr;

        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
        if (!easy) return std::unexpected(Error::builder(request.url, "could not create a transfer"));
        CURL* h = easy.get();
        char detail[CURL_ERROR_SIZE] = {};
        auto target = next.url.request_target_url();
        curl_easy_setopt(h, CURLOPT_SHARE, impl.share);
        curl_easy_setopt(h, CURLOPT_URL, target.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
        curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
        curl_easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(impl.settings.idle_per_host.value_or(64)));
        if (total_timeout) {
            auto left = *total_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - started);
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                             static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
        }
        if (connect_timeout)
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(std::max<std::int64_t>(connect_timeout->count(), 1)));
        if (impl.settings.accept_invalid_certs && is_loopback_host(next.url)) {
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
        }
        CurlSlist resolve;
        for (const auto& entry : request.resolve) resolve.add(entry);
        if (overrides) {
            if (!overrides->ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, overrides->ca_file.c_str());
            for (const auto& entry : overrides->resolve) resolve.add(entry);
        }
        if (resolve.list) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.list);
        auto proxy = proxy_from_environment(next.url);
        if (proxy) curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());

        CurlSlist headers;
        bool has_content_type = false;
        for (const auto& header : next.headers) {
            if (header_name_equals(header.name, "content-type")) has_content_type = true;
            headers.add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
        }
        headers.add("Expect:");
        if (!has_content_type) headers.add("Content-Type:");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

        auto method = next.method;
        if (method == "HEAD") {
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else if (method == "POST" || !next.body.empty() || method == "PUT" || method == "PATCH") {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(next.body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, next.body.data());
            if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else if (method != "GET") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &hop);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

        CURLcode code = run_transfer(h, hop);
        long opened = 0;
        curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &opened);
        impl.connections += static_cast<std::uint64_t>(std::max(opened, 0L));

        bool finished =
            code == CURLE_OK || (code == CURLE_WRITE_ERROR && (hop.handler_stopped || hop.truncated));
        if (!finished) {
            auto error = hop_error(hop, code, detail, next.url);
            // An answer outside 2xx is still an answer; only its body is lost.
            bool keep_answer = hop.headers_done &&
                               (hop.every_answer || !(hop.status >= 200 && hop.status <= 299)) &&
                               !hop.ended && !hop.cap_exceeded;
            if (!keep_answer) return std::unexpected(std::move(error));
            Response response;
            response.status = hop.status;
            response.reason = std::move(hop.reason);
            response.headers = std::move(hop.headers);
            response.url = target;
            response.body_error = format_error_chain("body", error);
            return response;
        }

        Response response;
        response.status = hop.status;
        response.reason = std::move(hop.reason);
        response.headers = std::move(hop.headers);
        response.body = std::move(hop.body);
        response.url = target;
        response.body_truncated = hop.truncated;

        auto location = response.header("location");
        if (!impl.settings.follow_redirects || !is_redirect_status(response.status) || !location)
            return response;
        auto resolved = resolve_url(next.url, *location);
        if (!resolved) return response;
        Error redirect_error;
        redirect_error.kind = ErrorKind::Redirect;
        redirect_error.url = resolved->redacted();
        if (resolved->scheme != "http" && resolved->scheme != "https") {
            redirect_error.causes.push_back("URL scheme is not allowed");
            return std::unexpected(std::move(redirect_error));
        }
        if (redirects + 1 > kMaxRedirects) {
            redirect_error.causes.push_back("too many redirects");
            return std::unexpected(std::move(redirect_error));
        }
        // A secret goes only to the origin it was meant for.
        if (resolved->origin() != next.url.origin())
            std::erase_if(next.headers,
                          [](const Header& header) { return is_credential_header(header.name); });
        if (response.status == 301 || response.status == 302 || response.status == 303) {
            next.body.clear();
            std::erase_if(next.headers, [](const Header& header) {
                return header_name_equals(header.name, "content-type") ||
                       header_name_equals(header.name, "content-length") ||
                       header_name_equals(header.name, "content-encoding") ||
                       header_name_equals(header.name, "transfer-encoding");
            });
            if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
        }
        next.url = std::move(*resolved);
    }
}

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& header : headers)
        if (header_name_equals(header.name, name)) return header.value;
    return std::nullopt;
}

bool header_name_equals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

bool is_credential_header(std::string_view name) {
    auto lowered = lower(name);
    if (lowered == "authorization" || lowered == "proxy-authorization" || lowered == "cookie") return true;
    for (std::string_view part :
         {"api-key", "apikey", "api_key", "token", "secret", "password", "auth", "session"})
        if (lowered.find(part) != std::string::npos) return true;
    return false;
}

Outcome Client::send(const Request& request) const { return perform(*impl_, request, nullptr); }

Outcome Client::stream(const Request& request, const ChunkHandler& on_chunk) const {
    return perform(*impl_, request, &on_chunk);
}

const std::string& Client::name() const { return impl_->name; }
const ClientSettings& Client::settings() const { return impl_->settings; }
std::uint64_t Client::connections_opened() const { return impl_->connections.load(); }

Client build_http_client(const ClientSettings& settings, std::string_view name) {
    return make_client(settings, name);
}

// The named clients are never destroyed: a transfer still running on a pool
// thread while the process exits keeps using its client.
const Client& llm_http_client() {
    static const auto* client = new Client(build_http_client(
        {.connect_timeout = 10s, .total_timeout = 300s, .idle_per_host = 3, .follow_redirects = true},
        "LLM"));
    return *client;
}

const Client& search_http_client() {
    static const auto* client = new Client(build_http_client(
        {.connect_timeout = 5s, .total_timeout = 15s, .idle_per_host = 5, .follow_redirects = true},
        "search"));
    return *client;
}

const Client& obsidian_http_client() {
    static const auto* client = new Client(build_http_client({.connect_timeout = 5s,
                                                              .total_timeout = 15s,
                                                              .idle_per_host = 3,
                                                              .follow_redirects = true,
                                                              .accept_invalid_certs = true},
                                                             "Obsidian"));
    return *client;
}

const Client& no_redirect_http_client() {
    static const auto* client = new Client(build_http_client(
        {.connect_timeout = 5s, .total_timeout = 15s, .idle_per_host = 5, .follow_redirects = false},
        "search-no-redirect"));
    return *client;
}

const Client& qdrant_http_client() {
    static const auto* client = new Client(build_http_client(
        {.connect_timeout = 5s, .total_timeout = 30s, .idle_per_host = 3, .follow_redirects = true},
        "Qdrant"));
    return *client;
}

const Client& service_http_client() {
    static const auto* client = new Client(make_client({.connect_timeout = 3s,
                                                        .total_timeout = 8s,
                                                        .idle_per_host = std::nullopt,
                                                        .follow_redirects = false},
                                                       "service"));
    return *client;
}

namespace testing {

ScopedOverrides::ScopedOverrides(Overrides overrides) {
    std::lock_guard lock(g_overrides_mutex);
    previous_ = g_overrides;
    g_overrides = std::make_shared<const Overrides>(std::move(overrides));
}

ScopedOverrides::~ScopedOverrides() {
    std::lock_guard lock(g_overrides_mutex);
    g_overrides = previous_;
}

}  // namespace testing
}  // namespace orvik::http
