#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "support/orvik_process.hpp"

namespace orvik::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class HeadlessPageChannel : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("orvik-channel-" + std::to_string(std::random_device{}()));
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(HeadlessPageChannel, SqlStoreAndRefusalRoundTrips) {
    test::OrvikProcess orvik(root_, {"--headless"});
    const json db = "sqlite:orvik.db";
    auto loaded = orvik.request("plugin:sql|load", {{"db", db}});
    ASSERT_EQ(loaded.value("ok", json()), db) << loaded.dump();
    auto created = orvik.request("plugin:sql|execute",
                                 {{"db", db},
                                  {"query", "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)"},
                                  {"values", json::array()}});
    ASSERT_TRUE(created.contains("ok")) << created.dump();
    auto inserted = orvik.request(
        "plugin:sql|execute",
        {{"db", db}, {"query", "INSERT INTO notes (body) VALUES ($1), ($1)"}, {"values", {"hi"}}});
    EXPECT_EQ(inserted.value("ok", json()), json::array({2, 2})) << inserted.dump();
    auto rows = orvik.request(
        "plugin:sql|select",
        {{"db", db}, {"query", "SELECT id, body FROM notes ORDER BY id"}, {"values", json::array()}});
    EXPECT_EQ(rows.value("ok", json()),
              json::array({{{"id", 1}, {"body", "hi"}}, {{"id", 2}, {"body", "hi"}}}))
        << rows.dump();

    auto rid = orvik.request("plugin:store|load", {{"path", "page-store.json"}}).value("ok", json());
    ASSERT_TRUE(rid.is_number_integer());
    EXPECT_TRUE(orvik.request("plugin:store|set", {{"rid", rid}, {"key", "theme"}, {"value", "dark"}})
                    .contains("ok"));
    EXPECT_EQ(orvik.request("plugin:store|get", {{"rid", rid}, {"key", "theme"}}).value("ok", json()),
              json::array({"dark", true}));
    EXPECT_TRUE(orvik.request("plugin:store|save", {{"rid", rid}}).contains("ok"));

    EXPECT_EQ(orvik.request("plugin:dialog|open").value("error", ""),
              "Command plugin:dialog|open not allowed by ACL");
    EXPECT_EQ(orvik.request("plugin:window|close").value("error", ""),
              "Command plugin:window|close not allowed by ACL");
    // Program commands still reach the dispatcher.
    EXPECT_EQ(orvik.request("nope").value("error", ""), "Command nope not found");

    orvik.close_stdin();
    EXPECT_EQ(orvik.wait(), 0) << orvik.stderr_text();
    EXPECT_TRUE(fs::exists(root_ / "config" / "tech.quennimark.orvik" / "orvik.db") ||
                fs::exists(root_ / "data" / "tech.quennimark.orvik" / "orvik.db"));
}

TEST_F(HeadlessPageChannel, OpenUrlReportsTheCheckedTargetInsteadOfLaunching) {
    fs::create_directories(root_ / "docs");
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "docs" / "note.md") << "x";
    std::ofstream(root_ / "outside" / "secret.md") << "x";
    fs::create_symlink(root_ / "outside" / "secret.md", root_ / "docs" / "leak.md");
    test::OrvikProcess orvik(root_, {"--headless", "--pick-folder", (root_ / "docs").string()});
    ASSERT_TRUE(orvik.request("add_indexing_root").contains("ok"));

    EXPECT_EQ(orvik.request("open_url", {{"url", "HTTPS://Example.ORG/a b"}}).value("ok", json("x")),
              nullptr);
    auto web = orvik.wait_event("headless:open");
    ASSERT_TRUE(web);
    EXPECT_EQ((*web)["payload"]["url"], "https://example.org/a%20b");

    auto leak = orvik.request("open_url", {{"url", "file://" + (root_ / "docs" / "leak.md").string()}});
    EXPECT_EQ(leak.value("error", ""), "Refusing to open '" +
                                           fs::canonical(root_ / "outside" / "secret.md").string() +
                                           "': outside every approved indexing root");
    EXPECT_EQ(orvik.request("open_url", {{"url", "file://" + (root_ / "docs" / "note.md").string()}})
                  .value("ok", json("x")),
              nullptr);
    auto file = orvik.wait_event("headless:open");
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["payload"]["url"], fs::canonical(root_ / "docs" / "note.md").string());

    orvik.close_stdin();
    EXPECT_EQ(orvik.wait(), 0) << orvik.stderr_text();
}

// Lines of the daily logs that say the program started.
std::size_t start_lines(const fs::path& logs) {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(logs, ec)) {
        if (!entry.path().filename().string().starts_with("orvik.log.")) continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);)
            count += line.find("Orvik v1.10.2 started") != std::string::npos;
    }
    return count;
}

TEST_F(HeadlessPageChannel, RestartRunsTheProgramAfreshOnTheSameChannel) {
    test::OrvikProcess orvik(root_, {"--headless"});
    ASSERT_EQ(orvik.request("plugin:app|version").value("ok", ""), "1.10.2");
    auto logs = root_ / "state" / "Orvik" / "logs";
    ASSERT_EQ(start_lines(logs), 1u);
    orvik.send({{"id", "restart"}, {"cmd", "plugin:process|restart"}, {"args", json::object()}});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (start_lines(logs) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(start_lines(logs), 2u);
    EXPECT_EQ(orvik.request("plugin:app|version").value("ok", ""), "1.10.2");
    orvik.close_stdin();
    EXPECT_EQ(orvik.wait(), 0) << orvik.stderr_text();
}

}  // namespace
}  // namespace orvik::shell
