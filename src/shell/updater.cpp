/*
 * Finds, checks and downloads application updates signed in the minisign format with Ed25519. A
 * manifest is fetched over https, parsed, and its version compared with semantic-version
 * precedence; only a newer one whose signature names this build's key id counts as an update.
 * UpdateSignatureCheck is used in three steps: start parses the signature text and checks the key
 * id, add takes the package piece by piece, and finish verifies both the package signature and the
 * signed trusted comment. The package is hashed with BLAKE2b-512 as it streams for prehashed
 * signatures, or kept whole in memory, up to a limit, for the older kind.
 */
#include "shell/updater.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/base64.hpp"
#include "http/client.hpp"
#include "http/errors.hpp"
#include "http/url.hpp"
#include "platform/shell_services.hpp"

namespace orvik::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Prefixes of the first and third lines of a minisign signature file; the trusted prefix includes
// its space, so the comment text starts right after it.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// A package signed without prehashing is checked in memory, so it is bounded.
constexpr std::size_t kMaxUnhashedPackage = 64u * 1024 * 1024;
// The largest download body the package request accepts.
constexpr std::size_t kMaxPackage = 1024u * 1024 * 1024;

// One client for every updater request, built on first use; redirects are followed and a whole
// request may take up to ten minutes.
const http::Client& updater_client() {
    static const http::Client client = http::build_http_client(
        {.connect_timeout = 10s, .total_timeout = 600s, .idle_per_host = 1, .follow_redirects = true},
        "updater");
    return client;
}

// Splits on line feeds, drops a trailing carriage return, and skips empty lines, so "a\r\n\r\nb"
// gives two lines.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Frees the key when the helper returns, on every path.
struct EvpKey {
    EVP_PKEY* key = nullptr;
    ~EvpKey() { EVP_PKEY_free(key); }
};

bool ed25519_verify(const std::array<unsigned char, 32>& public_key, std::string_view signature,
                    std::string_view message) {
    EvpKey key{EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size())};
    // Ed25519 signatures are exactly 64 bytes; anything else fails before OpenSSL is asked.
    if (key.key == nullptr || signature.size() != 64) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return false;
    // Ed25519 takes no separate digest, so the digest arguments are null and the whole message
    // goes to one EVP_DigestVerify call.
    bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key.key) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

std::string hex_id(const std::array<unsigned char, 8>& id) {
    // minisign shows key ids as a little-endian number.
    std::string out;
    for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
    return out;
}

struct Version {
    std::array<std::uint64_t, 3> core{};
    std::vector<std::string> pre;
};

// Example: "v1.2.3-beta.1+build" drops the "v" and the build part and gives core {1, 2, 3} and pre
// {"beta", "1"}.
std::optional<Version> parse_version(std::string_view text) {
    if (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
    text = text.substr(0, text.find('+'));
    Version version;
    auto dash = text.find('-');
    auto numbers = text.substr(0, dash);
    for (std::size_t i = 0; i < 3; ++i) {
        auto dot = numbers.find('.');
        auto part = numbers.substr(0, dot);
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), version.core[i]);
        // Rejects empty, non-digit, partly numeric and overflowing parts; from_chars takes no
        // sign, so "-1" fails too.
        if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
        if ((dot == std::string_view::npos) != (i == 2)) return std::nullopt;
        numbers = dot == std::string_view::npos ? std::string_view() : numbers.substr(dot + 1);
    }
    if (dash != std::string_view::npos) {
        auto pre = text.substr(dash + 1);
        // A dash must be followed by identifiers, and empty ones such as in "1.0.0-a..b" are
        // refused.
        if (pre.empty()) return std::nullopt;
        while (true) {
            auto dot = pre.find('.');
            auto part = pre.substr(0, dot);
            if (part.empty()) return std::nullopt;
            version.pre.emplace_back(part);
            if (dot == std::string_view::npos) break;
            pre.remove_prefix(dot + 1);
        }
    }
    return version;
}

bool numeric(std::string_view part) {
    return !part.empty() &&
           std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Precedence of semantic versions: a pre-release sorts before its release.
int compare(const Version& a, const Version& b) {
    // Arrays compare element by element, so 1.10.0 sorts after 1.9.0.
    if (a.core != b.core) return a.core < b.core ? -1 : 1;
    // Exactly one side without a pre-release: that side is the release and sorts higher.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const auto &x = a.pre[i], &y = b.pre[i];
        if (x == y) continue;
        bool nx = numeric(x), ny = numeric(y);
        if (nx && ny) {
            // Digit strings compare by length and then digit by digit, so "9" sorts before "10".
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            return x < y ? -1 : 1;
        }
        // A numeric identifier sorts before an alphanumeric one.
        if (nx != ny) return nx ? -1 : 1;
        return x < y ? -1 : 1;
    }
    if (a.pre.size() == b.pre.size()) return 0;
    // When every shared identifier matches, the longer list is newer: "alpha.1" sorts after
    // "alpha".
    return a.pre.size() < b.pre.size() ? -1 : 1;
}

Result<std::string> string_field(const json& object, std::string_view key, bool required) {
    auto it = object.find(key);
    // A JSON null counts as missing, so an optional field given as null yields an empty string.
    if (it == object.end() || it->is_null()) {
        if (required) return fail(fmt::format("update manifest has no `{}`", key));
        return std::string();
    }
    if (!it->is_string()) return fail(fmt::format("update manifest field `{}` is not a string", key));
    return it->get<std::string>();
}

}  // namespace

// The decoded key line is 42 bytes: the two bytes "Ed", an 8-byte key id, then the 32-byte Ed25519
// key.
Result<UpdatePublicKey> parse_update_public_key(std::string_view setting) {
    auto bad = [] { return fail(std::string("the update public key is not a minisign public key")); };
    std::string text(setting);
    // The setting is the key file in base64; its second line is the key itself.
    // A bare key line also decodes, to raw bytes that may hold a line feed.
    if (auto file = core::base64_decode(setting); file && file->starts_with(kUntrusted)) text = *file;
    auto lines = lines_of(text);
    std::erase_if(lines, [](std::string_view line) { return line.starts_with(kUntrusted); });
    // After the comment lines are dropped exactly one line must remain.
    if (lines.size() != 1) return bad();
    auto raw = core::base64_decode(lines[0]);
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return bad();
    UpdatePublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

// The parts of one signature and the running state of the package being checked; it sits behind a
// pointer so the check can be moved.
struct UpdateSignatureCheck::State {
    UpdatePublicKey key;
    bool prehashed = true;
    std::string signature;  // 64 bytes
    std::string trusted_comment;
    std::string global_signature;  // 64 bytes
    // Owned and freed by the destructor; allocated only for prehashed signatures.
    EVP_MD_CTX* hash = nullptr;
    std::string data;  // only for signatures without prehashing
    // Counts every byte passed to add, of either signature kind.
    std::size_t length = 0;
    ~State() { EVP_MD_CTX_free(hash); }
};

UpdateSignatureCheck::UpdateSignatureCheck(std::unique_ptr<State> state) : state_(std::move(state)) {}
UpdateSignatureCheck::UpdateSignatureCheck(UpdateSignatureCheck&&) noexcept = default;
UpdateSignatureCheck& UpdateSignatureCheck::operator=(UpdateSignatureCheck&&) noexcept = default;
UpdateSignatureCheck::~UpdateSignatureCheck() = default;

Result<UpdateSignatureCheck> UpdateSignatureCheck::start(const UpdatePublicKey& key,
                                                         std::string_view signature_text) {
    auto bad = [] { return fail(std::string("the update signature is not a minisign signature")); };
    auto file = core::base64_decode(signature_text);
    if (!file) return bad();
    auto lines = lines_of(*file);
    // A signature file is exactly four non-empty lines: untrusted comment, signature line, trusted
    // comment, global signature.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return bad();
    auto raw = core::base64_decode(lines[1]);
    auto global = core::base64_decode(lines[3]);
    // The signature line decodes to 74 bytes: two algorithm bytes, the 8-byte key id, then the
    // 64-byte signature.
    if (!raw || raw->size() != 74 || !global || global->size() != 64) return bad();
    auto state = std::make_unique<State>();
    state->key = key;
    // "ED" marks a signature over the BLAKE2b-512 digest of the package; "Ed" marks one over the
    // package bytes themselves.
    if (raw->compare(0, 2, "ED") == 0)
        state->prehashed = true;
    else if (raw->compare(0, 2, "Ed") == 0)
        state->prehashed = false;
    else
        return bad();
    std::array<unsigned char, 8> key_id{};
    std::memcpy(key_id.data(), raw->data() + 2, 8);
    // A key id mismatch is reported with both ids, so a package signed with another key fails here
    // before any package bytes are read.
    if (key_id != key.key_id)
        return fail(fmt::format("the update was signed with key {}, not with this build's key {}",
                                hex_id(key_id), hex_id(key.key_id)));
    state->signature = raw->substr(10);
    state->trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    state->global_signature = std::move(*global);
    if (state->prehashed) {
        state->hash = EVP_MD_CTX_new();
        if (state->hash == nullptr || EVP_DigestInit_ex(state->hash, EVP_blake2b512(), nullptr) != 1)
            return fail(std::string("the update signature cannot be checked: no BLAKE2b"));
    }
    return UpdateSignatureCheck(std::move(state));
}

// Pieces must arrive in package order; for the unhashed kind the running total may not pass 64
// MiB, and a piece that would pass it is not kept.
Status UpdateSignatureCheck::add(std::string_view piece) {
    auto& s = *state_;
    s.length += piece.size();
    if (s.prehashed) {
        if (EVP_DigestUpdate(s.hash, piece.data(), piece.size()) != 1)
            return fail(std::string("the update signature cannot be checked"));
        return {};
    }
    if (s.data.size() + piece.size() > kMaxUnhashedPackage)
        return fail(std::string("the update package is too large for its signature kind"));
    s.data.append(piece);
    return {};
}

// Call once after the last add: the digest context is finalised and the unhashed data is moved
// out.
Status UpdateSignatureCheck::finish() {
    auto& s = *state_;
    std::string message;
    if (s.prehashed) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(s.hash, digest, &length) != 1)
            return fail(std::string("the update signature cannot be checked"));
        message.assign(reinterpret_cast<const char*>(digest), length);
    } else {
        message = std::move(s.data);
    }
    if (!ed25519_verify(s.key.key, s.signature, message))
        return fail(std::string("the update signature does not match the package"));
    // The trusted comment is signed too, together with the signature.
    if (!ed25519_verify(s.key.key, s.global_signature, s.signature + s.trusted_comment))
        return fail(std::string("the update signature's trusted comment was altered"));
    return {};
}

// The whole package at once, through the same three steps as a streamed check.
Status verify_update_signature(const UpdatePublicKey& key, std::string_view signature_text,
                               std::string_view data) {
    auto check = ORVIK_TRY(UpdateSignatureCheck::start(key, signature_text));
    ORVIK_TRY(check.add(data));
    return check.finish();
}

Result<UpdateManifest> parse_update_manifest(std::string_view body, std::string_view target) {
    auto root = json::parse(body, nullptr, false);
    if (root.is_discarded() || !root.is_object())
        return fail(std::string("the update manifest is not a JSON object"));
    UpdateManifest manifest;
    manifest.version = ORVIK_TRY(string_field(root, "version", true));
    manifest.notes = ORVIK_TRY(string_field(root, "notes", false));
    manifest.pub_date = ORVIK_TRY(string_field(root, "pub_date", false));
    // Without "platforms" the root itself must carry url and signature; with it, the entry for the
    // target must exist and be an object.
    const json* entry = &root;
    if (auto platforms = root.find("platforms"); platforms != root.end()) {
        if (!platforms->is_object() || !platforms->contains(target))
            return fail(fmt::format("the update manifest offers nothing for {}", target));
        entry = &(*platforms)[std::string(target)];
        if (!entry->is_object())
            return fail(fmt::format("the update manifest entry for {} is not an object", target));
    }
    manifest.url = ORVIK_TRY(string_field(*entry, "url", true));
    manifest.signature = ORVIK_TRY(string_field(*entry, "signature", true));
    // The version is checked only after all fields are read, so a missing url is reported before a
    // bad version.
    if (!parse_version(manifest.version))
        return fail(fmt::format("the update manifest version {} is not a version", manifest.version));
    auto url = http::parse_url(manifest.url);
    if (!url || url->scheme != "https")
        return fail(std::string("the update package URL is not an https URL"));
    return manifest;
}

// If either side fails to parse, the answer is false, so an unreadable manifest version never
// counts as newer.
bool is_newer_version(std::string_view candidate, std::string_view current) {
    auto a = parse_version(candidate);
    auto b = parse_version(current);
    return a && b && compare(*a, *b) > 0;
}

Result<std::optional<UpdateManifest>> Updater::newer_update() const {
    const auto& settings = context_.updater;
    // No endpoint or no key configured means no update, not an error.
    if (settings.endpoint.empty() || settings.pubkey.empty()) return std::optional<UpdateManifest>();
    // The key is parsed before any request, so a bad key setting fails without network traffic.
    auto key = ORVIK_TRY(parse_update_public_key(settings.pubkey));
    auto endpoint = http::parse_url(settings.endpoint);
    if (!endpoint || endpoint->scheme != "https")
        return fail(std::string("the update endpoint is not an https URL"));
    http::Request request;
    request.url = settings.endpoint;
    request.headers.push_back({"Accept", "application/json"});
    request.max_body_bytes = 1024 * 1024;
    auto outcome = updater_client().send(request);
    if (!outcome)
        return fail(http::format_error_chain("Could not fetch the update manifest", outcome.error()));
    // No content means nothing newer, as update servers answer.
    if (outcome->status == 204) return std::optional<UpdateManifest>();
    auto response = ORVIK_TRY(http::ensure_http_success(std::move(*outcome), "Update manifest"));
    auto manifest = ORVIK_TRY(parse_update_manifest(response.body));
    // An equal or older version yields no update, and its signature is not looked at.
    if (!is_newer_version(manifest.version, context_.version)) return std::optional<UpdateManifest>();
    // An update signed with another key is refused before anything is downloaded.
    ORVIK_TRY(UpdateSignatureCheck::start(key, manifest.signature));
    return std::optional<UpdateManifest>(std::move(manifest));
}

Result<json> Updater::check() const {
    auto update = ORVIK_TRY(newer_update());
    if (!update) return json(nullptr);
    // The page receives version, current version, notes and date, with empty notes or date sent as
    // null; the package URL is redacted.
    return json{{"version", update->version},
                {"currentVersion", context_.version},
                {"body", update->notes.empty() ? json(nullptr) : json(update->notes)},
                {"date", update->pub_date.empty() ? json(nullptr) : json(update->pub_date)},
                {"rawJson", {{"version", update->version}, {"url", http::redact_url(update->url)}}}};
}

Result<json> Updater::download_and_install(const json& args, platform::Events* events) const {
    std::string on_event;
    // An onEvent that is missing or not a string leaves progress events off.
    if (args.is_object() && args.contains("onEvent") && args["onEvent"].is_string())
        on_event = args["onEvent"].get<std::string>();
    if (!on_event.empty() && !platform::is_valid_event_name(on_event))
        return fail(fmt::format(
            "invalid args `onEvent` for command `download_and_install`: invalid event name: {}", on_event));
    // The manifest is fetched and checked again rather than taken from an earlier check call.
    auto update = ORVIK_TRY(newer_update());
    if (!update) return fail(std::string("no update is available"));
    auto key = ORVIK_TRY(parse_update_public_key(context_.updater.pubkey));
    auto check = ORVIK_TRY(UpdateSignatureCheck::start(key, update->signature));

    // Captures by reference; sends nothing without an events sink or an event name.
    auto progress = [&](const json& message) {
        if (events && !on_event.empty()) (void)events->emit(on_event, message);
    };
    bool started = false;
    Status fed;
    http::Request request;
    request.url = update->url;
    request.max_body_bytes = kMaxPackage;
    // Returning false from the piece callback stops the stream after the first piece the signature
    // check refuses; fed then holds that error.
    auto outcome = updater_client().stream(request, [&](std::string_view piece) {
        if (!started) {
            started = true;
            progress({{"event", "Started"}, {"data", {{"contentLength", nullptr}}}});
        }
        fed = check.add(piece);
        progress({{"event", "Progress"}, {"data", {{"chunkLength", piece.size()}}}});
        return fed.has_value();
    });
    // Errors are reported in order: transport, then HTTP status, then the signature check's
    // refusal of a piece.
    if (!outcome) return fail(http::format_error_chain("Could not download the update", outcome.error()));
    ORVIK_TRY(http::ensure_http_success(std::move(*outcome), "Update download"));
    if (!fed) return fail(fed.error());
    // A body with no pieces still reports Started, with a content length of 0 and not null.
    if (!started) progress({{"event", "Started"}, {"data", {{"contentLength", 0}}}});
    // Finished is sent before the signature is verified, so a page can see Finished and still get
    // a failure from finish.
    progress({{"event", "Finished"}, {"data", nullptr}});
    ORVIK_TRY(check.finish());
    // Even after the signature is verified the command ends in a failure whose text says the
    // package was downloaded and verified; nothing is installed here.
    return fail(
        fmt::format("Orvik {} was downloaded and its signature verified; on Linux it is installed with the "
                    "system's package manager",
                    update->version));
}

}  // namespace orvik::shell
