/*
 * Tests the start-up handling of secrets. move_plaintext_secrets copies non-empty string values of
 * secret keys from the settings store into the keychain and blanks them in the file.
 * hydrate_secrets reads every secret field from the keychain into the shared ConfigState and then
 * signals through a hydration channel. spawn_secrets_thread runs the move and then the hydration
 * on another thread, while wait_for_secrets blocks until the signal arrives. The fixture writes
 * config-store.json into a fresh temp folder, opens it, and parses the saved file back to check
 * what reached disk.
 */
#include "config/secrets_startup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "config/secrets.hpp"
#include "support/fake_credentials.hpp"
#include "support/log_capture.hpp"

namespace orvik::config {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeCredentialStore;
using testing::LogCapture;
using testing::ScopedFakeCredentialStore;
using Line = LogCapture::Line;
using Level = logging::Level;
using Op = FakeCredentialStore::Op;

class SecretsStartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "orvik-secrets-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        discard_open_stores();
        fs::remove_all(folder_);
    }

    // Writes the JSON to disk before opening, so the store starts from exactly these contents.
    std::shared_ptr<StoreFile> store_with(const json& contents) {
        std::ofstream(folder_ / "config-store.json") << contents.dump();
        auto store = StoreFile::open_in(folder_, "config-store.json");
        EXPECT_TRUE(store) << store.error();
        return *store;
    }
    // Reads the file as saved on disk rather than the store's memory, so a test can tell whether a
    // save happened.
    json file() {
        std::ifstream in(folder_ / "config-store.json");
        std::stringstream buffer;
        buffer << in.rdbuf();
        return json::parse(buffer.str());
    }

    ScopedFakeCredentialStore fake_;
    fs::path folder_;
};

TEST_F(SecretsStartupTest, PlaintextSecretsMoveAndTheirKeysStayEmpty) {
    // Only non-empty strings under secret keys move. Empty strings, null, numbers, booleans,
    // arrays and objects stay as they are, and "PaperlessToken" differs in case from a secret key,
    // so it is left alone.
    const json contents = {
        {"paperlessToken", "tok-1"},
        {"paperlessUrl", "http://127.0.0.1:8000"},
        {"braveApiKey", "legacy-1"},  // legacy key: moved like the others
        {"obsidianApiKey", ""},
        {"qdrantApiKey", nullptr},
        {"embeddingApiKey", 5},
        {"linearApiKey", true},
        {"clickupApiKey", json::array({"x"})},
        {"outlineApiKey", {{"v", "x"}}},
        {"PaperlessToken", "not a secret key"},
    };
    auto store = store_with(contents);
    LogCapture log;
    move_plaintext_secrets(*store);

    // Exactly two accounts result. The file keeps every other value unchanged, with just those two
    // blanked.
    EXPECT_EQ(fake_->entries("tech.quennimark.orvik"),
              (std::map<std::string, std::string>{{"braveApiKey", "legacy-1"}, {"paperlessToken", "tok-1"}}));
    json expected = contents;
    expected["paperlessToken"] = "";
    expected["braveApiKey"] = "";
    EXPECT_EQ(file(), expected);
    EXPECT_EQ(store->get("paperlessToken"), json(""));
    EXPECT_EQ(log.lines(),
              (std::vector<Line>{{Level::Info, "orvik", "[secrets] moved 2 credential(s) to the keychain"}}));
}

TEST_F(SecretsStartupTest, FailedWritesKeepTheirPlaintextAndAreListed) {
    fake_->fail(Op::Write, "joplinApiKey", "collection is locked");
    fake_->fail(Op::Write, "ghostApiKey", "prompt dismissed");
    // Keys whose writes fail keep their plaintext, while the rest still move. Per-key errors come
    // in the alphabetical order of the keys, followed by the moved count and then an error naming
    // the keys that remain.
    auto store = store_with({{"joplinApiKey", "j"}, {"ghostApiKey", "g"}, {"wikijsApiKey", "w"}});
    LogCapture log;
    move_plaintext_secrets(*store);

    EXPECT_EQ(fake_->entries("tech.quennimark.orvik"),
              (std::map<std::string, std::string>{{"wikijsApiKey", "w"}}));
    EXPECT_EQ(file(), (json{{"joplinApiKey", "j"}, {"ghostApiKey", "g"}, {"wikijsApiKey", ""}}));
    const std::vector<Line> expected = {
        {Level::Error, "orvik::secrets",
         "[secrets] ghostApiKey stays in plaintext: could not store ghostApiKey: prompt dismissed"},
        {Level::Error, "orvik::secrets",
         "[secrets] joplinApiKey stays in plaintext: could not store joplinApiKey: collection is locked"},
        {Level::Info, "orvik", "[secrets] moved 1 credential(s) to the keychain"},
        {Level::Error, "orvik", "[secrets] 2 credential(s) remain in plaintext: ghostApiKey, joplinApiKey"},
    };
    EXPECT_EQ(log.lines(), expected);
}

TEST_F(SecretsStartupTest, UnavailableKeychainKeepsEverySecretInPlace) {
    // When the keychain cannot be opened, nothing is blanked and the file is unchanged. Only three
    // lines are logged: two per-key errors and the summary. No "moved" line appears when nothing
    // moved.
    fake_->fail(Op::Open, "", "no Secret Service");
    const json contents = {{"paperlessToken", "p"}, {"n8nApiKey", "n"}};
    auto store = store_with(contents);
    LogCapture log;
    move_plaintext_secrets(*store);
    EXPECT_EQ(file(), contents);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(
        lines[0].message,
        "[secrets] n8nApiKey stays in plaintext: keychain unavailable for n8nApiKey: no Secret Service");
    EXPECT_EQ(lines[2].message, "[secrets] 2 credential(s) remain in plaintext: n8nApiKey, paperlessToken");
}

TEST_F(SecretsStartupTest, NothingToMoveWritesNothingAndLogsNothing) {
    // The empty object and the blank-or-non-secret object must each cause no keychain call, no log
    // line and no save. flush_store_saves runs before the file's write time is compared, so any
    // queued save would already have landed.
    for (const json& contents :
         {json::object(), json{{"paperlessToken", ""}, {"qdrantUrl", "http://127.0.0.1"}}}) {
        SCOPED_TRACE(contents.dump());
        // The previous round's store is discarded before the file is rewritten and opened again.
        discard_open_stores();
        auto store = store_with(contents);
        const auto before = fs::last_write_time(folder_ / "config-store.json");
        LogCapture log;
        move_plaintext_secrets(*store);
        flush_store_saves();
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(fs::last_write_time(folder_ / "config-store.json"), before);
        EXPECT_TRUE(fake_->calls().empty());
    }
}

TEST_F(SecretsStartupTest, AMovedSecretIsNotMovedAgainAtTheNextStart) {
    // The first run blanks the value. A fresh open then sees only an empty string, so the second
    // run makes no keychain calls and logs nothing, and the stored secret remains.
    move_plaintext_secrets(*store_with({{"nextcloudPassword", "pw"}}));
    discard_open_stores();
    auto again = StoreFile::open_in(folder_, "config-store.json");
    ASSERT_TRUE(again);
    const auto calls = fake_->calls().size();
    LogCapture log;
    move_plaintext_secrets(**again);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(fake_->calls().size(), calls);
    EXPECT_EQ(fake_->get("nextcloudPassword"), "pw");
}

TEST_F(SecretsStartupTest, SaveFailureAfterMovingIsReportedAndMemoryIsCleared) {
    auto store = store_with({{"linearApiKey", "lin"}});
    // Putting a plain file where the folder was makes the save fail. The secret is still in the
    // keychain, the in-memory value is blank, and one error line reports the failed clear.
    fs::remove_all(folder_);
    std::ofstream(folder_) << "a plain file where the folder was";
    LogCapture log;
    move_plaintext_secrets(*store);
    EXPECT_EQ(store->get("linearApiKey"), json(""));
    EXPECT_EQ(fake_->get("linearApiKey"), "lin");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::Error);
    EXPECT_EQ(lines[0].target, "orvik");
    EXPECT_TRUE(
        lines[0].message.starts_with("[secrets] migrated but could not clear plaintext: could not write"))
        << lines[0].message;
    // Recreates the folder so TearDown can remove it.
    fs::remove(folder_);
    fs::create_directory(folder_);
}

TEST_F(SecretsStartupTest, HydrationLaysStoredSecretsOverTheRecord) {
    ConfigState state;
    {
        auto guard = state.lock();
        (*guard)->qdrant_url = "http://127.0.0.1:6333";
        (*guard)->obsidian_api_key = "kept plaintext";
    }
    fake_->put("paperlessToken", "p-tok");
    fake_->put("obsidianApiKey", "stored");
    fake_->put("karakeepApiKey", "k-key");
    // Counted among the four hydrated, but changes nothing in the compared record.
    fake_->put("slackBotToken", "legacy");  // counted, but no field takes it
    fake_->put("unrelated", "ignored");
    // Returns a sender and a Hydration that share one loaded flag.
    auto [sender, hydration] = make_hydration_channel();
    LogCapture log;
    hydrate_secrets(&state, &sender);

    EXPECT_TRUE(hydration.loaded());
    // Stored values overwrite the record, including a plaintext obsidian_api_key already there,
    // while non-secret settings such as qdrant_url are kept.
    auto expected = default_app_config();
    expected.qdrant_url = "http://127.0.0.1:6333";
    expected.paperless_token = "p-tok";
    expected.obsidian_api_key = "stored";
    expected.karakeep_api_key = "k-key";
    EXPECT_EQ(**state.lock(), expected);
    EXPECT_EQ(
        log.lines(),
        (std::vector<Line>{{Level::Info, "orvik", "[secrets] hydrated 4 credential(s) from the keychain"}}));
    // Every secret field was read, in table order, and nothing was written.
    std::vector<std::string> read;
    for (const auto& call : fake_->calls()) {
        if (call.op == Op::Read) read.push_back(call.account);
        EXPECT_NE(call.op, Op::Write);
        EXPECT_NE(call.op, Op::Remove);
    }
    // Reads follow SECRET_FIELDS exactly, one per field, with no writes or removals.
    EXPECT_EQ(read, std::vector<std::string>(SECRET_FIELDS.begin(), SECRET_FIELDS.end()));
}

TEST_F(SecretsStartupTest, HydrationSignalsAfterEveryKindOfFailure) {
    struct Case {
        const char* what;
        std::function<void(FakeCredentialStore&, ConfigState&)> arrange;
        std::string count_line;
    };
    // On every path loaded must be set and the last "orvik" line must be the count. An unavailable
    // keychain or failing reads give 0. A lock whose holder threw still lets hydration count the
    // one stored secret.
    const Case cases[] = {
        {"empty credential store", [](FakeCredentialStore&, ConfigState&) {},
         "[secrets] hydrated 0 credential(s) from the keychain"},
        {"keychain unavailable",
         [](FakeCredentialStore& fake, ConfigState&) {
             fake.put("paperlessToken", "x");
             fake.fail(Op::Open, "", "no bus");
         },
         "[secrets] hydrated 0 credential(s) from the keychain"},
        {"every read fails",
         [](FakeCredentialStore& fake, ConfigState&) { fake.fail(Op::Read, "", "denied"); },
         "[secrets] hydrated 0 credential(s) from the keychain"},
        {"poisoned settings lock",
         [](FakeCredentialStore& fake, ConfigState& state) {
             fake.put("paperlessToken", "x");
             try {
                 auto guard = state.lock();
                 throw std::runtime_error("holder failed");
             } catch (const std::runtime_error&) {
             }
         },
         "[secrets] hydrated 1 credential(s) from the keychain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedFakeCredentialStore fake;
        ConfigState state;
        c.arrange(*fake, state);
        auto [sender, hydration] = make_hydration_channel();
        LogCapture log;
        hydrate_secrets(&state, &sender);
        EXPECT_TRUE(hydration.loaded());
        const auto messages = log.messages("orvik");
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), c.count_line);
    }
    // Without shared state the count and the signal still come.
    LogCapture log;
    // With a null state and a null sender, hydration still logs its count and returns.
    hydrate_secrets(nullptr, nullptr);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"[secrets] hydrated 0 credential(s) from the keychain"}));
}

TEST_F(SecretsStartupTest, OneUnreadableSecretDoesNotStopTheOthers) {
    fake_->put("paperlessToken", "p");
    fake_->put("ghostApiKey", "g");
    // A failed read logs a warning under orvik::secrets and leaves that field empty, and later
    // fields are still read and counted.
    fake_->fail(Op::Read, "paperlessToken", "item is locked");
    ConfigState state;
    auto [sender, hydration] = make_hydration_channel();
    LogCapture log;
    hydrate_secrets(&state, &sender);
    EXPECT_EQ((*state.lock())->ghost_api_key, "g");
    EXPECT_EQ((*state.lock())->paperless_token, "");
    EXPECT_EQ(log.lines(),
              (std::vector<Line>{
                  {Level::Warn, "orvik::secrets", "[secrets] could not read paperlessToken: item is locked"},
                  {Level::Info, "orvik", "[secrets] hydrated 1 credential(s) from the keychain"},
              }));
}

TEST_F(SecretsStartupTest, ASecretSavedDuringHydrationIsNotOverwritten) {
    fake_->put("paperlessToken", "old stored");
    fake_->put("bookstackTokenId", "stored id");
    ConfigState state;
    auto [sender, hydration] = make_hydration_channel();
    // hold_reads pauses the hydrating thread inside a keychain read. The save made meanwhile must
    // win: paperless_token and paperless_url keep the saved values, while bookstack_token_id,
    // untouched by the save, still receives its stored value.
    fake_->hold_reads();
    // The sender is copied into the lambda, so the thread holds its own handle.
    std::thread thread([&, sender = sender] { hydrate_secrets(&state, &sender); });
    fake_->wait_for_held_read();
    {
        // A settings save lands while the keychain is still being read.
        auto guard = state.lock();
        (*guard)->paperless_token = "typed anew";
        (*guard)->paperless_url = "http://127.0.0.1:8000";
    }
    fake_->release_reads();
    thread.join();
    auto guard = state.lock();
    EXPECT_EQ((*guard)->paperless_token, "typed anew");
    EXPECT_EQ((*guard)->paperless_url, "http://127.0.0.1:8000");
    EXPECT_EQ((*guard)->bookstack_token_id, "stored id");
}

TEST_F(SecretsStartupTest, SecretsThreadMovesThenHydratesOffTheCallingThread) {
    // The thread moves emailAccessToken from the file into the keychain and then hydrates. loaded
    // stays false while reads are held, and the waiter returns once they are released. Every
    // keychain call must come from a thread other than the test's.
    auto store = store_with({{"emailAccessToken", "mail-tok"}, {"qdrantUrl", "http://127.0.0.1:6333"}});
    auto state = std::make_shared<ConfigState>();
    {
        // The start-up has laid the stored settings over the record.
        auto guard = state->lock();
        (*guard)->email_access_token = "mail-tok";
        (*guard)->qdrant_url = "http://127.0.0.1:6333";
    }
    fake_->put("nextcloudPassword", "nc");
    auto [sender, hydration] = make_hydration_channel();
    fake_->hold_reads();
    spawn_secrets_thread(state, sender, store);
    fake_->wait_for_held_read();
    // A waiter that starts before the signal waits for it.
    EXPECT_FALSE(hydration.loaded());
    std::thread waiter([h = hydration] { wait_for_secrets(h); });
    fake_->release_reads();
    waiter.join();
    // The bounded wait reports Loaded instead of blocking indefinitely.
    ASSERT_EQ(hydration.wait_for(std::chrono::seconds(10)), Hydration::Wait::Loaded);

    EXPECT_EQ(file()["emailAccessToken"], "");
    EXPECT_EQ(fake_->get("emailAccessToken"), "mail-tok");
    auto guard = state->lock();
    EXPECT_EQ((*guard)->email_access_token, "mail-tok");
    EXPECT_EQ((*guard)->nextcloud_password, "nc");
    for (const auto& call : fake_->calls()) EXPECT_NE(call.thread, std::this_thread::get_id());
}

TEST_F(SecretsStartupTest, SecretsThreadWithoutASettingsStoreStillHydrates) {
    auto state = std::make_shared<ConfigState>();
    fake_->put("linearApiKey", "lin");
    auto [sender, hydration] = make_hydration_channel();
    // A null store skips the move, but hydration still runs and signals.
    spawn_secrets_thread(state, sender, nullptr);
    ASSERT_EQ(hydration.wait_for(std::chrono::seconds(10)), Hydration::Wait::Loaded);
    EXPECT_EQ((*state->lock())->linear_api_key, "lin");
}

}  // namespace
}  // namespace orvik::config
