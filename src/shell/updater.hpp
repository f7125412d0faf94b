#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "shell/app_context.hpp"

namespace orvik::platform {
class Events;
}

namespace orvik::shell {

// Update packages are signed with minisign's Ed25519 format: the build's
// public key setting is the base64 text of a minisign public key file, and a
// manifest's signature the base64 text of a minisign signature file.
struct UpdatePublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

Result<UpdatePublicKey> parse_update_public_key(std::string_view setting);

// Checks a signature over data fed in pieces; a prehashed ("ED") signature
// never needs the whole package in memory.
class UpdateSignatureCheck {
public:
    static Result<UpdateSignatureCheck> start(const UpdatePublicKey& key, std::string_view signature_text);
    UpdateSignatureCheck(UpdateSignatureCheck&&) noexcept;
    UpdateSignatureCheck& operator=(UpdateSignatureCheck&&) noexcept;
    ~UpdateSignatureCheck();

    Status add(std::string_view piece);
    Status finish();

private:
    struct State;
    explicit UpdateSignatureCheck(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

Status verify_update_signature(const UpdatePublicKey& key, std::string_view signature_text,
                               std::string_view data);

struct UpdateManifest {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string url;
    std::string signature;
};

inline constexpr std::string_view kUpdateTarget = "linux-x86_64";

Result<UpdateManifest> parse_update_manifest(std::string_view body, std::string_view target = kUpdateTarget);

// Semantic versions, with or without a leading "v"; false when either does
// not read as one.
bool is_newer_version(std::string_view candidate, std::string_view current);

// The shell's updater: checks the build's endpoint for a newer signed
// version. Installing is the package manager's job on Linux, so a download
// is verified and then reported, never run.
class Updater {
public:
    explicit Updater(const AppContext& context) : context_(context) {}

    // Null when the build has no update source or nothing newer is offered.
    Result<nlohmann::json> check() const;
    // Progress goes to the page as events named by `onEvent`.
    Result<nlohmann::json> download_and_install(const nlohmann::json& args, platform::Events* events) const;

private:
    Result<std::optional<UpdateManifest>> newer_update() const;

    const AppContext& context_;
};

}  // namespace orvik::shell
