#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvik::platform {

// The operating system's credential store, one text value per (service,
// account) entry. The desktop build installs the Secret Service; tests
// install a fake. Every call may block (a keyring may wait on a prompt), so
// none is made on the window's main thread.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // Reaches the store for this entry; an error means the store is not
    // available at all (no Secret Service on the session bus, for example).
    virtual Status open(std::string_view service, std::string_view account) = 0;
    // The entry's value, or none when no entry exists.
    virtual Result<std::optional<std::string>> read(std::string_view service, std::string_view account) = 0;
    // Creates or replaces the entry.
    virtual Status write(std::string_view service, std::string_view account, std::string_view value) = 0;
    // Deletes the entry; false when there was none.
    virtual Result<bool> remove(std::string_view service, std::string_view account) = 0;
};

// Installed once at start-up, before any thread uses it. Until then (and
// when none is installed) every entry is unavailable: there is no plaintext
// fallback.
void set_credential_store(std::shared_ptr<CredentialStore> store);
std::shared_ptr<CredentialStore> credential_store();

}  // namespace orvik::platform
