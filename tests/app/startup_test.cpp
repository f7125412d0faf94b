/*
 * Starts the binary against a private temporary root and checks its start-up behaviour. The tests
 * cover unknown commands, database migration and the cleanup command, and a broken database file.
 * They also cover command-line options, handing a second launch to the running instance, and the
 * runtime folder's permissions. Each test gets its own root, created in SetUp and removed in
 * TearDown.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "support/orvik_process.hpp"

namespace orvik::app {
namespace {

namespace fs = std::filesystem;

class HeadlessStartup : public ::testing::Test {
protected:
    void SetUp() override {
        // A random suffix keeps parallel runs from sharing config, state and runtime folders.
        root_ = fs::temp_directory_path() / ("orvik-startup-" + std::to_string(std::random_device{}()));
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(HeadlessStartup, AnswersUnknownCommandsAndEndsOnEof) {
    test::OrvikProcess orvik(root_, {"--headless"});
    auto reply = orvik.request("x");
    EXPECT_EQ(reply.value("error", ""), "Command x not found");
    // Names match byte for byte: other case, a trailing blank, cut short.
    for (std::string name : {"Open_url", "open_url ", "open_ur"}) {
        EXPECT_EQ(orvik.request(name).value("error", ""), "Command " + name + " not found") << name;
    }
    orvik.close_stdin();
    EXPECT_EQ(orvik.wait(), 0) << orvik.stderr_text();
}

// Reads the whole file; a path that cannot be opened yields an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a single-value query read-only and returns the first column of its first row. It returns -1
// when the file will not open, the statement fails or no row comes back. The handle is closed even
// after a failed open, since SQLite may still allocate one.
int count_rows(const fs::path& db, const char* sql) {
    sqlite3* handle = nullptr;
    int count = -1;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(handle);
    return count;
}

TEST_F(HeadlessStartup, MigratesTheDatabaseAndPublishesThePool) {
    test::OrvikProcess orvik(root_, {"--headless"});
    auto config = orvik.request("get_app_config");
    ASSERT_TRUE(config.contains("ok")) << config.dump();
    EXPECT_EQ(config["ok"]["embeddingDimension"], 768);
    EXPECT_EQ(config["ok"]["searchEngineEnabled"], true);

    fs::path db = root_ / "config" / "tech.quennimark.orvik" / "orvik.db";
    // The database lives under config/tech.quennimark.orvik, and a read-only open checks the
    // migration table while the process is still running.
    EXPECT_EQ(count_rows(db, "SELECT count(*) FROM _orvik_migrations WHERE success = 1"), 11);

    // The pool is published a moment after start; until then the command is refused.
    nlohmann::json reply;
    // Retries for up to 200 × 50 ms = 10 s while the error says the state is not managed yet; any
    // other reply ends the loop.
    for (int attempt = 0; attempt < 200; ++attempt) {
        reply = orvik.request("cleanup_old_records", {{"retentionDays", 0}});
        if (!reply.contains("error") ||
            reply["error"].get<std::string>().find("state not managed") == std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A retentionDays of 0 still reports a 90-day cutoff in the message.
    EXPECT_EQ(reply.value("ok", ""), "Cleanup complete: 0 search history, 0 audit entries removed (>90 days)")
        << reply.dump();
    // A numeric string is not coerced: the argument must be a JSON integer.
    EXPECT_EQ(orvik.request("cleanup_old_records", {{"retentionDays", "30"}}).value("error", ""),
              "invalid args `retentionDays` for command `cleanup_old_records`: invalid type: string \"30\", "
              "expected i64");

    orvik.close_stdin();
    EXPECT_EQ(orvik.wait(), 0);
    std::string log;
    // Gathers every orvik.log.* file under the state folder; the start banner must be the first
    // line of the joined text.
    for (const auto& entry : fs::directory_iterator(root_ / "state" / "Orvik" / "logs"))
        if (entry.path().filename().string().starts_with("orvik.log.")) log += read_file(entry.path());
    auto first_line = log.substr(0, log.find('\n'));
    EXPECT_NE(first_line.find("orvik::logging: Orvik v1.10.2 started"), std::string::npos) << log;
}

TEST_F(HeadlessStartup, FailedMigrationEndsStartUp) {
    fs::path folder = root_ / "config" / "tech.quennimark.orvik";
    fs::create_directories(folder);
    // A text file where the database should be makes opening or migrating fail.
    std::ofstream(folder / "orvik.db") << "this is not a database file, not at all, not even close.....";
    std::string out, err;
    // Exit code 1 and a Fatal prefix on stderr mark a failed build of the application.
    EXPECT_EQ(test::OrvikProcess::run_to_end(root_, {"--headless"}, std::chrono::seconds(20), &out, &err), 1);
    EXPECT_TRUE(err.starts_with("Fatal: failed to build Orvik application: ")) << err;
}

TEST_F(HeadlessStartup, VersionAndHelp) {
    std::string out;
    EXPECT_EQ(test::OrvikProcess::run_to_end(root_, {"--version"}, std::chrono::seconds(10), &out), 0);
    EXPECT_EQ(out, "Orvik v1.10.2\n");
    EXPECT_EQ(test::OrvikProcess::run_to_end(root_, {"--help"}, std::chrono::seconds(10), &out), 0);
    EXPECT_NE(out.find("--headless"), std::string::npos);
    std::string err;
    // An unknown option exits with 2, unlike the 0 of --version and --help.
    EXPECT_EQ(test::OrvikProcess::run_to_end(root_, {"--bogus"}, std::chrono::seconds(10), &out, &err), 2);
    EXPECT_NE(err.find("unknown option --bogus"), std::string::npos);
}

TEST_F(HeadlessStartup, SecondLaunchShowsTheRunningWindow) {
    test::OrvikProcess first(root_, {"--headless"});
    // A request proves the first process is serving before the second starts.
    ASSERT_EQ(first.request("x").value("error", ""), "Command x not found");

    // The second launch exits 0 after the first process has been asked to show its window.
    EXPECT_EQ(test::OrvikProcess::run_to_end(root_, {"--headless"}), 0);
    EXPECT_TRUE(first.wait_event("show-window").has_value());

    EXPECT_EQ(test::OrvikProcess::run_to_end(root_, {"--headless", "orvik://search?q=x"}), 0);
    auto link = first.wait_event("deep-link://new-url");
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ((*link)["payload"], nlohmann::json::array({"orvik://search?q=x"}));
    EXPECT_TRUE(first.wait_event("show-window").has_value());

    // Two arguments after the program path: no deep link, the window is still shown.
    EXPECT_EQ(test::OrvikProcess::run_to_end(root_, {"--headless", "a", "orvik://search?q=y"}), 0);
    EXPECT_TRUE(first.wait_event("show-window").has_value());
    EXPECT_FALSE(first.wait_event("deep-link://new-url", std::chrono::milliseconds(300)).has_value());
}

TEST_F(HeadlessStartup, RuntimeFolderIsPrivate) {
    test::OrvikProcess orvik(root_, {"--headless"});
    ASSERT_EQ(orvik.request("x").value("error", ""), "Command x not found");
    auto status = fs::status(root_ / "runtime" / "orvik");
    // Only the owner's read, write and execute bits may be set on the runtime folder.
    EXPECT_EQ(status.permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace orvik::app
