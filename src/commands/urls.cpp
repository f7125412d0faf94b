/*
 * Checks URLs before they are handed to the desktop opener, and runs connectivity probes.
 * checked_open_target parses the text and accepts four kinds: joplin only for opening a note,
 * obsidian only for its open action, and http and https as parsed. A file URL is accepted only for
 * a regular, non-executable, non-launcher file under an approved indexing root, and the result is
 * its path. test_url_connectivity sends one request through its own client with a limited set of
 * headers. It returns the status and a short decoded prefix of the body.
 */
#include "commands/urls.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "commands/areas.hpp"
#include "core/text.hpp"
#include "http/client.hpp"
#include "http/errors.hpp"
#include "http/url.hpp"
#include "json/reader.hpp"

namespace orvik::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kAllowedSchemes[] = {"http", "https", "obsidian", "file"};
// These are compared against lower-cased header names, so every entry must stay lower case.
constexpr std::string_view kProbeHeaders[] = {"anthropic-version", "x-api-key"};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Form-encoded name/value pairs: "&" separates, empty pieces are skipped,
// "+" is a space and escapes are decoded.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // Plus becomes a space before percent-decoding, so "a+b%2B" decodes to "a b+".
    auto decode = [](std::string_view text) {
        std::string plus(text);
        std::replace(plus.begin(), plus.end(), '+', ' ');
        return http::percent_decode(plus);
    };
    while (!query.empty()) {
        auto amp = query.find('&');
        auto piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // For example, "&id=1&&" yields only one pair, (id, 1). A piece with no "=" gets an empty
        // value.
        if (piece.empty()) continue;
        // Splits at the first "=", so "a=b=c" gives (a, b=c).
        auto eq = piece.find('=');
        pairs.emplace_back(decode(piece.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1)));
    }
    return pairs;
}

bool bare_authority(const http::Url& url) {
    return url.username.empty() && url.password.empty() && !url.port;
}

bool is_joplin_open_note(const http::Url& url) {
    if (url.host != "x-callback-url" || url.path != "/openNote" || !bare_authority(url) || url.fragment)
        return false;
    // An empty or missing query gives no pairs and fails the size check.
    auto pairs = form_pairs(url.query.value_or(""));
    if (pairs.size() != 1 || pairs[0].first != "id") return false;
    const auto& id = pairs[0].second;
    // The id must be exactly 32 hex digits, in either case; any other length or character is
    // refused.
    return id.size() == 32 && std::all_of(id.begin(), id.end(), is_hex);
}

// Only the action that shows a note; the others create or change notes.
bool is_obsidian_open(const http::Url& url) {
    // Any query is accepted; only the host, authority and path are checked.
    return url.host_kind != http::HostKind::None && url.host == "open" && bare_authority(url) &&
           (url.path.empty() || url.path == "/");
}

// Only text is lower-cased, so suffix must already be lower case. "App.DESKTOP" matches
// ".desktop".
bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    auto tail = text.substr(text.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(),
                      [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

// Checks run cheapest first and each refusal names its reason. On success the result is the
// canonical path, not the URL.
Result<std::string> checked_file(const http::Url& url, const local_files::ApprovedRoots& approved) {
    if (url.host_kind != http::HostKind::None)
        return fail(std::string("Refusing to open a remote file:// URL"));
    auto decoded = http::percent_decode(url.path);
    // A relative path, or one containing NUL, is refused before any file-system call.
    if (!decoded.starts_with('/') || decoded.find('\0') != std::string::npos)
        return fail(std::string("Refusing to open a file:// URL with no local path"));
    fs::path local(decoded);
    std::error_code ec;
    // canonical resolves symlinks and dot segments and fails for a path that does not exist, so
    // the later checks see the real target.
    auto canonical = fs::canonical(local, ec);
    if (ec) return fail(fmt::format("Refusing to open '{}': {}", local.string(), ec.message()));
    struct stat info {};
    if (::stat(canonical.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return fail(fmt::format("Refusing to open '{}': not a regular file", canonical.string()));
    // The root test is applied to the file's directory. An answer with no value counts as outside.
    auto inside = local_files::is_under_approved_root(approved, canonical.parent_path());
    if (!inside.value_or(false))
        return fail(
            fmt::format("Refusing to open '{}': outside every approved indexing root", canonical.string()));
    // The desktop would run these instead of showing them.
    if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
        return fail(
            fmt::format("Refusing to open '{}': executable files are not opened", canonical.string()));
    if (ends_with_ascii_ci(canonical.filename().string(), ".desktop"))
        return fail(fmt::format("Refusing to open '{}': launcher files are not opened", canonical.string()));
    return canonical.string();
}

Result<nlohmann::json> open_url(Call& call) {
    auto url = ORVIK_TRY(call.arg<std::string>("url", json::read_string));
    // The target is checked before the opener is looked up, so a refused URL reports the refusal
    // even when no opener exists.
    auto target = ORVIK_TRY(checked_open_target(url, *call.state().approved_roots));
    auto& opener = call.state().shell.opener;
    if (!opener) return fail(std::string("Failed to open URL: no opener"));
    if (auto opened = opener->open(target); !opened)
        return fail(fmt::format("Failed to open URL: {}", opened.error()));
    return nullptr;
}

Result<nlohmann::json> probe(Call& call) {
    ConnectivityProbe request;
    request.url = ORVIK_TRY(call.arg<std::string>("url", json::read_string));
    // Absent optional arguments stay nullopt and add no header.
    request.bearer_token = ORVIK_TRY(call.optional_arg<std::string>("bearerToken", json::read_string));
    request.authorization = ORVIK_TRY(call.optional_arg<std::string>("authorization", json::read_string));
    using HeaderMap = std::map<std::string, std::string>;
    request.extra_headers =
        ORVIK_TRY(call.optional_arg<HeaderMap>("extraHeaders", json::map_of(json::read_string)));
    auto result = ORVIK_TRY(test_url_connectivity(request));
    return nlohmann::json{{"status", result.status}, {"body", std::move(result.body)}};
}

}  // namespace

Result<std::string> checked_open_target(std::string_view text, const local_files::ApprovedRoots& approved) {
    auto parsed = http::parse_url(text);
    if (!parsed) return fail(fmt::format("Invalid URL: {}", parsed.error()));
    const auto& url = *parsed;
    // joplin is handled before the scheme list, which does not contain it.
    if (url.scheme == "joplin") {
        if (!is_joplin_open_note(url))
            return fail(std::string("Refusing to open an unsupported Joplin action"));
        // Non-file URLs are returned as href(), the parser's rendering of the URL, not the
        // original text.
        return url.href();
    }
    if (std::find(std::begin(kAllowedSchemes), std::end(kAllowedSchemes), url.scheme) ==
        std::end(kAllowedSchemes))
        return fail(fmt::format("Refusing to open '{}:' URL", url.scheme));
    if (url.scheme == "file") return checked_file(url, approved);
    if (url.scheme == "obsidian" && !is_obsidian_open(url))
        return fail(std::string("Refusing to open an unsupported Obsidian action"));
    return url.href();
}

Result<ConnectivityResult> test_url_connectivity(const ConnectivityProbe& probe) {
    auto parsed = http::parse_url(probe.url);
    if (!parsed) return fail(fmt::format("Invalid URL: {}", parsed.error()));
    // Only http and https are probed; the opener's other schemes are refused here.
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return fail(
            fmt::format("Connectivity probes only support http and https, not '{}:'", parsed->scheme));

    // Its own client: nothing of a probe outlives the call. Certificate
    // checks are relaxed for loopback hosts only (the client enforces that).
    auto client = http::build_http_client({.connect_timeout = 5s,
                                           .total_timeout = 10s,
                                           .idle_per_host = std::nullopt,
                                           .follow_redirects = true,
                                           .accept_invalid_certs = http::is_local_url(probe.url)},
                                          "connectivity probe");

    http::Request request;
    request.url = probe.url;
    // authorization is sent as given and wins over bearer_token. A token on its own is sent as
    // "Bearer <token>".
    if (probe.authorization)
        request.headers.push_back({"Authorization", *probe.authorization});
    else if (probe.bearer_token)
        request.headers.push_back({"Authorization", "Bearer " + *probe.bearer_token});
    if (probe.extra_headers) {
        // Every name is checked before any header is added. The comparison ignores case, so
        // "X-Api-Key" passes and is sent as "x-api-key". One unlisted name refuses the whole
        // probe.
        for (const auto& [name, value] : *probe.extra_headers) {
            auto lowered = core::to_lower(name);
            if (std::find(std::begin(kProbeHeaders), std::end(kProbeHeaders), lowered) ==
                std::end(kProbeHeaders))
                return fail(fmt::format("Header '{}' is not allowed on a connectivity probe", name));
        }
        for (const auto& [name, value] : *probe.extra_headers)
            request.headers.push_back({core::to_lower(name), value});
    }
    request.stream_every_answer = true;

    std::string body;
    // Returning false stops the stream once body reaches kProbeReadBytes.
    auto outcome = client.stream(request, [&](std::string_view chunk) {
        body.append(chunk);
        return body.size() < kProbeReadBytes;
    });
    if (!outcome) return fail(http::format_error_chain("Connection failed", outcome.error()));
    // The last chunk is appended whole, so body can pass the limit. Chunks of 6000 and 4000 bytes
    // give 10000, which is trimmed here to 8192.
    if (body.size() > kProbeReadBytes) body.resize(kProbeReadBytes);
    http::Response raw;
    raw.body = std::move(body);
    // The trimmed bytes are decoded as text and cut to kProbeBodyChars, which is 500 characters.
    return ConnectivityResult{outcome->status,
                              http::first_characters(http::decode_body_text(raw), kProbeBodyChars)};
}

void add_url_commands(std::vector<Command>& table) {
    // Waits for the opener's launcher, a child process: kept off the main thread.
    table.push_back({"open_url", Mode::Task, open_url});
    // Network waits of up to 10 s, so it runs as a task.
    table.push_back({"test_url_connectivity", Mode::Task, probe});
}

}  // namespace orvik::commands
