/*
 * Serves the page's HTTP plugin operations from a table of open requests keyed by a resource id.
 * fetch checks the URL against the configured scope and stores a prepared request, fetch_send
 * performs it and keeps the response, fetch_read_body returns the body and drops the entry, and
 * the cancel operations stop a send and drop its entry. One mutex guards the table and is released
 * during the network call. At most kMaxOpen entries exist at once, so a page must read or cancel
 * what it opens.
 */
#include "shell/http_bridge.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/request_context.hpp"
#include "http/client.hpp"
#include "http/errors.hpp"
#include "http/url.hpp"

namespace orvik::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Open requests and unread bodies a page may hold at once.
constexpr std::size_t kMaxOpen = 64;

// Built once on first use and shared by every bridge; redirects are not followed, so the only URL
// requested is the one checked against the scope.
const http::Client& bridge_client() {
    static const http::Client client = http::build_http_client(
        {.connect_timeout = 5s, .total_timeout = 30s, .idle_per_host = 2, .follow_redirects = false},
        "page bridge");
    return client;
}

// Accepts only the token characters HTTP allows in a method, so a method with spaces or line
// breaks is refused.
bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// The id must be an integer field named rid; a string such as "1" or a float is refused.
Result<std::int64_t> rid_of(const json& args) {
    if (args.is_object()) {
        auto it = args.find("rid");
        if (it != args.end() && it->is_number_integer()) return it->get<std::int64_t>();
    }
    return fail(std::string("resource id is invalid"));
}

// Headers come as a list of [name, value] pairs or as an object; missing or null gives none, and
// in the list form repeated names are all kept.
Result<http::Headers> read_headers(const json& config) {
    http::Headers headers;
    auto it = config.find("headers");
    if (it == config.end() || it->is_null()) return headers;
    auto add = [&](const json& name, const json& value) -> Status {
        if (!name.is_string() || !value.is_string())
            return fail(std::string("invalid args `headers` for command `fetch`: expected pairs of strings"));
        headers.push_back({name.get<std::string>(), value.get<std::string>()});
        return {};
    };
    if (it->is_array()) {
        for (const auto& pair : *it) {
            if (!pair.is_array() || pair.size() != 2)
                return fail(
                    std::string("invalid args `headers` for command `fetch`: expected pairs of strings"));
            ORVIK_TRY(add(pair[0], pair[1]));
        }
    } else if (it->is_object()) {
        for (const auto& [name, value] : it->items()) ORVIK_TRY(add(json(name), value));
    } else {
        return fail(std::string("invalid args `headers` for command `fetch`: expected pairs of strings"));
    }
    return headers;
}

Result<std::string> read_data(const json& config) {
    auto it = config.find("data");
    if (it == config.end() || it->is_null()) return std::string();
    if (it->is_string()) return it->get<std::string>();
    // Data is either a string taken as it is or an array of byte values, e.g. [72, 105] gives
    // "Hi"; any value outside 0..255 refuses the whole request.
    if (!it->is_array()) return fail(std::string("invalid args `data` for command `fetch`: expected bytes"));
    std::string bytes;
    bytes.reserve(it->size());
    for (const auto& byte : *it) {
        if (!byte.is_number_integer() || byte.get<std::int64_t>() < 0 || byte.get<std::int64_t>() > 255)
            return fail(std::string("invalid args `data` for command `fetch`: expected bytes"));
        bytes.push_back(static_cast<char>(byte.get<std::int64_t>()));
    }
    return bytes;
}

json headers_json(const http::Headers& headers) {
    json list = json::array();
    for (const auto& header : headers) list.push_back(json::array({header.name, header.value}));
    return list;
}

}  // namespace

struct HttpBridge::Impl {
    const AppContext& context;

    struct Open {
        http::Request request;
        core::StopSender stop;
        std::optional<http::Response> response;
        bool sending = false;
    };
    std::mutex mutex;
    std::map<std::int64_t, std::shared_ptr<Open>> open;
    std::int64_t next_rid = 1;

    explicit Impl(const AppContext& c) : context(c) {}

    Result<http::Request> checked_request(const json& args) {
        // The config is read from clientConfig when present, otherwise from the arguments
        // themselves.
        const json& config = args.is_object() && args.contains("clientConfig") ? args["clientConfig"] : args;
        if (!config.is_object() || !config.contains("url") || !config["url"].is_string())
            return fail(std::string("invalid args `clientConfig` for command `fetch`: missing url"));
        auto text = config["url"].get<std::string>();
        auto refused = [&] {
            return fail(fmt::format("url not allowed on the configured scope: {}", http::redact_url(text)));
        };
        // The scope is checked on the text and on the form the client sends,
        // so no difference between two URL readers can widen it.
        if (!http_scope_allows(context, text)) return refused();
        auto url = http::parse_url(text);
        if (!url || !http_scope_allows(context, url->href())) return refused();

        http::Request request;
        request.url = url->href();
        request.method = config.contains("method") && config["method"].is_string()
                             ? config["method"].get<std::string>()
                             : std::string("GET");
        if (!is_token(request.method))
            return fail(std::string("invalid args `method` for command `fetch`: not an HTTP method"));
        request.headers = ORVIK_TRY(read_headers(config));
        request.body = ORVIK_TRY(read_data(config));
        // "localhost" always means this machine's IPv4 loopback, whatever the
        // resolver says.
        if (url->host == "localhost")
            request.resolve.push_back(
                fmt::format("localhost:{}:127.0.0.1", url->port_or_default().value_or(80)));
        return request;
    }

    Result<std::shared_ptr<Open>> find(std::int64_t rid) {
        std::lock_guard lock(mutex);
        auto it = open.find(rid);
        if (it == open.end()) return fail(std::string("resource id is invalid"));
        return it->second;
    }

    Result<json> fetch(const json& args) {
        auto entry = std::make_shared<Open>();
        entry->request = ORVIK_TRY(checked_request(args));
        std::lock_guard lock(mutex);
        // Entries whose body is still unread also count toward the limit.
        if (open.size() >= kMaxOpen) return fail(std::string("too many open HTTP requests"));
        // Ids start at 1 and only grow, so no id is reused for a later request.
        auto rid = next_rid++;
        open[rid] = std::move(entry);
        return json(rid);
    }

    Result<json> send(const json& args) {
        auto rid = ORVIK_TRY(rid_of(args));
        auto entry = ORVIK_TRY(find(rid));
        {
            std::lock_guard lock(mutex);
            // The flag is set under the lock, so only one caller sends a given request; a second
            // call fails whether the first is still running or has finished.
            if (entry->sending || entry->response) return fail(std::string("request was already sent"));
            entry->sending = true;
        }
        // Copied so the blocking send runs without the lock; the stop receiver lets a later cancel
        // end the request.
        auto request = entry->request;
        request.context = core::new_request_context(core::new_request_id(), 1h, entry->stop.receiver());
        auto outcome = bridge_client().send(request);
        std::lock_guard lock(mutex);
        entry->sending = false;
        // A cancel during the send has already erased the entry, so even a successful response is
        // then reported as cancelled and dropped.
        if (!open.contains(rid) || (!outcome && outcome.error().ended_by_request)) {
            open.erase(rid);
            return fail(std::string("Request cancelled"));
        }
        if (!outcome) {
            open.erase(rid);
            return fail(http::classify_http_error(outcome.error()));
        }
        json reply = {
            {"status", outcome->status},
            {"statusText",
             outcome->reason.empty() ? std::string(http::reason_phrase(outcome->status)) : outcome->reason},
            {"url", outcome->url},
            {"headers", headers_json(outcome->headers)},
            {"rid", rid}};
        // The entry stays open until fetch_read_body takes the body.
        entry->response = std::move(*outcome);
        return reply;
    }

    Result<json> read_body(const json& args) {
        auto rid = ORVIK_TRY(rid_of(args));
        std::lock_guard lock(mutex);
        auto it = open.find(rid);
        if (it == open.end() || !it->second->response) return fail(std::string("resource id is invalid"));
        const auto& body = it->second->response->body;
        json bytes = json::array();
        // Each byte goes out as a number 0..255; the entry is then erased, so a body can be read
        // only once and its slot is freed.
        for (unsigned char c : body) bytes.push_back(c);
        open.erase(it);
        return bytes;
    }

    Result<json> cancel(const json& args) {
        auto rid = ORVIK_TRY(rid_of(args));
        std::lock_guard lock(mutex);
        // An unknown or already closed id is not an error; cancel always answers null.
        if (auto it = open.find(rid); it != open.end()) {
            // Signals a send in progress to stop; erasing the entry makes that send report
            // cancellation.
            it->second->stop.send(true);
            open.erase(it);
        }
        return json(nullptr);
    }
};

HttpBridge::HttpBridge(const AppContext& context) : impl_(std::make_unique<Impl>(context)) {}
HttpBridge::~HttpBridge() = default;

Result<json> HttpBridge::run(std::string_view operation, const json& args) {
    if (operation == "fetch") return impl_->fetch(args);
    if (operation == "fetch_send") return impl_->send(args);
    if (operation == "fetch_read_body") return impl_->read_body(args);
    // Both names share one path, since an unread body is dropped the same way as a pending
    // request.
    if (operation == "fetch_cancel" || operation == "fetch_cancel_body") return impl_->cancel(args);
    return fail(fmt::format("plugin:http|{} is not available on this platform", operation));
}

}  // namespace orvik::shell
