/*
 * Credential-store access for settings secrets and per-model API keys, plus the validation and
 * escaping around it. Every operation opens an entry under kCredentialService, with the setting
 * key or the model account as the account name. Reads treat a missing entry and an empty one
 * alike, and writing an empty value deletes the entry. The text checks walk UTF-8 with ICU's
 * U8_NEXT, which yields a negative code point for a malformed sequence.
 */
#include "config/secrets.hpp"

#include <fmt/format.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "logging/log.hpp"

namespace orvik::config {
namespace {

// Covers C0 controls, DEL and the C1 range; negative values from U8_NEXT are not included here,
// and the callers test for them separately.
bool is_control(UChar32 c) { return (c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F); }

// Number of UTF-16 code units of a UTF-8 text, or none when it is not UTF-8.
std::optional<std::size_t> utf16_length(std::string_view text) {
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    // Preflight call with no destination buffer: ICU stores the needed length and normally sets
    // U_BUFFER_OVERFLOW_ERROR, which is the expected result here rather than a failure.
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    // Any other failure, such as an invalid UTF-8 sequence, rejects the text.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    return static_cast<std::size_t>(length);
}

}  // namespace

bool is_secret_field(std::string_view key) {
    return std::find(SECRET_FIELDS.begin(), SECRET_FIELDS.end(), key) != SECRET_FIELDS.end();
}

bool validate_model_id(std::string_view model_id) {
    // The 128 limit counts bytes and is checked before decoding: 42 three-byte characters (126
    // bytes) pass, but 43 (129 bytes) do not.
    if (model_id.empty() || model_id.size() > 128) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(model_id.data());
    const auto length = static_cast<int32_t>(model_id.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // A negative c marks a malformed sequence, so invalid UTF-8 is rejected along with control
        // characters.
        if (c < 0 || is_control(c)) return false;
    }
    return true;
}

std::string model_secret_account(std::string_view model_id) {
    return fmt::format("model.{}.apiKey", model_id);
}

std::string quoted_literal(std::string_view text) {
    std::string out = "\"";
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        // start marks the first byte of the current character, so a printable one can be copied
        // through in its original encoding.
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (c < 0) {
                    // Each malformed sequence that U8_NEXT consumes becomes one replacement
                    // escape.
                    out += "\\u{fffd}";
                } else if (is_control(c)) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.append(
                        text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
                }
        }
    }
    out += '"';
    return out;
}

Result<CredentialEntry> credential_store_entry(std::string_view account) {
    auto store = platform::credential_store();
    // Opening first means callers see an availability error before any read or write is tried.
    if (auto opened = store->open(kCredentialService, account); !opened)
        return fail(fmt::format("keychain unavailable for {}: {}", account, opened.error()));
    return CredentialEntry{std::string(kCredentialService), std::string(account), std::move(store)};
}

std::optional<std::string> read_secret(std::string_view account) {
    auto entry = credential_store_entry(account);
    // A store that cannot be opened yields none without logging, unlike a failed read below.
    if (!entry) return std::nullopt;
    auto value = entry->store->read(entry->service, entry->account);
    if (!value) {
        logging::warn("orvik::secrets", "[secrets] could not read {}: {}", account, value.error());
        return std::nullopt;
    }
    // The read yields an optional value; a missing entry and an empty stored text both count as no
    // secret.
    if (!*value || (*value)->empty()) return std::nullopt;
    return std::move(*value);
}

Status store_secret(std::string_view account, std::string_view value) {
    auto entry = ORVIK_TRY(credential_store_entry(account));
    if (value.empty()) {
        auto removed = entry.store->remove(entry.service, entry.account);
        // Only a failed remove is reported, with the account name added to the backend's reason.
        if (!removed) return fail(fmt::format("could not clear {}: {}", account, removed.error()));
        return {};
    }
    // Every backend gets the limit of the smallest one (a Windows credential
    // blob holds 2,560 bytes of UTF-16), so a value that works here works
    // wherever the settings go.
    const auto units = utf16_length(value);
    if (!units) return fail(fmt::format("could not store {}: the value is not valid UTF-8", account));
    // The limit counts UTF-16 units, not bytes or code points: a 1,280-character ASCII value fits,
    // but 641 characters outside the BMP need 1,282 units and fail.
    if (*units > kMaxSecretUtf16Units)
        return fail(fmt::format("could not store {}: the value is {} UTF-16 code units long, at most {} fit",
                                account, *units, kMaxSecretUtf16Units));
    if (auto written = entry.store->write(entry.service, entry.account, value); !written)
        return fail(fmt::format("could not store {}: {}", account, written.error()));
    return {};
}

Status store_model_secret(std::string_view model_id, std::string_view value) {
    // The id is checked before the account name is built, so an empty, oversized or
    // control-bearing id never reaches the store.
    if (!validate_model_id(model_id))
        return fail(
            fmt::format("refusing to store a credential under model id {}", quoted_literal(model_id)));
    return store_secret(model_secret_account(model_id), value);
}

}  // namespace orvik::config
