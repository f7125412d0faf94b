/*
 * Tests the list of approved indexing folders. It covers pure helpers that normalize, compare and
 * expand path texts, and startup that migrates a comma-separated setting, seeds from the user's
 * standard folders or loads a JSON store. It also covers the add, remove, list and containment
 * calls. The fixture gives each test a private environment and builds canonical folders under it.
 * It reads and writes the store file directly and drops cached stores, so a later init reads the
 * file as a fresh start would. The last test drives the same calls through a separate headless
 * process over its request interface.
 */
#include "local_files/indexing_roots.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "config/store_file.hpp"
#include "core/paths.hpp"
#include "platform/shell_services.hpp"
#include "support/orvik_process.hpp"
#include "support/temp_env.hpp"

namespace orvik::local_files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Folder picker that returns the same preset result on every call: a path, an empty optional
// meaning cancelled, or a failure.
class FixedPicker final : public platform::FolderPicker {
public:
    explicit FixedPicker(Result<std::optional<std::string>> answer) : answer_(std::move(answer)) {}
    Result<std::optional<std::string>> pick_folder() override { return answer_; }

private:
    Result<std::optional<std::string>> answer_;
};

class IndexingRoots : public ::testing::Test {
protected:
    // Open stores are discarded before and after each test so no cached store content leaks
    // between tests; tests also call this midway to act like a restart.
    void SetUp() override { config::discard_open_stores(); }
    void TearDown() override { config::discard_open_stores(); }

    // Creates the folder under the private root and returns its canonical form, so expectations
    // compare against the same resolved paths the code under test produces.
    fs::path dir(const std::string& relative) {
        fs::path path = env_.root() / "t" / relative;
        fs::create_directories(path);
        return fs::canonical(path);
    }
    // Location of the roots store inside the application data folder, resolved the same way the
    // code under test resolves it.
    fs::path store_path() const { return core::app_data_dir() / std::string(kIndexingRootsStore); }
    json stored() const {
        std::ifstream in(store_path());
        return json::parse(in);
    }
    // Writes raw JSON as the store, creating its folder first, to set up the state a previous run
    // would have left behind.
    void write_store(const json& content) {
        fs::create_directories(store_path().parent_path());
        std::ofstream(store_path()) << content.dump();
    }
    // Runs an add on the fixture's own root list through a picker that answers with the given
    // text.
    Result<json> add(const std::string& answer) {
        FixedPicker picker{std::optional<std::string>(answer)};
        return add_indexing_root(roots_, picker, nullptr);
    }

    test::TempEnv env_;
    ApprovedRoots roots_;
};

// Nested entries drop when a listed parent covers them, duplicates collapse, and the rest sort.
// For example, {/b, /a/x, /a, /a} loses /a/x under /a and one /a, giving {/a, /b}; /docs2 stays
// beside /docs since it is not inside it.
TEST_F(IndexingRoots, NormalizeDropsNestedAndDuplicatesAndSorts) {
    struct Case {
        Roots input;
        Roots expected;
    } cases[] = {
        {{"/b", "/a/x", "/a", "/a"}, {"/a", "/b"}},
        {{"/docs2", "/docs"}, {"/docs", "/docs2"}},
        {{"/a/b/c", "/a/b", "/z"}, {"/a/b", "/z"}},
        {{}, {}},
    };
    for (auto& c : cases) EXPECT_EQ(normalize_roots(c.input), c.expected);
}

// A prefix must end on a path separator or at the end of the path: /docs covers itself and
// /docs/a/b.txt but not /docs2/a, and / covers any absolute path.
TEST_F(IndexingRoots, ComponentPrefix) {
    EXPECT_TRUE(is_component_prefix("/docs", "/docs"));
    EXPECT_TRUE(is_component_prefix("/docs", "/docs/a/b.txt"));
    EXPECT_FALSE(is_component_prefix("/docs", "/docs2/a"));
    EXPECT_FALSE(is_component_prefix("/docs/a", "/docs"));
    EXPECT_TRUE(is_component_prefix("/", "/anything"));
}

// Expansion splits on commas, trims whitespace including the ideographic space, skips empty
// entries and expands ~ to home. It drops entries that are not existing folders or that use the
// ~user form. Results keep input order and keep nested folders: sub stays although it sits inside
// work.
TEST_F(IndexingRoots, ExpandConfiguredPaths) {
    fs::path work = dir("work");
    fs::path sub = dir("work/sub");
    fs::create_directories(env_.home() / "Notes");
    fs::path notes = fs::canonical(env_.home() / "Notes");
    std::string text = work.string() + ", ~/Notes ,,\u3000" + sub.string() + ", /no/such/dir, ~bob";
    EXPECT_EQ(expand_configured_paths(text), (Roots{work, notes, sub}));
    EXPECT_EQ(expand_configured_paths("~"), (Roots{fs::canonical(env_.home())}));
}

// First run normalizes the setting, so sub (inside work) and the missing /no/such drop, and both
// the list and the initialised flag are written to the store.
TEST_F(IndexingRoots, FirstRunMigratesSettingAndLaterRunsLoadStore) {
    fs::path work = dir("work");
    fs::path sub = dir("work/sub");
    init_indexing_roots(roots_, work.string() + "," + sub.string() + ",/no/such");
    EXPECT_EQ(roots_.get(), (Roots{work}));
    json file = stored();
    EXPECT_EQ(file["roots"], json::array({work.string()}));
    EXPECT_EQ(file["initialised"], true);

    // A later start loads the file; the setting no longer matters, and a
    // vanished folder drops from memory but stays in the file.
    fs::path other = dir("other");
    // Discarding the open store makes the next init read the file written below instead of a
    // cached copy.
    config::discard_open_stores();
    write_store({{"roots", {work.string(), "/no/such"}}, {"initialised", true}, {"extra", 1}});
    ApprovedRoots again;
    init_indexing_roots(again, other.string());
    EXPECT_EQ(again.get(), (Roots{work}));
    EXPECT_EQ(stored()["roots"].size(), 2u);
}

// Only a JSON true counts as done. False, the text "true" and null all make init run the first-run
// migration, which replaces the stored /x with the setting's folder.
TEST_F(IndexingRoots, InitialisedMustBeTrueBoolean) {
    fs::path work = dir("work");
    for (json flag : {json(false), json("true"), json(nullptr)}) {
        config::discard_open_stores();
        write_store({{"roots", json::array({"/x"})}, {"initialised", flag}});
        ApprovedRoots roots;
        init_indexing_roots(roots, work.string());
        EXPECT_EQ(roots.get(), (Roots{work})) << flag.dump();
        EXPECT_EQ(stored()["roots"], json::array({work.string()}));
    }
}

// Once initialised, a roots value that is not an array of texts gives an empty list rather than
// falling back to the setting. A single non-text element such as 3 rejects the whole array,
// including the valid folder.
TEST_F(IndexingRoots, MalformedRootsWhileInitialisedGiveEmptyList) {
    fs::path work = dir("work");
    for (json roots : {json(nullptr), json("x"), json::array({work.string(), 3})}) {
        config::discard_open_stores();
        write_store({{"roots", roots}, {"initialised", true}});
        ApprovedRoots approved;
        init_indexing_roots(approved, work.string());
        EXPECT_TRUE(approved.get().empty()) << roots.dump();
    }
}

// With no usable setting, init seeds from the user's standard folders. The documents folder comes
// from user-dirs.dirs, Downloads is found although it is not listed there, and the desktop folder
// drops because it lies inside Docs.
TEST_F(IndexingRoots, SeedsFromUserDirectories) {
    fs::create_directories(env_.home() / "Docs");
    fs::create_directories(env_.home() / "Docs" / "Desk");
    fs::create_directories(env_.home() / "Downloads");
    fs::create_directories(env_.config_home());
    std::ofstream(env_.config_home() / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"
                                                            "XDG_DESKTOP_DIR=\"$HOME/Docs/Desk\"\n";
    init_indexing_roots(roots_, "/no/such");
    fs::path home = fs::canonical(env_.home());
    EXPECT_EQ(roots_.get(), (Roots{home / "Docs", home / "Downloads"}));

    // Nothing to seed: the file still records that the first run is done.
    config::discard_open_stores();
    // Removing the store file and the seeded folders sets up a first run where nothing exists to
    // seed.
    fs::remove(store_path());
    fs::remove_all(env_.home() / "Docs");
    fs::remove_all(env_.home() / "Downloads");
    ApprovedRoots empty;
    init_indexing_roots(empty, "");
    EXPECT_TRUE(empty.get().empty());
    EXPECT_EQ(stored(), (json{{"initialised", true}, {"roots", json::array()}}));
}

// An unparsable store is not overwritten by migration: the list stays empty and saving an added
// folder fails.
TEST_F(IndexingRoots, StoreThatCannotOpenLeavesListEmpty) {
    fs::create_directories(store_path().parent_path());
    std::ofstream(store_path()) << "{not json";
    init_indexing_roots(roots_, dir("work").string());
    EXPECT_TRUE(roots_.get().empty());
    EXPECT_EQ(list_indexing_roots(roots_), json::array());
    auto added = add(dir("a").string());
    ASSERT_FALSE(added);
    // The change holds for this run although it could not be saved.
    EXPECT_EQ(roots_.get(), (Roots{dir("a")}));
}

TEST_F(IndexingRoots, AddAndRemove) {
    fs::path a = dir("a");
    fs::path docs = dir("docs");
    init_indexing_roots(roots_, docs.string());

    // Results come back sorted, so a lands before docs.
    EXPECT_EQ(*add(a.string()), json::array({a.string(), docs.string()}));
    // Inside an approved folder, or the same folder again: unchanged.
    EXPECT_EQ(*add(dir("a/inner").string()), json::array({a.string(), docs.string()}));
    // A trailing /. resolves to the same folder, so no entry is added.
    EXPECT_EQ(*add(a.string() + "/."), json::array({a.string(), docs.string()}));
    // A parent replaces its children; a file: URL is decoded.
    fs::path parent = a.parent_path();
    // Both a and docs sit directly under the private t folder, so adding that parent replaces the
    // two with one entry.
    EXPECT_EQ(*add("file://" + parent.string()), json::array({parent.string()}));
    EXPECT_EQ(stored()["roots"], json::array({parent.string()}));

    // An empty optional from the picker means cancelled: the call succeeds with a JSON null and
    // leaves the list untouched.
    FixedPicker cancelled(std::optional<std::string>{});
    EXPECT_EQ(*add_indexing_root(roots_, cancelled, nullptr), json(nullptr));
    FixedPicker broken(fail(std::string("channel closed")));
    EXPECT_EQ(add_indexing_root(roots_, broken, nullptr).error(), "Folder picker failed: channel closed");
    EXPECT_EQ(add("/no/such").error(), "'/no/such' is not a directory that exists");
    // A file URL with a host part is refused rather than read as a local path.
    EXPECT_EQ(add("file://host/x").error(), "Picked folder has no usable path: file://host/x");

    // Removing an unknown text keeps the list; a vanished folder goes by its listed text.
    EXPECT_EQ(*remove_indexing_root(roots_, "/nothing"), json::array({parent.string()}));
    // Deleting the whole tree shows that removal matches the listed text and does not need the
    // folder to still exist.
    fs::remove_all(env_.root() / "t");
    EXPECT_EQ(*remove_indexing_root(roots_, parent.string()), json::array());
    EXPECT_EQ(stored()["roots"], json::array());
}

TEST_F(IndexingRoots, UnderApprovedRootFollowsLinks) {
    fs::path docs = dir("docs");
    dir("docs2");
    fs::path outside = dir("outside");
    std::ofstream(docs / "f.txt") << "x";
    std::ofstream(outside / "g.txt") << "y";
    fs::create_symlink(outside / "g.txt", docs / "link.txt");
    roots_.set({docs});
    // No path gives no answer rather than false.
    EXPECT_EQ(is_under_approved_root(roots_, std::nullopt), std::nullopt);
    EXPECT_EQ(is_under_approved_root(roots_, docs), true);
    EXPECT_EQ(is_under_approved_root(roots_, docs / "f.txt"), true);
    // docs2 shares the text prefix of docs but not a path component, so it is outside.
    EXPECT_EQ(is_under_approved_root(roots_, env_.root() / "t" / "docs2"), false);
    // The link sits inside docs but points to a file outside it; after resolving, it is judged by
    // its target.
    EXPECT_EQ(is_under_approved_root(roots_, docs / "link.txt"), false);
    // A path that does not exist cannot be resolved and counts as outside.
    EXPECT_EQ(is_under_approved_root(roots_, docs / "missing"), false);
}

TEST(IndexingRootsHeadless, RoundTripThroughPickedFolder) {
    // A random suffix keeps concurrent runs from sharing the temporary folder.
    fs::path root = fs::temp_directory_path() / ("orvik-roots-" + std::to_string(std::random_device{}()));
    fs::create_directories(root / "pick");
    fs::path pick = fs::canonical(root / "pick");
    {
        // The --pick-folder argument makes the child's picker answer with the given folder, so
        // adding needs no user interaction.
        test::OrvikProcess orvik(root, {"--headless", "--pick-folder", pick.string()});
        auto added = orvik.request("add_indexing_root");
        ASSERT_TRUE(added.contains("ok")) << added.dump();
        EXPECT_EQ(added["ok"], json::array({pick.string()}));
        EXPECT_EQ(orvik.request("list_indexing_roots")["ok"], json::array({pick.string()}));
        // remove_indexing_root without a path argument must answer with an error, not an ok.
        auto bad = orvik.request("remove_indexing_root");
        EXPECT_TRUE(bad.contains("error")) << bad.dump();
        EXPECT_EQ(orvik.request("remove_indexing_root", {{"path", pick.string()}})["ok"], json::array());
        EXPECT_EQ(orvik.request("list_indexing_roots")["ok"], json::array());
        // Closing stdin ends the request stream, after which the process must exit with status 0.
        orvik.close_stdin();
        EXPECT_EQ(orvik.wait(), 0) << orvik.stderr_text();
    }
    // The folder is removed only after the process object's scope has ended.
    fs::remove_all(root);
}

}  // namespace
}  // namespace orvik::local_files
