/*
 * Tests the model API key helpers: parsing a model secret from JSON, diffing id lists, reading
 * keys from the keychain, and syncing keys while tracking their ids in a StoreFile. Each test
 * installs a ScopedFakeCredentialStore, so all keychain calls reach a FakeCredentialStore whose
 * entries, injected failures and call log the tests inspect. Keys live under accounts of the form
 * "model.<id>.apiKey". The sync fixture opens a config StoreFile in a fresh temp folder, so the id
 * list under kModelApiKeyIds can be set before each sync and read back after it.
 */
#include "config/model_keys.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/fake_credentials.hpp"
#include "support/log_capture.hpp"

namespace orvik::config {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeCredentialStore;
using testing::LogCapture;
using testing::ScopedFakeCredentialStore;
using Op = FakeCredentialStore::Op;
using Keys = std::map<std::string, std::string>;

TEST(ModelSecret, ReadsObjectsAndPairs) {
    // A secret is either an object with id and apiKey, where extra fields such as provider are
    // ignored, or an [id, key] array. An empty key is accepted in the pair form. A missing apiKey
    // gives a named error, and a one-element array is refused.
    auto keyed = read_model_secret(json{{"id", "m1"}, {"apiKey", "k"}, {"provider", "x"}});
    ASSERT_TRUE(keyed) << keyed.error();
    EXPECT_EQ(keyed->id, "m1");
    EXPECT_EQ(keyed->api_key, "k");
    auto pair = read_model_secret(json::array({"m2", ""}));
    ASSERT_TRUE(pair) << pair.error();
    EXPECT_EQ(pair->id, "m2");
    EXPECT_EQ(read_model_secret(json{{"id", "m1"}}).error(), "missing field `apiKey`");
    EXPECT_FALSE(read_model_secret(json::array({"m2"})));
}

TEST(ModelIds, DiffKeepsThePreviousOrder) {
    // The result keeps the previous ids that are absent from the current list, in their previous
    // order, with duplicates kept, so "b" appears twice. The match is case-sensitive, so "A"
    // survives against "a".
    EXPECT_EQ(diff_model_ids({"a", "b", "c", "b"}, {"c", "x"}), (std::vector<std::string>{"a", "b", "b"}));
    EXPECT_TRUE(diff_model_ids({}, {"a"}).empty());
    EXPECT_EQ(diff_model_ids({"A"}, {"a"}), std::vector<std::string>{"A"});
}

TEST(ModelApiKeys, ReadsStoredKeys) {
    ScopedFakeCredentialStore fake;
    fake->put("model.m1.apiKey", "k1");
    fake->put("model.m2.apiKey", "");
    EXPECT_EQ(get_model_api_keys({}).value(), Keys{});
    // Ids with no entry or with an empty stored key are left out, and the repeated "m1" gives a
    // single map entry.
    EXPECT_EQ(get_model_api_keys({"m1", "m2", "missing", "m1"}).value(), (Keys{{"m1", "k1"}}));

    // 129 bytes is one past the model id limit. One bad id fails the whole call even when the
    // other ids are fine. The error quotes the id with control characters escaped, as the "\n"
    // case shows.
    const std::string long_id(129, 'x');
    auto refused = get_model_api_keys({"m1", long_id});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "not a usable model id: \"" + long_id + "\"");
    EXPECT_EQ(get_model_api_keys({"a\nb"}).error(), "not a usable model id: \"a\\nb\"");

    // A failed read fails the call rather than skipping the id. A failure to open the keychain
    // gets its own "keychain unavailable" wording.
    fake->fail(Op::Read, "model.m1.apiKey", "prompt dismissed");
    EXPECT_EQ(get_model_api_keys({"m1"}).error(), "could not read model.m1.apiKey: prompt dismissed");
    fake->fail(Op::Open, "", "no Secret Service");
    EXPECT_EQ(get_model_api_keys({"m1"}).error(),
              "keychain unavailable for model.m1.apiKey: no Secret Service");
}

class ModelSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the string's own buffer becomes the new
        // folder's path.
        std::string pattern = (fs::temp_directory_path() / "orvik-models-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        store_ = StoreFile::open_in(folder_, kConfigStoreName).value();
    }
    void TearDown() override {
        // Open stores are discarded before their folder is removed.
        discard_open_stores();
        fs::remove_all(folder_);
    }
    // Returns the entries the fake holds under the app's service, keyed by account.
    Keys stored() const { return fake_->entries("tech.quennimark.orvik"); }

    ScopedFakeCredentialStore fake_;
    fs::path folder_;
    std::shared_ptr<StoreFile> store_;
};

TEST_F(ModelSyncTest, PruneTable) {
    struct Case {
        std::string name;
        std::optional<json> previous_ids;
        std::vector<ModelSecret> models;
        Keys before, after;
        json ids_after;
    };
    const Keys three = {{"model.a.apiKey", "ka"}, {"model.b.apiKey", "kb"}, {"model.c.apiKey", "kc"}};
    // Each case gives the stored id list or none, the models synced with pruning on, the keychain
    // before and its non-empty entries after, and the id list written back. Ids listed before but
    // absent now lose their keys, and with no list nothing is pruned. A non-array list is treated
    // as empty. With duplicate ids the last key wins and both ids are recorded. An empty key
    // removes the entry, but the id is still recorded.
    const std::vector<Case> cases = {
        {"three before, two now",
         json::array({"a", "b", "c"}),
         {{"a", "ka"}, {"c", "kc"}},
         three,
         {{"model.a.apiKey", "ka"}, {"model.c.apiKey", "kc"}},
         json::array({"a", "c"})},
        {"no list yet",
         std::nullopt,
         {{"a", "ka2"}},
         three,
         {{"model.a.apiKey", "ka2"}, {"model.b.apiKey", "kb"}, {"model.c.apiKey", "kc"}},
         json::array({"a"})},
        {"list of the wrong shape", json{{"a", 1}}, {}, three, three, json::array()},
        {"a duplicate id",
         json::array({"a", "b"}),
         {{"a", "first"}, {"a", "second"}},
         three,
         {{"model.a.apiKey", "second"}, {"model.c.apiKey", "kc"}},
         json::array({"a", "a"})},
        {"an empty key deletes",
         json::array({"a"}),
         {{"a", ""}, {"b", "kb"}},
         three,
         {{"model.b.apiKey", "kb"}, {"model.c.apiKey", "kc"}},
         json::array({"a", "b"})},
    };
    for (const auto& c : cases) {
        fake_->clear_failures();
        // Blanks the entries left by the previous case instead of removing them, which is why the
        // check below skips empty values.
        for (const auto& [account, value] : stored()) fake_->put(account, "");
        for (const auto& [account, value] : c.before) fake_->put(account, value);
        store_->clear();
        if (c.previous_ids) store_->set(kModelApiKeyIds, *c.previous_ids);

        // The third argument turns pruning of ids that are no longer present on.
        ASSERT_TRUE(sync_model_api_keys(*store_, c.models, true)) << c.name;
        Keys now;
        for (const auto& [account, value] : stored())
            if (!value.empty()) now.emplace(account, value);
        EXPECT_EQ(now, c.after) << c.name;
        EXPECT_EQ(store_->get(kModelApiKeyIds), c.ids_after) << c.name;
    }
}

TEST_F(ModelSyncTest, WithoutPruneTheListIsLeftAlone) {
    fake_->put("model.a.apiKey", "ka");
    fake_->put("model.b.apiKey", "kb");
    store_->set(kModelApiKeyIds, json::array({"a", "b"}));
    // Without pruning, an empty key still clears "a", but the stored id list stays exactly as it
    // was.
    ASSERT_TRUE(sync_model_api_keys(*store_, {{"a", ""}}, false));
    EXPECT_EQ(stored(), (Keys{{"model.b.apiKey", "kb"}}));
    EXPECT_EQ(store_->get(kModelApiKeyIds), json::array({"a", "b"}));
}

TEST_F(ModelSyncTest, UnclearableOldIdIsLoggedAndTheSyncGoesOn) {
    const std::string long_id(200, 'x');
    // One old id fails validation and the other fails to be removed. Each is logged under
    // orvik::commands::config, and the sync still succeeds and stores the new key.
    store_->set(kModelApiKeyIds, json::array({long_id, "gone"}));
    fake_->put("model.gone.apiKey", "kg");
    fake_->fail(Op::Remove, "model.gone.apiKey", "locked");
    LogCapture log;
    ASSERT_TRUE(sync_model_api_keys(*store_, {{"a", "ka"}}, true));
    EXPECT_EQ(fake_->get("model.a.apiKey"), "ka");
    EXPECT_EQ(
        log.messages("orvik::commands::config"),
        (std::vector<std::string>{
            "[secrets] could not clear key for deleted model " + long_id +
                ": refusing to store a credential under model id \"" + long_id + "\"",
            "[secrets] could not clear key for deleted model gone: could not clear model.gone.apiKey: locked",
        }));
}

TEST_F(ModelSyncTest, FirstFailingModelStopsTheRest) {
    fake_->fail(Op::Write, "model.b.apiKey", "locked");
    // Models are written in order and the first failure ends the sync with its error, so "a" is
    // kept and "c" is never written. An empty id is refused outright.
    auto synced = sync_model_api_keys(*store_, {{"a", "ka"}, {"b", "kb"}, {"c", "kc"}}, false);
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error(), "could not store model.b.apiKey: locked");
    EXPECT_EQ(stored(), (Keys{{"model.a.apiKey", "ka"}}));
    EXPECT_EQ(sync_model_api_keys(*store_, {{"", "k"}}, false).error(),
              "refusing to store a credential under model id \"\"");
}

}  // namespace
}  // namespace orvik::config
