/*
 * Holds the process-wide CredentialStore behind a mutex. Installing null puts back a store whose
 * every call fails with the same reason. credential_store() returns a shared_ptr copy, so a caller
 * keeps its store alive even if another store is installed later.
 */
#include "platform/credentials.hpp"

#include <mutex>

namespace orvik::platform {
namespace {

class UnavailableStore final : public CredentialStore {
public:
    Status open(std::string_view, std::string_view) override { return fail(kReason); }
    Result<std::optional<std::string>> read(std::string_view, std::string_view) override {
        return fail(kReason);
    }
    Status write(std::string_view, std::string_view, std::string_view) override { return fail(kReason); }
    Result<bool> remove(std::string_view, std::string_view) override { return fail(kReason); }

private:
    static constexpr const char* kReason = "no credential store is available";
};

// Never destroyed: detached threads may still ask for the store at exit.
std::mutex& store_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::shared_ptr<CredentialStore>& installed() {
    static auto* store = new std::shared_ptr<CredentialStore>(std::make_shared<UnavailableStore>());
    return *store;
}

}  // namespace

void set_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(store_mutex());
    // A null store is replaced by the unavailable one, so credential_store() never returns null.
    installed() = store ? std::move(store) : std::make_shared<UnavailableStore>();
}

std::shared_ptr<CredentialStore> credential_store() {
    std::lock_guard lock(store_mutex());
    return installed();
}

}  // namespace orvik::platform
