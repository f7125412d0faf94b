/*
 * Tests the secret primitives: the tables of secret field names, model id validation, storing,
 * reading and clearing keychain entries under the app service, per-model accounts, and
 * wait_for_secrets on a hydration channel. Storing the empty text clears an entry. read_secret
 * gives nullopt for a missing, empty or unopenable entry. Failures come back as text that names
 * the operation and the account. The repeat helper builds long multi-byte strings for the length
 * limits.
 */
#include "config/secrets.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "config/hydration.hpp"
#include "support/fake_credentials.hpp"
#include "support/log_capture.hpp"

namespace orvik::config {
namespace {

using testing::FakeCredentialStore;
using testing::LogCapture;
using testing::ScopedFakeCredentialStore;
using Op = FakeCredentialStore::Op;

// Concatenates piece the given number of times; zero times gives the empty string.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(SecretFields, TablesHoldTheSecretKeysInOrder) {
    // SECRET_FIELDS runs from paperlessToken to confluenceApiToken, with karakeepApiKey at index
    // 14. That entry is also the last of SETTINGS_SECRET_FIELDS.
    EXPECT_EQ(SECRET_FIELDS.front(), "paperlessToken");
    EXPECT_EQ(SECRET_FIELDS[14], "karakeepApiKey");
    EXPECT_EQ(SECRET_FIELDS.back(), "confluenceApiToken");
    EXPECT_EQ(SETTINGS_SECRET_FIELDS.back(), "karakeepApiKey");
    EXPECT_TRUE(is_secret_field("braveApiKey"));
    EXPECT_FALSE(is_secret_field("paperlesstoken"));  // case-sensitive
    EXPECT_FALSE(is_secret_field("paperlessUrl"));
}

TEST(ModelId, ValidationTable) {
    struct Case {
        const char* what;
        std::string id;
        bool usable;
    };
    // The limit is 128 bytes, not characters: 42 three-byte characters (126 bytes) pass and 43
    // (129) fail. Tab, line feed, NUL, U+007F, U+0085 and U+009F are refused, while U+00A0 and an
    // emoji pass. Empty ids and truncated UTF-8 fail.
    const Case cases[] = {
        {"plain", "gpt-4o", true},
        {"spaces, dots and slashes", "lm studio/qwen2.5 7b.gguf", true},
        {"128 ASCII bytes", std::string(128, 'a'), true},
        {"129 ASCII bytes", std::string(129, 'a'), false},
        {"empty", "", false},
        {"42 three-byte characters (126 bytes)", repeat("\xE2\x82\xAC", 42), true},
        {"43 three-byte characters (129 bytes)", repeat("\xE2\x82\xAC", 43), false},
        {"line feed", "a\nb", false},
        {"tab", "a\tb", false},
        {"NUL", std::string("a\0b", 3), false},
        {"U+007F", "a\x7F", false},
        {"U+0085", "a\xC2\x85", false},
        {"U+009F", "a\xC2\x9F", false},
        {"U+00A0",
         "a\xC2\xA0"
         "b",
         true},
        {"emoji", "model-\xF0\x9F\x98\x80", true},
        {"broken UTF-8", "a\xC3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_model_id(c.id), c.usable) << c.what;
}

TEST(SecretStore, StoreReadAndClearUnderTheAppService) {
    ScopedFakeCredentialStore fake;
    ASSERT_TRUE(store_secret("paperlessToken", "tok-1"));
    EXPECT_EQ(fake->entries("tech.quennimark.orvik"),
              (std::map<std::string, std::string>{{"paperlessToken", "tok-1"}}));
    EXPECT_EQ(read_secret("paperlessToken"), "tok-1");

    ASSERT_TRUE(store_secret("paperlessToken", "tok-2"));
    EXPECT_EQ(read_secret("paperlessToken"), "tok-2");

    // The empty text deletes the entry instead of saving it empty.
    ASSERT_TRUE(store_secret("paperlessToken", ""));
    EXPECT_EQ(read_secret("paperlessToken"), std::nullopt);
    EXPECT_TRUE(fake->entries("tech.quennimark.orvik").empty());

    // Clearing an entry that does not exist succeeds and leaves none.
    ASSERT_TRUE(store_secret("ghostApiKey", ""));
    EXPECT_EQ(fake->get("ghostApiKey"), std::nullopt);

    // An entry holding the empty text reads as absent.
    fake->put("linearApiKey", "");
    EXPECT_EQ(read_secret("linearApiKey"), std::nullopt);
}

TEST(SecretStore, ValueLimitCountsUtf16CodeUnits) {
    ScopedFakeCredentialStore fake;
    const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units, four bytes
    struct Case {
        const char* what;
        std::string value;
        bool stored;
    };
    // The limit is 1,280 UTF-16 code units. An emoji counts as two, so 640 emoji reach it exactly,
    // while a three-byte character counts as one, so 3,840 bytes still fit. A refused value gets a
    // "could not store" error and is not left in the entry.
    const Case cases[] = {
        {"1,280 ASCII characters", std::string(1280, 'k'), true},
        {"1,281 ASCII characters", std::string(1281, 'k'), false},
        {"640 emoji (1,280 units)", repeat(emoji, 640), true},
        {"640 emoji and one letter", repeat(emoji, 640) + "k", false},
        {"1,280 three-byte characters (3,840 bytes)", repeat("\xE2\x82\xAC", 1280), true},
        {"639 emoji and two letters (1,280 units)", repeat(emoji, 639) + "kk", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto stored = store_secret("embeddingApiKey", c.value);
        EXPECT_EQ(bool(stored), c.stored);
        if (c.stored) {
            EXPECT_EQ(read_secret("embeddingApiKey"), c.value);
        } else {
            EXPECT_TRUE(stored.error().starts_with("could not store embeddingApiKey: ")) << stored.error();
            EXPECT_NE(fake->get("embeddingApiKey"), c.value);
        }
    }
}

TEST(SecretStore, FailuresGiveTheirTexts) {
    ScopedFakeCredentialStore fake;
    LogCapture log;
    fake->fail(Op::Open, "qdrantApiKey", "bus closed");
    fake->fail(Op::Write, "joplinApiKey", "collection locked");
    fake->fail(Op::Remove, "wikijsApiKey", "permission denied");
    fake->fail(Op::Read, "outlineApiKey", "prompt dismissed");
    fake->put("outlineApiKey", "held");

    // An open failure is worded the same for store, clear and credential_store_entry, while failed
    // writes and removals use "could not store" and "could not clear".
    EXPECT_EQ(store_secret("qdrantApiKey", "x").error(), "keychain unavailable for qdrantApiKey: bus closed");
    EXPECT_EQ(store_secret("qdrantApiKey", "").error(), "keychain unavailable for qdrantApiKey: bus closed");
    EXPECT_EQ(credential_store_entry("qdrantApiKey").error(),
              "keychain unavailable for qdrantApiKey: bus closed");
    EXPECT_EQ(store_secret("joplinApiKey", "x").error(), "could not store joplinApiKey: collection locked");
    EXPECT_EQ(store_secret("wikijsApiKey", "").error(), "could not clear wikijsApiKey: permission denied");
    // The store operations log nothing; an entry that cannot be opened reads as none, silently.
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(read_secret("qdrantApiKey"), std::nullopt);
    EXPECT_TRUE(log.messages().empty());

    // Unlike the unopenable entry above, a failed read logs exactly one warning under
    // orvik::secrets.
    EXPECT_EQ(read_secret("outlineApiKey"), std::nullopt);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::Level::Warn);
    EXPECT_EQ(lines[0].target, "orvik::secrets");
    EXPECT_EQ(lines[0].message, "[secrets] could not read outlineApiKey: prompt dismissed");
}

TEST(SecretStore, WithoutAnInstalledStoreNothingIsKept) {
    // With no credential store installed, storing fails as unavailable and reading gives nullopt.
    platform::set_credential_store(nullptr);
    auto stored = store_secret("paperlessToken", "secret");
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().starts_with("keychain unavailable for paperlessToken: ")) << stored.error();
    EXPECT_EQ(read_secret("paperlessToken"), std::nullopt);
}

TEST(SecretStore, ModelKeysLiveUnderModelAccounts) {
    ScopedFakeCredentialStore fake;
    // Model keys use the account "model.<id>.apiKey", which model_secret_account builds, and an
    // empty key clears it.
    ASSERT_TRUE(store_model_secret("gpt-4o", "sk-1"));
    EXPECT_EQ(fake->get("model.gpt-4o.apiKey"), "sk-1");
    EXPECT_EQ(read_secret(model_secret_account("gpt-4o")), "sk-1");
    ASSERT_TRUE(store_model_secret("gpt-4o", ""));
    EXPECT_EQ(fake->get("model.gpt-4o.apiKey"), std::nullopt);

    struct Case {
        std::string id;
        std::string shown;
    };
    const Case refused[] = {
        {"", R"("")"},
        {"a\nb", R"("a\nb")"},
        {"say \"hi\"\t\\", R"("say \"hi\"\t\\")"},
        {"x\x7F", R"("x\u{7f}")"},
        {std::string(129, 'm'), "\"" + std::string(129, 'm') + "\""},
    };
    for (const auto& c : refused) {
        auto stored = store_model_secret(c.id, "sk-2");
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error(), "refusing to store a credential under model id " + c.shown);
    }
    EXPECT_TRUE(fake->entries("tech.quennimark.orvik").empty());
}

TEST(WaitForSecrets, ReturnsAtOnceWhenLoaded) {
    LogCapture log;
    auto [sender, hydration] = make_hydration_channel();
    // The flag is set before the wait, so the call returns at once without logging.
    sender.send(true);
    const auto start = std::chrono::steady_clock::now();
    wait_for_secrets(hydration);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(log.messages().empty());
}

TEST(WaitForSecrets, GivesUpAfterTheTimeoutWithOneWarning) {
    LogCapture log;
    auto [sender, hydration] = make_hydration_channel();
    // The 20 ms bound ends the wait with a single warning, and loaded stays false.
    wait_for_secrets(hydration, std::chrono::milliseconds(20));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::Level::Warn);
    EXPECT_EQ(lines[0].target, "orvik::secrets");
    EXPECT_EQ(lines[0].message,
              "[secrets] credentials still unread after 5s — the keychain is probably waiting on a prompt; "
              "continuing without them");
    EXPECT_FALSE(hydration.loaded());
}

TEST(WaitForSecrets, WaitersWakeWhenTheFlagTurnsTrue) {
    LogCapture log;
    auto [sender, hydration] = make_hydration_channel();
    std::vector<std::thread> waiters;
    // Four waiters block before the flag is sent, and a single send wakes all of them within two
    // seconds.
    for (int i = 0; i < 4; ++i) waiters.emplace_back([h = hydration] { wait_for_secrets(h); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = std::chrono::steady_clock::now();
    sender.send(true);
    for (auto& waiter : waiters) waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(log.messages().empty());
    // Sending false never turns the flag back.
    sender.send(false);
    EXPECT_TRUE(hydration.loaded());
}

TEST(WaitForSecrets, EndsQuietlyWhenTheSenderIsGone) {
    LogCapture log;
    auto channel = std::make_optional(make_hydration_channel());
    auto hydration = channel->second;
    std::thread waiter([&] { wait_for_secrets(hydration); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = std::chrono::steady_clock::now();
    // Resetting the optional destroys both halves held in the pair, and the waiter, which has only
    // its own copy of the Hydration, returns without a warning.
    channel.reset();
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(log.messages().empty());
}

}  // namespace
}  // namespace orvik::config
