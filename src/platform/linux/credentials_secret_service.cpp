/*
 * Backs CredentialStore with libsecret's synchronous calls, keyed by "service" and "account"
 * attributes. Each operation holds the mutex and first runs connect(), which checks for a session
 * bus and fetches the Secret Service with an open session before the lookup, store or clear.
 * GError results are freed through ErrorGuard and turned into failure messages. The first
 * unavailability is logged once per store object; later calls fail without logging.
 */
#include "platform/linux/credentials_secret_service.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "logging/log.hpp"

namespace orvik::platform {
namespace {

const SecretSchema* schema() {
    // Matched by attributes only, so entries stay findable with secret-tool.
    static const SecretSchema value = {
        "tech.quennimark.orvik.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &value;
}

// The guard frees the error on every return path, including early returns after fail().
struct ErrorGuard {
    GError* error = nullptr;
    ~ErrorGuard() {
        if (error != nullptr) g_error_free(error);
    }
    std::string text() const {
        return error != nullptr && error->message != nullptr ? error->message : "unknown error";
    }
};

// Without a session bus GLib would try to autolaunch one through X11, which
// leaves a stray daemon behind; such a session has no keyring to offer.
bool session_bus_known() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return false;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

class SecretServiceStore final : public CredentialStore {
public:
    Status open(std::string_view, std::string_view) override {
        std::lock_guard lock(mutex_);
        return connect();
    }

    Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        ORVIK_TRY(connect());
        const std::string s(service), a(account);
        ErrorGuard guard;
        // The value lives in non-pageable memory and must go back through secret_password_free on
        // every path, including when an error is reported alongside it.
        gchar* value = secret_password_lookup_nonpageable_sync(schema(), nullptr, &guard.error, "service",
                                                               s.c_str(), "account", a.c_str(), nullptr);
        if (guard.error != nullptr) {
            if (value != nullptr) secret_password_free(value);
            return fail(guard.text());
        }
        // A null value with no error means no matching entry, so the result is an empty optional.
        if (value == nullptr) return std::optional<std::string>();
        std::optional<std::string> result(std::in_place, value);
        secret_password_free(value);
        return result;
    }

    Status write(std::string_view service, std::string_view account, std::string_view value) override {
        std::lock_guard lock(mutex_);
        ORVIK_TRY(connect());
        const std::string s(service), a(account), v(value);
        // Service "mail" and account "user" give the label "mail: user".
        const std::string label = s + ": " + a;
        ErrorGuard guard;
        const gboolean stored =
            secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr,
                                       &guard.error, "service", s.c_str(), "account", a.c_str(), nullptr);
        if (!stored || guard.error != nullptr) return fail(guard.text());
        return {};
    }

    Result<bool> remove(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        ORVIK_TRY(connect());
        const std::string s(service), a(account);
        ErrorGuard guard;
        const gboolean removed = secret_password_clear_sync(schema(), nullptr, &guard.error, "service",
                                                            s.c_str(), "account", a.c_str(), nullptr);
        if (guard.error != nullptr) return fail(guard.text());
        // FALSE with no error means nothing matched, which is reported as false.
        return removed != FALSE;
    }

private:
    // Runs before every operation, so a Secret Service that appears later is picked up. The
    // reference from secret_service_get_sync is dropped at once, because only reachability is
    // checked.
    Status connect() {
        if (!session_bus_known()) return unavailable("no D-Bus session bus");
        ErrorGuard guard;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &guard.error);
        if (service == nullptr) return unavailable(guard.text());
        g_object_unref(service);
        return {};
    }

    // One warning per process, however many entries are asked for.
    Status unavailable(std::string reason) {
        // exchange lets only the first unavailable call on this object log the warning; every call
        // still returns the failure.
        if (!warned_.exchange(true))
            logging::warn(
                "orvik::secrets",
                "[secrets] the Secret Service is unavailable ({}); secrets are neither read nor saved",
                reason);
        return fail("Secret Service unavailable: " + reason);
    }

    std::mutex mutex_;
    std::atomic<bool> warned_{false};
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() {
    return std::make_shared<SecretServiceStore>();
}

}  // namespace orvik::platform
