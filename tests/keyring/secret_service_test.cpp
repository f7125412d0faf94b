/*
 * Exercises the Secret Service credential store directly and through config::store_secret and
 * read_secret. SetUp installs a fresh store as the process-wide credential store and TearDown
 * restores the previous one, so the config helpers in each test reach the real keyring. The tests
 * cover one entry's lifecycle, keying by service and account, round trips checked against
 * secret-tool as a separate reader, a value-length limit, behaviour with no session bus, and
 * concurrent calls from several threads.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "config/secrets.hpp"
#include "platform/linux/credentials_secret_service.hpp"
#include "support/log_capture.hpp"

// Runs against the gnome-keyring that scripts/test-suites/keyring.sh starts
// in a private D-Bus session with its own HOME.
namespace orvik::platform {
namespace {

// Same service string that secret_tool_lookup hard-codes, so both see the same entries.
constexpr std::string_view kService = "tech.quennimark.orvik";

class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The previous store is saved before it is replaced, so that TearDown can reinstall it.
        // This also undoes the store a test installs itself, as the no-bus test does.
        previous_ = credential_store();
        store_ = make_secret_service_store();
        set_credential_store(store_);
    }
    void TearDown() override { set_credential_store(previous_); }

    // What secret-tool, a separate client of the same service, sees.
    static std::optional<std::string> secret_tool_lookup(const std::string& account) {
        // secret-tool prints the secret on stdout, so the full output is collected and compared
        // with the stored value as is.
        const std::string command =
            "secret-tool lookup service tech.quennimark.orvik account '" + account + "'";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return std::nullopt;
        std::string out;
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
        // Any nonzero exit, including no matching entry, becomes nullopt, so a missing secret and
        // a failed lookup look the same here.
        if (::pclose(pipe) != 0) return std::nullopt;
        return out;
    }

    std::shared_ptr<CredentialStore> store_;
    std::shared_ptr<CredentialStore> previous_;
};

TEST_F(SecretServiceTest, WriteReadReplaceAndRemoveOneEntry) {
    ASSERT_TRUE(store_->open(kService, "keyring-entry"));
    // read succeeds with an empty optional for an absent entry, which is distinct from a failed
    // read.
    auto missing = store_->read(kService, "keyring-entry");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(*missing, std::nullopt);

    ASSERT_TRUE(store_->write(kService, "keyring-entry", "first"));
    EXPECT_EQ(store_->read(kService, "keyring-entry").value(), "first");
    // Writing to the same account replaces the value instead of adding a second entry.
    ASSERT_TRUE(store_->write(kService, "keyring-entry", "second"));
    EXPECT_EQ(store_->read(kService, "keyring-entry").value(), "second");

    // remove reports true only when something was deleted, so the second call returns false
    // instead of failing.
    EXPECT_EQ(store_->remove(kService, "keyring-entry").value(), true);
    EXPECT_EQ(store_->read(kService, "keyring-entry").value(), std::nullopt);
    EXPECT_EQ(store_->remove(kService, "keyring-entry").value(), false);
}

TEST_F(SecretServiceTest, EntriesAreKeyedByServiceAndAccount) {
    ASSERT_TRUE(store_->write(kService, "shared-account", "ours"));
    ASSERT_TRUE(store_->write("other.service", "shared-account", "theirs"));
    ASSERT_TRUE(store_->write(kService, "other-account", "also ours"));
    EXPECT_EQ(store_->read(kService, "shared-account").value(), "ours");
    EXPECT_EQ(store_->read("other.service", "shared-account").value(), "theirs");
    // Removal affects only the exact service and account pair. The same account under another
    // service and another account under ours both survive.
    ASSERT_TRUE(store_->remove(kService, "shared-account"));
    EXPECT_EQ(store_->read("other.service", "shared-account").value(), "theirs");
    EXPECT_EQ(store_->read(kService, "other-account").value(), "also ours");
    (void)store_->remove("other.service", "shared-account");
    (void)store_->remove(kService, "other-account");
}

TEST_F(SecretServiceTest, SecretOperationsRoundTripThroughTheKeyring) {
    const std::string emoji = "\xF0\x9F\x94\x91";
    struct Case {
        const char* what;
        std::string account;
        std::string value;
    };
    // Each case is stored, read back through the store and through secret-tool, then cleared.
    // Storing an empty string deletes the entry rather than saving an empty value, so the read
    // that follows gives nullopt.
    const Case cases[] = {
        {"plain token", "paperlessToken", "tok-123"},
        {"unicode value", "nextcloudPassword", "p\xC3\xA4ss w\xC3\xB6rd " + emoji},
        {"value at the UTF-16 limit", "embeddingApiKey", std::string(1278, 'k') + emoji},
        {"model key", config::model_secret_account("lm studio/qwen2.5"), "sk-model"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(config::store_secret(c.account, c.value));
        EXPECT_EQ(config::read_secret(c.account), c.value);
        EXPECT_EQ(secret_tool_lookup(c.account), c.value);
        ASSERT_TRUE(config::store_secret(c.account, ""));
        EXPECT_EQ(config::read_secret(c.account), std::nullopt);
    }
    // One 'k' more than the limit case (1279 instead of 1278) must fail. The error names the
    // account, and nothing may be left stored.
    auto too_long = config::store_secret("embeddingApiKey", std::string(1279, 'k') + emoji);
    ASSERT_FALSE(too_long);
    EXPECT_TRUE(too_long.error().starts_with("could not store embeddingApiKey: "));
    EXPECT_EQ(config::read_secret("embeddingApiKey"), std::nullopt);
}

TEST_F(SecretServiceTest, WithoutASessionBusEveryEntryIsUnavailableWithOneWarning) {
    // Both bus variables are saved and unset so that the new store cannot reach a session bus.
    // They are restored before the first ASSERT, because a failing ASSERT returns early.
    const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string address = saved != nullptr ? saved : "";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string runtime_dir = runtime != nullptr ? runtime : "";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");

    testing::LogCapture log;
    // The store is created only after unsetting, so it starts without a bus connection.
    auto lonely = make_secret_service_store();
    set_credential_store(lonely);
    auto stored = config::store_secret("paperlessToken", "secret");
    EXPECT_EQ(config::read_secret("paperlessToken"), std::nullopt);
    // A second failure, for a different account, must not log again: the capture expects exactly
    // one warning in total.
    auto again = config::store_secret("obsidianApiKey", "secret");

    if (!address.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    if (!runtime_dir.empty()) ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);

    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().starts_with("keychain unavailable for paperlessToken: ")) << stored.error();
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("keychain unavailable for obsidianApiKey: ")) << again.error();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::Level::Warn);
    EXPECT_EQ(lines[0].target, "orvik::secrets");
    // Nothing reached the keyring.
    EXPECT_EQ(secret_tool_lookup("paperlessToken"), std::nullopt);
}

TEST_F(SecretServiceTest, CallsFromSeveralThreadsAtOnce) {
    // Four threads each write and then read their own account five times, so every read must
    // return that thread's latest write. Each thread ends by clearing its entry.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            const std::string account = "thread-" + std::to_string(t);
            for (int i = 0; i < 5; ++i) {
                const std::string value = account + "-value-" + std::to_string(i);
                EXPECT_TRUE(config::store_secret(account, value));
                EXPECT_EQ(config::read_secret(account), value);
            }
            EXPECT_TRUE(config::store_secret(account, ""));
        });
    }
    for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace orvik::platform
