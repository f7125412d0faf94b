/*
 * Tests the settings save path. The page gets a copy of the shared record with every secret
 * blanked, and when that copy comes back, save_app_config merges blank secrets with the stored
 * ones. It refuses a changed destination that would reuse a stored secret, puts typed secrets in
 * the credential store and the rest in the store file, and hands the sync interval over. A failure
 * part way puts back both the credential entries and the store file entries. A hydration channel
 * lets a save wait for start-up secret loading. Each test uses a fake credential store and its own
 * temporary folder.
 */
#include "config/settings_save.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "config/embedding_url.hpp"
#include "config/secrets.hpp"
#include "config/secrets_startup.hpp"
#include "indexing/sync_interval.hpp"
#include "support/fake_credentials.hpp"

namespace orvik::config {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeCredentialStore;
using testing::ScopedFakeCredentialStore;
using Op = FakeCredentialStore::Op;

// Service under which stored() lists the fake credential store's entries.
constexpr std::string_view kService = "tech.quennimark.orvik";

// Every destination set and every secret stored, as after hydration.
AppConfig configured() {
    AppConfig c = default_app_config();
    c.paperless_url = "http://127.0.0.1:8000";
    c.obsidian_url = "https://127.0.0.1:27124";
    c.bookstack_url = "http://127.0.0.1:6875";
    c.qdrant_url = "http://127.0.0.1:6333";
    c.lm_studio_url = "http://127.0.0.1:1234";
    c.email_provider = "gmail";
    c.nextcloud_url = "https://127.0.0.1:8443";
    c.nextcloud_username = "admin";
    c.outline_url = "http://127.0.0.1:3000/";
    c.joplin_url = "http://127.0.0.1:41184";
    c.wikijs_url = "http://127.0.0.1:3001";
    c.ghost_url = "http://127.0.0.1:2368";
    c.karakeep_url = "http://127.0.0.1:3002";
    // Each kSecretMembers entry pairs a key with a member pointer, so every secret ends up
    // non-empty and tells its own key, e.g. "stored-bookstackTokenId", which later checks compare
    // against.
    for (const auto& [key, member] : kSecretMembers) c.*member = "stored-" + std::string(key);
    return c;
}

// Provider matching is exact: "OpenAI" and "" both fall back to lm_studio_url. An openai endpoint
// is returned verbatim, even " ", and only an empty one gives kOpenAiBaseUrl.
TEST(EmbeddingBaseUrl, PicksTheDestinationByProvider) {
    struct Case {
        std::string provider, endpoint, expected;
    };
    const std::vector<Case> cases = {
        {"openai", "", std::string(kOpenAiBaseUrl)},
        {"openai", "http://127.0.0.1:9000/v1/", "http://127.0.0.1:9000/v1/"},
        {"openai", " ", " "},
        {"OpenAI", "http://127.0.0.1:9000", "http://127.0.0.1:1234"},
        {"", "http://127.0.0.1:9000", "http://127.0.0.1:1234"},
        {"lmstudio", "", "http://127.0.0.1:1234"},
    };
    for (const auto& c : cases) {
        AppConfig config = default_app_config();
        config.lm_studio_url = "http://127.0.0.1:1234";
        config.embedding_provider = c.provider;
        config.embedding_endpoint = c.endpoint;
        EXPECT_EQ(embedding_base_url(config), c.expected) << c.provider << " " << c.endpoint;
    }
}

// Each case starts from configured() and the blanked copy the page would send back. It may edit
// both, and expects the message for the first destination whose change would carry a stored secret
// over, or none. Trailing slashes are ignored but URL case is not.
TEST(DestinationGuard, RefusesAStoredSecretForAChangedDestination) {
    const std::string outline = "Enter a Outline key for the new destination before saving it.";
    const std::string embedding = "Enter an embedding key for the new destination before saving it.";
    auto text = [](std::string_view label) {
        return "Enter a " + std::string(label) + " key for the new destination before saving it.";
    };
    struct Case {
        std::string name;
        std::function<void(AppConfig& old, AppConfig& next)> change;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](AppConfig&, AppConfig&) {}, std::nullopt},
        {"trailing slash only", [](AppConfig&, AppConfig& n) { n.outline_url = "http://127.0.0.1:3000"; },
         std::nullopt},
        {"several trailing slashes", [](AppConfig&, AppConfig& n) { n.ghost_url += "///"; }, std::nullopt},
        {"outline", [](AppConfig&, AppConfig& n) { n.outline_url = "http://127.0.0.2:3000"; }, outline},
        {"joplin cleared", [](AppConfig&, AppConfig& n) { n.joplin_url = ""; }, text("Joplin")},
        {"wikijs", [](AppConfig&, AppConfig& n) { n.wikijs_url = "http://127.0.0.1:3009"; }, text("Wiki.js")},
        {"ghost", [](AppConfig&, AppConfig& n) { n.ghost_url = "https://127.0.0.1:2368"; }, text("Ghost")},
        {"ghost with a typed key",
         [](AppConfig&, AppConfig& n) {
             // A typed key replaces the stored one, so the new URL may be saved.
             n.ghost_url = "https://127.0.0.1:2368";
             n.ghost_api_key = "typed";
         },
         std::nullopt},
        {"ghost without a stored key",
         [](AppConfig& o, AppConfig& n) {
             // With nothing stored there is no secret to carry over, so no refusal.
             o.ghost_api_key = "";
             n.ghost_url = "https://127.0.0.1:2368";
         },
         std::nullopt},
        {"url case matters", [](AppConfig&, AppConfig& n) { n.karakeep_url = "HTTP://127.0.0.1:3002"; },
         text("Karakeep")},
        {"paperless", [](AppConfig&, AppConfig& n) { n.paperless_url = "http://127.0.0.1:8001"; },
         text("Paperless")},
        {"obsidian", [](AppConfig&, AppConfig& n) { n.obsidian_url = "https://127.0.0.1:27125"; },
         text("Obsidian")},
        {"bookstack", [](AppConfig&, AppConfig& n) { n.bookstack_url = "http://127.0.0.1:6876"; },
         text("BookStack")},
        {"bookstack with only the secret typed",
         [](AppConfig&, AppConfig& n) {
             // Typing only the BookStack secret is enough to lift the refusal.
             n.bookstack_url = "http://127.0.0.1:6876";
             n.bookstack_token_secret = "typed";
         },
         std::nullopt},
        {"bookstack with only a stored token id",
         [](AppConfig& o, AppConfig& n) {
             // A stored token id alone still counts as a secret that would be carried over.
             o.bookstack_token_secret = "";
             n.bookstack_url = "http://127.0.0.1:6876";
         },
         text("BookStack")},
        {"qdrant", [](AppConfig&, AppConfig& n) { n.qdrant_url = "http://127.0.0.1:6334"; }, text("Qdrant")},
        {"nextcloud url", [](AppConfig&, AppConfig& n) { n.nextcloud_url = "https://127.0.0.1:9443"; },
         text("Nextcloud")},
        {"nextcloud user", [](AppConfig&, AppConfig& n) { n.nextcloud_username = "other"; },
         text("Nextcloud")},
        {"email provider", [](AppConfig&, AppConfig& n) { n.email_provider = "outlook"; }, text("Email")},
        {"embedding through lm studio",
         [](AppConfig&, AppConfig& n) { n.lm_studio_url = "http://127.0.0.1:1235"; }, embedding},
        {"embedding provider switch", [](AppConfig&, AppConfig& n) { n.embedding_provider = "openai"; },
         embedding},
        {"openai default typed out",
         [](AppConfig& o, AppConfig& n) {
             // The default OpenAI URL with a trailing slash compares equal to an empty endpoint,
             // so the destination is unchanged.
             o.embedding_provider = n.embedding_provider = "openai";
             n.embedding_endpoint = std::string(kOpenAiBaseUrl) + "/";
         },
         std::nullopt},
        {"embedding before the services",
         [](AppConfig&, AppConfig& n) {
             // Both the embedding and Ghost destinations change; the embedding message wins, so it
             // is checked first.
             n.ghost_url = "";
             n.lm_studio_url = "";
         },
         embedding},
        {"services in table order",
         [](AppConfig&, AppConfig& n) {
             // Outline is reported over Karakeep, so services are checked in their table's order
             // rather than in the order of the edits.
             n.karakeep_url = "";
             n.outline_url = "";
         },
         outline},
        {"service rows before the other pairs",
         [](AppConfig&, AppConfig& n) {
             // Karakeep is reported over Paperless, so service rows come before the other
             // destination pairs.
             n.paperless_url = "";
             n.karakeep_url = "";
         },
         text("Karakeep")},
    };
    for (const auto& c : cases) {
        AppConfig old = configured();
        // Blanking the secrets copies the round trip through the page.
        AppConfig next = without_secrets(old);
        c.change(old, next);
        EXPECT_EQ(destination_guard_refusal(old, next), c.refusal) << c.name;
    }
}

// A blank secret keeps the stored value and a typed one replaces it. Every non-secret field,
// nested compliance included, is taken from the page's copy.
TEST(MergeAppConfig, BlankSecretsKeepTheStoredOnesAndEverythingElseIsTaken) {
    AppConfig old = configured();
    AppConfig next = without_secrets(old);
    next.ghost_api_key = "typed";
    next.ghost_tag = "news";
    next.hidden_connectors = {"email"};
    next.compliance.data_retention_days = 30;
    auto merged = merge_app_config(old, next);
    ASSERT_TRUE(merged) << merged.error();
    AppConfig expected = old;
    expected.ghost_api_key = "typed";
    expected.ghost_tag = "news";
    expected.hidden_connectors = {"email"};
    expected.compliance.data_retention_days = 30;
    EXPECT_EQ(*merged, expected);
}

// SetUp gives each test a fresh folder from mkdtemp, which fills in the XXXXXX. The save then
// opens its store there and records handed-over intervals in handed_ instead of reaching the
// scheduler.
class SettingsSaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "orvik-settings-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        options_.open_store = [this] { return StoreFile::open_in(folder_, kConfigStoreName); };
        options_.hand_over_interval = [this](std::uint64_t hours) { handed_.push_back(hours); };
    }
    void TearDown() override {
        // Drops the shared store instances opened during the test before their folder goes.
        discard_open_stores();
        fs::remove_all(folder_);
    }

    // A shared record and a credential store that agree, as after hydration.
    void hydrated(const AppConfig& config) {
        state_ = std::make_shared<ConfigState>(config);
        for (const auto& [key, member] : kSecretMembers)
            if (!(config.*member).empty()) fake_->put(std::string(key), config.*member);
    }
    AppConfig live() { return **state_->lock(); }
    // Returns nullopt when the file is absent, which lets a test show that a save wrote nothing.
    std::optional<json> file() {
        std::ifstream in(folder_ / "config-store.json");
        if (!in) return std::nullopt;
        std::stringstream buffer;
        buffer << in.rdbuf();
        return json::parse(buffer.str());
    }
    std::map<std::string, std::string> stored() const { return fake_->entries(std::string(kService)); }
    std::size_t writes() const {
        std::size_t n = 0;
        // Only Write and Remove calls count, so the reads a save makes do not show up as writes.
        for (const auto& call : fake_->calls()) n += call.op == Op::Write || call.op == Op::Remove;
        return n;
    }

    ScopedFakeCredentialStore fake_;
    fs::path folder_;
    // Tests that do not call hydrated() replace this default record themselves.
    std::shared_ptr<ConfigState> state_ = std::make_shared<ConfigState>();
    SaveOptions options_;
    std::vector<std::uint64_t> handed_;
};

TEST_F(SettingsSaveTest, PageCopyBlanksEverySecret) {
    hydrated(configured());
    auto page = app_config_for_page(*state_);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(*page, serialize_app_config(without_secrets(configured())));
    // Each settings secret key is present in the page JSON and blank.
    for (const auto key : SETTINGS_SECRET_FIELDS) EXPECT_EQ((*page)[std::string(key)], "") << key;
}

// Sending back the blanked copy restores every secret in the live record without touching the
// credential store, and the file gets only the non-secret settings.
TEST_F(SettingsSaveTest, SavingTheFetchedRecordKeepsEveryStoredSecret) {
    hydrated(configured());
    const auto before = stored();
    AppConfig next = without_secrets(configured());
    next.sync_interval_hours = 0;
    ASSERT_TRUE(save_app_config(*state_, next, options_));

    AppConfig expected = configured();
    expected.sync_interval_hours = 0;  // the record keeps what the page sent
    EXPECT_EQ(live(), expected);
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(writes(), 0u);
    EXPECT_EQ(file(), serialize_app_config(without_secrets(expected)));
    // An interval of 0 is still handed over.
    EXPECT_EQ(handed_, std::vector<std::uint64_t>{0});
}

// The new Ghost URL passes the guard because a key was typed. The key reaches the credential store
// and the live record, while the file keeps ghostApiKey blank.
TEST_F(SettingsSaveTest, TypedSecretGoesToTheCredentialStoreOnly) {
    hydrated(configured());
    AppConfig next = without_secrets(configured());
    next.ghost_url = "https://127.0.0.1:2368";
    next.ghost_api_key = "new-ghost";
    ASSERT_TRUE(save_app_config(*state_, next, options_));
    EXPECT_EQ(fake_->get("ghostApiKey"), "new-ghost");
    EXPECT_EQ(live().ghost_api_key, "new-ghost");
    EXPECT_EQ(live().ghost_url, "https://127.0.0.1:2368");
    EXPECT_EQ((*file())["ghostApiKey"], "");
    EXPECT_EQ((*file())["ghostUrl"], "https://127.0.0.1:2368");
}

// The refusal also drops the unrelated ghost_tag change: no file, no credential writes, no
// interval.
TEST_F(SettingsSaveTest, RefusedSaveChangesNothing) {
    hydrated(configured());
    AppConfig next = without_secrets(configured());
    next.qdrant_url = "http://127.0.0.1:7000";
    next.ghost_tag = "news";
    auto saved = save_app_config(*state_, next, options_);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Enter a Qdrant key for the new destination before saving it.");
    EXPECT_EQ(live(), configured());
    EXPECT_EQ(file(), std::nullopt);
    EXPECT_EQ(writes(), 0u);
    EXPECT_TRUE(handed_.empty());
}

TEST_F(SettingsSaveTest, CredentialFailurePutsBackWhatTheSaveWrote) {
    AppConfig old = configured();
    old.ghost_api_key = "";  // none stored yet
    hydrated(old);
    // The extra modelApiKeyIds entry must survive the rollback, so the file comparison covers keys
    // the save does not own.
    std::ofstream(folder_ / "config-store.json") << R"({"ghostTag":"old","modelApiKeyIds":["m"]})";
    const auto file_before = file();

    // Ascending key order: bookstackTokenId, ghostApiKey, then joplinApiKey fails.
    fake_->fail(Op::Write, "joplinApiKey", "collection is locked");
    // Four secrets are typed, but wikijsApiKey comes after the failing joplinApiKey and is never
    // written.
    AppConfig next = without_secrets(old);
    next.bookstack_token_id = "new-id";
    next.ghost_api_key = "new-ghost";
    next.joplin_api_key = "new-joplin";
    next.wikijs_api_key = "new-wikijs";
    next.ghost_tag = "new";
    auto saved = save_app_config(*state_, next, options_);
    ASSERT_FALSE(saved);
    // The error has the form "could not store <key>: <reason>".
    EXPECT_EQ(saved.error(), "could not store joplinApiKey: collection is locked");

    EXPECT_EQ(live(), old);
    // bookstackTokenId gets its earlier value back, and ghostApiKey is removed because nothing was
    // stored for it before.
    EXPECT_EQ(fake_->get("bookstackTokenId"), "stored-bookstackTokenId");
    EXPECT_EQ(fake_->get("ghostApiKey"), std::nullopt);
    EXPECT_EQ(fake_->get("wikijsApiKey"), "stored-wikijsApiKey");
    // Forces any delayed store save out before the file is compared.
    flush_store_saves();
    EXPECT_EQ(file(), file_before);
    EXPECT_TRUE(handed_.empty());
}

TEST_F(SettingsSaveTest, SettingsFileFailurePutsBackCredentialsAndEntries) {
    hydrated(configured());
    std::ofstream(folder_ / "config-store.json") << R"({"ghostTag":"old"})";
    // The store is opened while the folder still exists, and open_store hands out that instance.
    // The save therefore gets a store whose file cannot be written once the folder becomes a plain
    // file.
    auto opened = StoreFile::open_in(folder_, kConfigStoreName);
    ASSERT_TRUE(opened);
    auto store = *opened;
    options_.open_store = [store]() -> Result<std::shared_ptr<StoreFile>> { return store; };
    // The folder turns into a file: the save cannot write there.
    fs::remove_all(folder_);
    std::ofstream(folder_.string()) << "not a folder";

    AppConfig next = without_secrets(configured());
    next.outline_api_key = "new-outline";
    next.ghost_tag = "new";
    auto saved = save_app_config(*state_, next, options_);
    // The typed outline key is put back to the stored one. ghostTag returns to "old", and
    // outlineUrl, which the save set, is gone again.
    EXPECT_FALSE(saved);
    EXPECT_EQ(live(), configured());
    EXPECT_EQ(fake_->get("outlineApiKey"), "stored-outlineApiKey");
    EXPECT_EQ(store->get("ghostTag"), json("old"));
    EXPECT_EQ(store->get("outlineUrl"), std::nullopt);
    EXPECT_TRUE(handed_.empty());
    // Turns the path back into an empty folder before TearDown.
    fs::remove(folder_);
    fs::create_directory(folder_);
}

TEST_F(SettingsSaveTest, SaveBeforeHydrationWaitsForTheStoredSecrets) {
    // Start-up: the shared record holds the file's settings but no secrets yet.
    state_ = std::make_shared<ConfigState>(without_secrets(configured()));
    fake_->put("ghostApiKey", "stored-ghost");
    // The sender goes to the hydration thread and the receiving end to the save through
    // options_.hydration.
    auto [sender, hydration] = make_hydration_channel();
    // Held reads keep hydrate_secrets blocked part way through loading, so the save starts before
    // the secrets are in the record.
    fake_->hold_reads();
    std::thread secrets([this, sender = sender] { hydrate_secrets(state_.get(), &sender); });
    fake_->wait_for_held_read();

    options_.hydration = &hydration;
    AppConfig next = without_secrets(configured());
    next.ghost_url = "https://127.0.0.1:2368";
    auto save = std::async(std::launch::async, [&] { return save_app_config(*state_, next, options_); });
    // After 50 ms the save is still blocked, waiting for hydration.
    EXPECT_EQ(save.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    fake_->release_reads();
    auto saved = save.get();
    secrets.join();
    ASSERT_FALSE(saved);
    // Once hydration lays the stored Ghost key over the record, changing the Ghost URL without
    // typing a key is refused. Had the save not waited, it would have seen no stored key and let
    // the change through, as in the guard case without a stored key.
    EXPECT_EQ(saved.error(), "Enter a Ghost key for the new destination before saving it.");
    EXPECT_EQ(live().ghost_api_key, "stored-ghost");
    EXPECT_EQ(fake_->get("ghostApiKey"), "stored-ghost");
}

TEST_F(SettingsSaveTest, SaveHandsTheIntervalToTheScheduler) {
    hydrated(configured());
    // With no hand_over_interval, the save sets the scheduler's interval itself.
    options_.hand_over_interval = nullptr;
    AppConfig next = without_secrets(configured());
    next.sync_interval_hours = 100;
    ASSERT_TRUE(save_app_config(*state_, next, options_));
    // The scheduler ends at 24 hours while the record keeps the 100 the page sent.
    EXPECT_EQ(indexing::sync_interval_hours(), 24u);
    EXPECT_EQ(live().sync_interval_hours, 100u);
    // The scheduler interval is global, so it is reset for later tests.
    indexing::set_sync_interval_hours(indexing::kDefaultSyncIntervalHours);
}

TEST_F(SettingsSaveTest, SecretsLaidOverDuringASaveThatStoppedWaitingStay) {
    state_ = std::make_shared<ConfigState>(without_secrets(configured()));
    auto [sender, hydration] = make_hydration_channel();
    options_.hydration = &hydration;
    // The sender never sends, so after 1 ms the save stops waiting for hydration and goes on.
    options_.secrets_wait = std::chrono::milliseconds(1);
    AppConfig next = without_secrets(configured());
    next.outline_api_key = "typed";

    fake_->hold_reads();
    auto save = std::async(std::launch::async, [&] { return save_app_config(*state_, next, options_); });
    fake_->wait_for_held_read();
    // The start-up overlay lands while the save reads what it will replace.
    (**state_->lock()).ghost_api_key = "stored-ghost";
    fake_->release_reads();
    ASSERT_TRUE(save.get());
    // The ghost key laid over while the save was reading is kept next to the typed outline key
    // rather than being replaced by the save's earlier view.
    EXPECT_EQ(live().ghost_api_key, "stored-ghost");
    EXPECT_EQ(live().outline_api_key, "typed");
}

TEST_F(SettingsSaveTest, PoisonedLockFailsBothWays) {
    hydrated(configured());
    // Throwing while the guard is held poisons the record's lock.
    try {
        auto guard = state_->lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    auto page = app_config_for_page(*state_);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), kPoisonedLock);
    auto saved = save_app_config(*state_, without_secrets(configured()), options_);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), kPoisonedLock);
    // The poisoned lock stops the save before any credential write.
    EXPECT_EQ(writes(), 0u);
}

// Only settings secret fields with a non-empty stored value are listed, and a key whose read fails
// is left out. The order is the fields' order, not insertion or alphabetical: paperlessToken comes
// before karakeepApiKey.
TEST_F(SettingsSaveTest, ConfiguredSecretFieldsListsStoredSettingsSecretsInOrder) {
    EXPECT_TRUE(configured_secret_fields().empty());
    fake_->put("karakeepApiKey", "k");
    fake_->put("paperlessToken", "p");
    fake_->put("embeddingApiKey", "");  // empty counts as unset
    fake_->put("braveApiKey", "b");     // not a settings field
    fake_->put("joplinApiKey", "j");
    fake_->fail(Op::Read, "joplinApiKey", "locked");
    EXPECT_EQ(configured_secret_fields(), (std::vector<std::string>{"paperlessToken", "karakeepApiKey"}));
}

}  // namespace
}  // namespace orvik::config
