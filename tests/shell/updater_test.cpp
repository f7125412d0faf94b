/*
 * Tests update handling: parsing the build's public key setting, verifying signed packages,
 * reading the manifest, comparing versions, and the Updater flow against a local HTTPS server.
 * SigningKey makes a fresh Ed25519 key with OpenSSL and writes its public key and signatures in
 * minisign's text formats. Each is base64-encoded once more, the form the build setting and the
 * manifest hold. UpdaterFlow points the updater at a loopback TLS server trusted through the test
 * certificate and routes the package there. offer then routes a manifest naming that package, so
 * each test chooses the version and signature served.
 */
#include "shell/updater.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "http/client.hpp"
#include "platform/shell_services.hpp"
#include "support/http_peer.hpp"

namespace orvik::shell {
namespace {

using nlohmann::json;
using orvik::testing::HttpPeer;
using orvik::testing::Reply;

// A signing key made for the test, written in minisign's file formats.
class SigningKey {
public:
    // Each object generates a new key pair. The id is only written into the files, so two keys may
    // share an id.
    explicit SigningKey(std::string key_id) : key_id_(std::move(key_id)) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key_);
        EVP_PKEY_CTX_free(ctx);
    }
    ~SigningKey() { EVP_PKEY_free(key_); }
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // What the build setting holds: the public key file in base64.
    std::string public_key_setting() const {
        // The key line is the tag Ed, the id and the 32 raw public key bytes, all in base64 after
        // an untrusted comment line. The whole file is then base64-encoded again.
        std::string raw(32, '\0');
        std::size_t length = raw.size();
        EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &length);
        auto file = fmt::format("untrusted comment: minisign public key {}\n{}\n", key_id_,
                                core::base64_encode("Ed" + key_id_ + raw));
        return core::base64_encode(file);
    }

    // Ed25519 signs the message itself, so no digest is given, and the output is 64 bytes.
    std::string sign_raw(std::string_view message) const {
        std::string signature(64, '\0');
        std::size_t length = signature.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        return signature;
    }

    // prehashed chooses between signing the BLAKE2b-512 digest, tagged ED, and signing the data
    // itself, tagged Ed.
    struct Options {
        bool prehashed = true;
        std::string trusted_comment = "timestamp:1765000000\tfile:orvik.deb";
        std::string signed_comment{};  // when set, the global signature covers this instead
        std::string key_id{};          // when set, written instead of the key's own id
    };

    // What a manifest's `signature` holds: the signature file in base64.
    std::string signature(std::string_view data, const Options& options) const {
        std::string message(data);
        if (options.prehashed) {
            unsigned char digest[64];
            unsigned int length = 0;
            // Prehashed mode signs the 64-byte BLAKE2b-512 digest instead of the data.
            EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr);
            message.assign(reinterpret_cast<char*>(digest), length);
        }
        auto sig = sign_raw(message);
        // The global signature covers the data signature followed by the comment. Signing
        // signed_comment while writing trusted_comment yields a file whose trusted comment was
        // altered.
        auto global = sign_raw(
            sig + (options.signed_comment.empty() ? options.trusted_comment : options.signed_comment));
        auto file = fmt::format(
            "untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
            core::base64_encode((options.prehashed ? "ED" : "Ed") +
                                (options.key_id.empty() ? key_id_ : options.key_id) + sig),
            options.trusted_comment, core::base64_encode(global));
        return core::base64_encode(file);
    }
    std::string signature(std::string_view data) const { return signature(data, Options{}); }

private:
    std::string key_id_;
    EVP_PKEY* key_ = nullptr;
};

TEST(UpdateSignature, OnlyAnUnalteredPackageSignedWithTheBuildsKeyVerifies) {
    // same_id_other_key shares key's id but not its key pair. The id check passes, and only the
    // signature check can fail.
    SigningKey key("\x01\x02\x03\x04\x05\x06\x07\x08");
    SigningKey other("\x11\x12\x13\x14\x15\x16\x17\x18");
    SigningKey same_id_other_key("\x01\x02\x03\x04\x05\x06\x07\x08");
    auto public_key = parse_update_public_key(key.public_key_setting());
    ASSERT_TRUE(public_key) << public_key.error();
    const std::string package = "deb package bytes \x00\x01\x02";

    struct Case {
        const char* what;
        std::string signature;
        std::string data;
        std::string error;  // empty: verifies
    };
    // A changed byte and an empty package both fail the signature, and a foreign id is named in
    // the error. A changed trusted comment fails the global signature. Input that does not decode
    // into a complete signature file is not a minisign signature.
    const std::vector<Case> cases = {
        {"prehashed signature", key.signature(package), package, ""},
        {"signature over the whole package", key.signature(package, {.prehashed = false}), package, ""},
        {"one byte changed", key.signature(package), package + "!",
         "the update signature does not match the package"},
        {"empty package", key.signature(package), "", "the update signature does not match the package"},
        {"another key", other.signature(package), package,
         "the update was signed with key 1817161514131211, not with this build's key 0807060504030201"},
        {"another key under this key's id", same_id_other_key.signature(package), package,
         "the update signature does not match the package"},
        {"trusted comment changed", key.signature(package, {.signed_comment = "timestamp:1"}), package,
         "the update signature's trusted comment was altered"},
        {"not base64", "***", package, "the update signature is not a minisign signature"},
        {"not a signature file", core::base64_encode("hello\n"), package,
         "the update signature is not a minisign signature"},
        {"truncated", key.signature(package).substr(0, 8), package,
         "the update signature is not a minisign signature"},
    };
    for (const auto& c : cases) {
        auto verified = verify_update_signature(*public_key, c.signature, c.data);
        EXPECT_EQ(verified ? std::string() : verified.error(), c.error) << c.what;
    }
}

TEST(UpdateSignature, PublicKeySettingIsAMinisignKey) {
    SigningKey key("ABCDEFGH");
    auto parsed = parse_update_public_key(key.public_key_setting());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::string(parsed->key_id.begin(), parsed->key_id.end()), "ABCDEFGH");
    // The key line alone; random keys, as raw key bytes holding a line feed once misled the reader.
    for (int i = 0; i < 64; ++i) {
        SigningKey other("ABCDEFGH");
        auto file = core::base64_decode(other.public_key_setting());
        auto bare = file->substr(file->find('\n') + 1);
        EXPECT_TRUE(parse_update_public_key(bare)) << bare;
    }
    // An empty string, plain text, and a file whose key line is too short are all refused.
    for (std::string bad :
         {std::string(), std::string("not a key"), core::base64_encode("untrusted comment: x\nAAAA\n")})
        EXPECT_FALSE(parse_update_public_key(bad)) << bad;
}

TEST(UpdateManifest, ReadsThePlatformEntryAndRefusesIncompleteManifests) {
    // The package may be listed under platforms for linux-x86_64 or at the top level, and both
    // forms are read.
    auto manifest =
        parse_update_manifest(R"({"version":"v1.11.0","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z",
        "platforms":{"linux-x86_64":{"url":"https://updates.example/orvik.deb","signature":"c2ln"}}})");
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version, "v1.11.0");
    EXPECT_EQ(manifest->url, "https://updates.example/orvik.deb");
    auto flat =
        parse_update_manifest(R"({"version":"1.11.0","url":"https://u.example/p","signature":"c2ln"})");
    ASSERT_TRUE(flat) << flat.error();
    EXPECT_EQ(flat->signature, "c2ln");

    // Each refusal names the first problem found. A wrong type is reported differently from a
    // missing field, and an http package URL is refused.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"[]", "the update manifest is not a JSON object"},
        {R"({"url":"https://u/p","signature":"s"})", "update manifest has no `version`"},
        {R"({"version":"soon","url":"https://u/p","signature":"s"})",
         "the update manifest version soon is not a version"},
        {R"({"version":"1.11.0","platforms":{"windows-x86_64":{"url":"https://u/p","signature":"s"}}})",
         "the update manifest offers nothing for linux-x86_64"},
        {R"({"version":"1.11.0","url":"http://u.example/p","signature":"s"})",
         "the update package URL is not an https URL"},
        {R"({"version":"1.11.0","url":"https://u.example/p"})", "update manifest has no `signature`"},
        {R"({"version":1,"url":"https://u.example/p","signature":"s"})",
         "update manifest field `version` is not a string"},
    };
    for (const auto& [body, error] : bad) {
        auto parsed = parse_update_manifest(body);
        EXPECT_EQ(parsed ? std::string("parsed") : parsed.error(), error) << body;
    }
}

TEST(UpdateVersion, SemanticVersionPrecedence) {
    // Numeric fields compare as numbers, and a leading v is allowed. A prerelease ranks below its
    // release, and numeric prerelease parts compare as numbers. Build metadata is ignored, so
    // 1.10.2+build.5 is not newer. A two-field or non-numeric version is never newer.
    const std::vector<std::tuple<const char*, const char*, bool>> cases = {
        {"1.10.3", "1.10.2", true},          {"1.11.0", "1.10.2", true},
        {"v2.0.0", "1.10.2", true},          {"1.10.2", "1.10.2", false},
        {"1.9.9", "1.10.2", false},          {"1.10.10", "1.10.9", true},
        {"1.11.0-beta.1", "1.10.2", true},   {"1.10.2-rc.1", "1.10.2", false},
        {"1.10.2", "1.10.2-rc.1", true},     {"1.0.0-rc.10", "1.0.0-rc.9", true},
        {"1.0.0-beta", "1.0.0-alpha", true}, {"1.10.2+build.5", "1.10.2", false},
        {"1.11", "1.10.2", false},           {"next", "1.10.2", false},
    };
    for (const auto& [candidate, current, newer] : cases)
        EXPECT_EQ(is_newer_version(candidate, current), newer) << candidate << " vs " << current;
}

// Every access to sent goes through the mutex, and the test takes the same lock before reading.
struct RecordingEvents final : platform::Events {
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> sent;
    Status emit(std::string_view event, const json& payload) override {
        std::lock_guard lock(mutex);
        sent.emplace_back(std::string(event), payload);
        return {};
    }
};

// An update server on loopback TLS, trusted through the test root.
class UpdaterFlow : public ::testing::Test {
protected:
    UpdaterFlow() {
        // The scoped overrides make the HTTP client trust the test certificate while the fixture
        // lives. They sit in an optional so they are built only after overrides is filled, and
        // they are destroyed first.
        overrides.ca_file = HttpPeer::certificate_file();
        scoped.emplace(overrides);
        context.version = "1.10.2";
        context.updater = {server.url("/orvik/update.json"), key.public_key_setting()};
        server.route("GET", "/orvik/orvik.deb",
                     [this](const auto&) { return Reply::text(200, package, "application/octet-stream"); });
    }
    void offer(const std::string& version, const std::string& signature) {
        // Captures version and signature by value and this for the server, so the route still
        // works after offer returns.
        server.route("GET", "/orvik/update.json", [=, this](const auto&) {
            json manifest = {
                {"version", version},
                {"notes", "Faster search"},
                {"pub_date", "2026-12-01T00:00:00Z"},
                {"platforms",
                 {{"linux-x86_64", {{"url", server.url("/orvik/orvik.deb")}, {"signature", signature}}}}}};
            return Reply::json(200, manifest.dump());
        });
    }

    HttpPeer server{HttpPeer::Options{.tls = true}};
    http::testing::Overrides overrides;
    std::optional<http::testing::ScopedOverrides> scoped;
    SigningKey key{"\x21\x22\x23\x24\x25\x26\x27\x28"};
    // The Progress events' chunk lengths must add up to this size.
    std::string package = std::string(300000, 'p');
    AppContext context;
    RecordingEvents events;
};

TEST_F(UpdaterFlow, ABuildWithoutAnUpdateSourceHasNoUpdate) {
    // With no update source, check returns null without any request, and install fails with no
    // update.
    context.updater = {};
    Updater updater(context);
    EXPECT_EQ(updater.check().value_or("failed"), nullptr);
    auto install = updater.download_and_install({{"onEvent", "updater-progress-1"}}, &events);
    EXPECT_EQ(install ? std::string("installed") : install.error(), "no update is available");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(UpdaterFlow, ANewerSignedVersionIsOfferedDownloadedAndVerifiedButNotInstalled) {
    offer("1.11.0", key.signature(package));
    Updater updater(context);
    auto update = updater.check();
    ASSERT_TRUE(update) << update.error();
    EXPECT_EQ((*update)["version"], "1.11.0");
    EXPECT_EQ((*update)["currentVersion"], "1.10.2");
    EXPECT_EQ((*update)["body"], "Faster search");

    // On Linux the package is downloaded and verified but not installed, so even success comes
    // back as an error message. Progress goes to the event named by onEvent, from Started through
    // Progress to Finished.
    auto install = updater.download_and_install({{"onEvent", "updater-progress-1"}}, &events);
    EXPECT_EQ(
        install ? std::string("installed") : install.error(),
        "Orvik 1.11.0 was downloaded and its signature verified; on Linux it is installed with the system's "
        "package manager");
    std::lock_guard lock(events.mutex);
    ASSERT_GE(events.sent.size(), 3u);
    EXPECT_EQ(events.sent.front().first, "updater-progress-1");
    EXPECT_EQ(events.sent.front().second["event"], "Started");
    EXPECT_EQ(events.sent.back().second["event"], "Finished");
    std::size_t downloaded = 0;
    for (const auto& [name, payload] : events.sent)
        if (payload["event"] == "Progress") downloaded += payload["data"]["chunkLength"].get<std::size_t>();
    EXPECT_EQ(downloaded, package.size());
}

TEST_F(UpdaterFlow, APackageThatDoesNotMatchItsSignatureIsRefused) {
    // The signature covers other bytes, so the check passes and the mismatch only shows after the
    // download.
    offer("1.11.0", key.signature(package + "tampered"));
    Updater updater(context);
    ASSERT_TRUE(updater.check());
    auto install = updater.download_and_install({{"onEvent", "updater-progress-2"}}, &events);
    EXPECT_EQ(install ? std::string("installed") : install.error(),
              "the update signature does not match the package");
}

TEST_F(UpdaterFlow, AnUpdateSignedWithAnotherKeyIsRefusedAtTheCheck) {
    SigningKey other("\x31\x32\x33\x34\x35\x36\x37\x38");
    // A foreign key id is refused already at the check, with both ids in the message.
    offer("1.11.0", other.signature(package));
    Updater updater(context);
    auto update = updater.check();
    EXPECT_EQ(update ? update->dump() : update.error(),
              "the update was signed with key 3837363534333231, not with this build's key 2827262524232221");
}

TEST_F(UpdaterFlow, TheSameOrAnOlderVersionIsNoUpdate) {
    offer("1.10.2", key.signature(package));
    Updater updater(context);
    EXPECT_EQ(updater.check().value_or("failed"), nullptr);
    // A 204 reply with an empty body also means no update.
    server.route("GET", "/orvik/update.json", [](const auto&) { return Reply::text(204, ""); });
    EXPECT_EQ(updater.check().value_or("failed"), nullptr);
}

TEST_F(UpdaterFlow, AnEndpointThatIsNotHttpsIsRefused) {
    // Only the endpoint's scheme is changed, and that alone makes the check fail.
    context.updater.endpoint = "http://127.0.0.1:1/orvik/update.json";
    Updater updater(context);
    auto update = updater.check();
    EXPECT_EQ(update ? update->dump() : update.error(), "the update endpoint is not an https URL");
}

}  // namespace
}  // namespace orvik::shell
