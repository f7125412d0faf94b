#pragma once

#include <memory>

#include "platform/credentials.hpp"

namespace orvik::platform {

// The freedesktop Secret Service (gnome-keyring, KeePassXC, ...) through
// libsecret. Entries carry the attributes "service" and "account" and are
// written to the default collection.
std::shared_ptr<CredentialStore> make_secret_service_store();

}  // namespace orvik::platform
