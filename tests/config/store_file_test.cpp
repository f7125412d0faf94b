/*
 * Tests StoreFile, a JSON object file whose key/value entries are kept in memory, with one shared
 * instance per folder and file name. set and remove change memory and schedule a delayed save that
 * flush_store_saves forces, while save() writes at once. Writing creates the folders as 0700 and
 * the file as 0600 and leaves no other files behind. A file that does not parse or is not an
 * object fails to open and is left untouched. discard_open_stores drops the shared instances so a
 * later open reads the disk again.
 */
#include "config/store_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace orvik::config {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class StoreFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "orvik-store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // The folder sits two levels below root_, as data/<application>, which is the layout
        // StoreFile::open builds under XDG_DATA_HOME.
        folder_ = root_ / "data" / "tech.quennimark.orvik";
    }
    void TearDown() override {
        discard_open_stores();
        fs::remove_all(root_);
    }

    void write_file(const std::string& name, const std::string& text) {
        fs::create_directories(folder_);
        std::ofstream(folder_ / name, std::ios::binary) << text;
    }
    std::string read_file(const std::string& name) {
        std::ifstream in(folder_ / name, std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }
    // Keeps only the permission bits of st_mode.
    static unsigned mode_of(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 0777;
    }
    // Returns nullptr on failure after recording it, so callers only need ASSERT_TRUE.
    std::shared_ptr<StoreFile> open(const std::string& name = "config-store.json") {
        auto store = StoreFile::open_in(folder_, name);
        EXPECT_TRUE(store) << store.error();
        return store ? *store : nullptr;
    }

    fs::path root_;
    fs::path folder_;
};

TEST_F(StoreFileTest, MissingFileOpensEmptyAndSaveCreatesPrivateFileAndFolders) {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->length(), 0u);
    // Opening a missing file creates nothing on disk; only a save does.
    EXPECT_FALSE(fs::exists(folder_));

    store->set("qdrantUrl", "http://127.0.0.1:6333");
    store->set("compliance", json{{"auditLogging", true}, {"dataRetentionDays", nullptr}});
    ASSERT_TRUE(store->save());

    EXPECT_EQ(mode_of(folder_ / "config-store.json"), 0600u);
    EXPECT_EQ(mode_of(folder_), 0700u);
    // Both created folder levels are private, not only the last one.
    EXPECT_EQ(mode_of(folder_.parent_path()), 0700u);
    const auto written = json::parse(read_file("config-store.json"));
    EXPECT_EQ(written["qdrantUrl"], "http://127.0.0.1:6333");
    EXPECT_EQ(written["compliance"]["auditLogging"], true);
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST_F(StoreFileTest, EntriesAreListedInAscendingKeyOrder) {
    write_file("config-store.json", R"({"zeta": 1, "alpha": {"b": 2, "a": 1}, "mid": "x"})");
    auto store = open();
    ASSERT_TRUE(store);
    store->set("beta", true);
    store->set("zeta", 5);
    // Keys sort by byte value, so "Zulu" comes before "alpha" because uppercase letters sort below
    // lowercase.
    store->set("Zulu", 0);
    const std::vector<std::string> sorted = {"Zulu", "alpha", "beta", "mid", "zeta"};
    EXPECT_EQ(store->keys(), sorted);
    ASSERT_TRUE(store->save());
    // Without this, the second open would get the shared instance instead of reading the saved
    // file.
    discard_open_stores();
    auto again = open();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->keys(), sorted);
    EXPECT_EQ(again->get("zeta"), json(5));
    // The nested object's keys come back in ascending order as well.
    EXPECT_EQ(again->get("alpha"), (json{{"a", 1}, {"b", 2}}));
}

TEST_F(StoreFileTest, EveryOpenSharesOneInstanceAndSeesUnsavedValues) {
    auto first = open();
    auto second = open();
    ASSERT_TRUE(first && second);
    // Both opens return the same instance, so an unsaved set is seen through either pointer.
    EXPECT_EQ(first.get(), second.get());
    first->set("globalShortcut", "Control+Alt+K");
    EXPECT_EQ(second->get("globalShortcut"), json("Control+Alt+K"));
    // Another file name is another store.
    auto other = open("webhooks-store.json");
    ASSERT_TRUE(other);
    EXPECT_NE(other.get(), first.get());
    EXPECT_FALSE(other->has("globalShortcut"));
}

TEST_F(StoreFileTest, FileThatDoesNotParseFailsToOpenAndIsNeverOverwritten) {
    struct Case {
        const char* name;
        std::string text;
        std::string error_part;
    };
    const Case cases[] = {
        {"truncated object", R"({"qdrantUrl": "http://127.0.0.1)", "could not parse config-store.json"},
        {"array", "[1, 2]", "does not hold a JSON object"},
        {"text", R"("hello")", "does not hold a JSON object"},
        {"null", "null", "does not hold a JSON object"},
        {"empty file", "", "could not parse config-store.json"},
        {"trailing garbage", R"({"a": 1} x)", "could not parse config-store.json"},
        {"comment", "{\"a\": 1 // note\n}", "could not parse config-store.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file("config-store.json", c.text);
        auto store = StoreFile::open_in(folder_, "config-store.json");
        ASSERT_FALSE(store);
        EXPECT_NE(store.error().find(c.error_part), std::string::npos) << store.error();
        // Any pending save would have landed here, so the unchanged file proves none was made.
        flush_store_saves();
        EXPECT_EQ(read_file("config-store.json"), c.text);
    }
    // Once the file is mended, the next open reads it.
    write_file("config-store.json", R"({"a": 1})");
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->get("a"), json(1));
}

TEST_F(StoreFileTest, ChangesAreSavedAfterADelayOrOnFlush) {
    auto store = open();
    ASSERT_TRUE(store);
    store->set("apiServerPort", 3100);
    // The save waits for the changes to settle.
    EXPECT_FALSE(fs::exists(folder_ / "config-store.json"));
    flush_store_saves();
    EXPECT_EQ(json::parse(read_file("config-store.json")), (json{{"apiServerPort", 3100}}));

    store->remove("apiServerPort");
    store->set("apiServerEnabled", false);
    flush_store_saves();
    // The remove and the set land together in one file holding only the new key.
    EXPECT_EQ(json::parse(read_file("config-store.json")), (json{{"apiServerEnabled", false}}));
}

TEST_F(StoreFileTest, ManyStoresChangingWhileASaveWaitsAreAllSaved) {
    // The saver sleeps until the first store is due while the others join its
    // queue, which grows under it.
    std::vector<std::shared_ptr<StoreFile>> stores;
    // 40 stores each schedule a save, and a single flush must write them all.
    for (int i = 0; i < 40; ++i) {
        stores.push_back(open("store-" + std::to_string(i) + ".json"));
        ASSERT_TRUE(stores.back());
        stores.back()->set("index", i);
    }
    flush_store_saves();
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(json::parse(read_file("store-" + std::to_string(i) + ".json")), (json{{"index", i}}));
}

TEST_F(StoreFileTest, SaveReplacesAWiderFileWithAPrivateOne) {
    write_file("config-store.json", R"({"a": 1})");
    // Wider modes set beforehand are narrowed by the next save, for the file and for the folder.
    fs::permissions(folder_ / "config-store.json", fs::perms(0644));
    fs::permissions(folder_, fs::perms(0755));
    auto store = open();
    ASSERT_TRUE(store);
    store->set("b", 2);
    ASSERT_TRUE(store->save());
    EXPECT_EQ(mode_of(folder_ / "config-store.json"), 0600u);
    EXPECT_EQ(mode_of(folder_), 0700u);
}

TEST_F(StoreFileTest, ConcurrentWritersOfDifferentKeysKeepEveryKey) {
    constexpr int kThreads = 8;
    constexpr int kKeys = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kKeys; ++k) {
                // Each open returns the shared instance, so the 8 threads of 25 keys write into
                // one entry set and the file must hold all 200. The save on every fifth key runs
                // while other threads are still setting.
                auto store = StoreFile::open_in(folder_, "config-store.json");
                ASSERT_TRUE(store);
                (*store)->set("key-" + std::to_string(t) + "-" + std::to_string(k), k);
                if (k % 5 == 0) {
                    ASSERT_TRUE((*store)->save());
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    flush_store_saves();
    const auto written = json::parse(read_file("config-store.json"));
    EXPECT_EQ(written.size(), std::size_t(kThreads * kKeys));
}

TEST_F(StoreFileTest, UpdateMakesReadModifyWriteAtomic) {
    auto store = open("webhooks-store.json");
    ASSERT_TRUE(store);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                // Each append reads the list and writes it back whole. If two threads read the
                // same list, one append would be lost and the count would fall below 8 × 50 = 400.
                store->update([](StoreEntries& entries) {
                    auto list = entries.get("webhooks").value_or(json::array());
                    list.push_back(list.size());
                    entries.set("webhooks", list);
                });
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(store->get("webhooks")->size(), 400u);
    flush_store_saves();
    EXPECT_EQ(json::parse(read_file("webhooks-store.json"))["webhooks"].size(), 400u);
}

TEST_F(StoreFileTest, UpdateThatChangesNothingSchedulesNoSave) {
    auto store = open();
    ASSERT_TRUE(store);
    // A read-only update and a remove of a missing key, which returns false, mark nothing as
    // changed, so no file is ever created.
    store->update([](StoreEntries& entries) { (void)entries.get("missing"); });
    EXPECT_FALSE(store->remove("missing"));
    flush_store_saves();
    EXPECT_FALSE(fs::exists(folder_ / "config-store.json"));
}

TEST_F(StoreFileTest, NamesMustBePlainFileNames) {
    // The last name holds an embedded NUL, hence the explicit length of 3.
    const std::vector<std::string> names = {"",         ".",           "..",        "../config-store.json",
                                            "a/b.json", "/etc/passwd", "x\\y.json", std::string("a\0b", 3)};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto store = StoreFile::open_in(folder_, name);
        ASSERT_FALSE(store);
        EXPECT_NE(store.error().find("invalid store name"), std::string::npos) << store.error();
    }
    // The "../" name did not write into the parent folder.
    EXPECT_FALSE(fs::exists(root_ / "data" / "config-store.json"));
}

TEST_F(StoreFileTest, OperationsOfTheStorePlugIn) {
    auto store = open();
    ASSERT_TRUE(store);
    store->set("a", 1);
    store->set("b", json::array({"x"}));
    // A second set replaces the value, so length stays 2.
    store->set("a", 3);
    EXPECT_TRUE(store->has("a"));
    EXPECT_FALSE(store->has("c"));
    EXPECT_EQ(store->get("c"), std::nullopt);
    EXPECT_EQ(store->length(), 2u);
    EXPECT_EQ(store->values(), (std::vector<json>{3, json::array({"x"})}));
    // A null value is still an entry: it is listed and can be removed.
    store->set("0", nullptr);
    EXPECT_EQ(store->keys(), (std::vector<std::string>{"0", "a", "b"}));
    EXPECT_TRUE(store->remove("0"));
    const auto entries = store->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (std::pair<std::string, json>{"a", 3}));
    EXPECT_TRUE(store->remove("a"));
    EXPECT_FALSE(store->remove("a"));
    store->clear();
    EXPECT_EQ(store->length(), 0u);
    ASSERT_TRUE(store->save());
    // After clear, a save writes an empty object rather than deleting the file.
    EXPECT_EQ(json::parse(read_file("config-store.json")), json::object());
}

TEST_F(StoreFileTest, ReloadReadsTheFileAgainAndKeepsEntriesWhenItDoesNotParse) {
    write_file("config-store.json", R"({"a": 1})");
    auto store = open();
    ASSERT_TRUE(store);
    write_file("config-store.json", R"({"a": 2, "b": 3})");
    // reload replaces the in-memory entries with the file's content.
    ASSERT_TRUE(store->reload());
    EXPECT_EQ(store->get("a"), json(2));
    EXPECT_EQ(store->get("b"), json(3));

    write_file("config-store.json", "{broken");
    auto reloaded = store->reload();
    ASSERT_FALSE(reloaded);
    EXPECT_NE(reloaded.error().find("could not parse"), std::string::npos);
    // A failed reload leaves the previous entries in place.
    EXPECT_EQ(store->get("a"), json(2));
}

TEST_F(StoreFileTest, StoresLiveInTheApplicationDataFolder) {
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::string previous = saved != nullptr ? saved : "";
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    // find only returns instances already opened, so it is null before open and the same instance
    // afterwards.
    EXPECT_EQ(StoreFile::find("config-store.json"), nullptr);
    auto store = StoreFile::open("config-store.json");
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ((*store)->path(), folder_ / "config-store.json");
    EXPECT_EQ(StoreFile::find("config-store.json"), *store);
    EXPECT_EQ(StoreFile::find("../x"), nullptr);
    (*store)->set("n8nUrl", "http://127.0.0.1:5678");
    flush_store_saves();
    EXPECT_EQ(json::parse(read_file("config-store.json")), (json{{"n8nUrl", "http://127.0.0.1:5678"}}));
    if (previous.empty())
        ::unsetenv("XDG_DATA_HOME");
    else
        ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
}

TEST_F(StoreFileTest, SaveFailureReportsTheReasonAndKeepsTheEntries) {
    auto store = open();
    ASSERT_TRUE(store);
    store->set("a", 1);
    ASSERT_TRUE(store->save());
    // The folder is replaced by a plain file, so nothing can be written in it.
    fs::remove_all(folder_);
    // Replacing the folder with a plain file makes the next write fail.
    std::ofstream(folder_) << "not a folder";
    store->set("a", 2);
    auto saved = store->save();
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find("could not write"), std::string::npos) << saved.error();
    // A failed save keeps the unsaved value in memory.
    EXPECT_EQ(store->get("a"), json(2));
}

}  // namespace
}  // namespace orvik::config
