/*
 * Tests the diagnostics export. `write_diagnostics_archive` collects the logs that
 * `is_diagnostics_log` accepts from the log folder, adds a generated system-info.txt report, and
 * zips them. The archive name comes from the fake clock, and it goes to the XDG desktop folder
 * when one is configured, otherwise to home. `TempEnv` isolates home, config and log folders and
 * sets TMPDIR, so tests can check that no `orvik-diag-` staging folder is left behind.
 * `read_archive` reads each entry back with libzip and checks it was deflated.
 */
#include "commands/diagnostics.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include "commands/dispatcher.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_env.hpp"

namespace orvik::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // Binary mode writes the bytes unchanged, which matters for the non-text log below.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Every entry of the archive with its bytes, read back with the same library.
std::map<std::string, std::string> read_archive(const fs::path& path) {
    std::map<std::string, std::string> entries;
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
    // A failed open gives an empty map, so later name or size checks fail instead of crashing.
    if (archive == nullptr) return entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t info;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &info);
        // The buffer is sized from the entry's stat and then trimmed to the bytes actually read; a
        // failed read leaves it empty.
        std::string bytes(info.size, '\0');
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        zip_int64_t got = file ? zip_fread(file, bytes.data(), bytes.size()) : -1;
        if (file) zip_fclose(file);
        bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        // Every entry must use deflate, not stored.
        EXPECT_EQ(info.comp_method, ZIP_CM_DEFLATE) << info.name;
        entries[info.name] = std::move(bytes);
    }
    zip_close(archive);
    return entries;
}

std::vector<std::string> staging_folders(const fs::path& temp) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(temp))
        if (entry.path().filename().string().starts_with("orvik-diag-"))
            found.push_back(entry.path().string());
    return found;
}

class Diagnostics : public ::testing::Test {
protected:
    // Setting TMPDIR here makes the export stage its files under `temp`, where `staging_folders`
    // looks.
    Diagnostics() {
        fs::create_directories(temp);
        env.set("TMPDIR", temp.string());
    }

    // A log of a few megabytes that does not compress to nothing.
    static std::string large_log() {
        // A fixed seed gives the same text on every run. The random numbers keep the roughly 3 MiB
        // log from compressing away, so deflate is exercised on real data.
        std::mt19937 random(7);
        std::string text;
        while (text.size() < 3 * 1024 * 1024)
            text += fmt::format("2026-12-14T10:00:00.000000Z  INFO orvik::db: row {}\n", random());
        return text;
    }

    test::TempEnv env;
    fs::path temp = env.root() / "tmp";
    // The archive name is `orvik-diagnostics-` followed by the clock's date and time digits, so
    // every path below is fixed.
    test::ScopedFakeClock clock{test::FakeClock::utc(2026, 12, 14, 12, 0, 5)};
};

TEST_F(Diagnostics, ArchiveHoldsTheReportAndEveryLogUnchanged) {
    fs::create_directories(env.home() / "Schreibtisch");
    // The desktop entry uses `$HOME`, so the export must expand it to reach the Schreibtisch
    // folder.
    write(env.config_home() / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    const std::map<std::string, std::string> taken = {
        {"orvik.log.2026-12-13", "yesterday\n"},
        {"orvik.log.2026-12-14", large_log()},
        {"orvik-panic.log", "\nthread 'main' panicked\n"},
        {"other.log", std::string("bytes \xFF\x00 as they are", 20)},
    };
    for (const auto& [name, bytes] : taken) write(env.log_dir() / name, bytes);
    // These four must be left out: an uppercase extension, an incomplete daily suffix, a .txt
    // file, and a log inside a subfolder.
    write(env.log_dir() / "SHOUT.LOG", "capitals");
    write(env.log_dir() / "orvik.log.2026-12", "not a day");
    write(env.log_dir() / "notes.txt", "not a log");
    write(env.log_dir() / "nested" / "inner.log", "not directly in the folder");

    auto archive = write_diagnostics_archive();
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(*archive, env.home() / "Schreibtisch" / "orvik-diagnostics-20261214-120005.zip");
    // An external `unzip -t` checks that the archive is valid, not just readable by libzip.
    EXPECT_EQ(std::system(fmt::format("unzip -tq '{}' >/dev/null", archive->string()).c_str()), 0);

    auto entries = read_archive(*archive);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : entries) names.push_back(name);
    // The map sorts the names, so this order is alphabetical; the report is the only added entry.
    EXPECT_EQ(names, (std::vector<std::string>{"orvik-panic.log", "orvik.log.2026-12-13",
                                               "orvik.log.2026-12-14", "other.log", "system-info.txt"}));
    // Each taken log must come back byte for byte, including the 3 MiB one and the non-text one.
    for (const auto& [name, bytes] : taken) EXPECT_TRUE(entries[name] == bytes) << name << " changed";

    const std::string& report = entries["system-info.txt"];
    EXPECT_TRUE(
        report.starts_with("Orvik Diagnostics Report\n"
                           "Generated: 2026-12-14T12:00:05+00:00\n"
                           "App version: 1.10.2\n"
                           "Target: linux (x86_64)\n"
                           "\n"
                           "── Kernel ──\nLinux "))
        << report;
    // The OS section is only required where `/etc/os-release` exists.
    if (fs::exists("/etc/os-release")) {
        EXPECT_NE(report.find("\n\n── OS Info ──\n"), std::string::npos) << report;
    }
    EXPECT_TRUE(staging_folders(temp).empty());
}

TEST_F(Diagnostics, ArchiveGoesHomeWithoutADesktopAndHoldsOnlyTheReportWithoutLogs) {
    auto archive = write_diagnostics_archive();
    ASSERT_TRUE(archive) << archive.error();
    // With no user-dirs file, the archive goes straight into home.
    EXPECT_EQ(*archive, env.home() / "orvik-diagnostics-20261214-120005.zip");
    auto entries = read_archive(*archive);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries.begin()->first == "system-info.txt");

    // A second export in the same second replaces the first archive.
    write(env.log_dir() / "orvik-panic.log", "later");
    // The clock has not moved, so the name is the same. The new archive holds the panic log and
    // the report, which shows the old file was replaced rather than added to.
    auto again = write_diagnostics_archive();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *archive);
    EXPECT_EQ(read_archive(*again).size(), 2u);
    EXPECT_TRUE(staging_folders(temp).empty());
}

TEST_F(Diagnostics, AnArchiveThatCannotBeCreatedFailsAndTheStagingFolderGoes) {
    write(env.log_dir() / "orvik-panic.log", "panic");
    // A directory sits where the archive should be, so creating the zip fails.
    fs::create_directories(env.home() / "orvik-diagnostics-20261214-120005.zip");
    auto archive = write_diagnostics_archive();
    ASSERT_FALSE(archive);
    // The failure is still reported after the staging folder has been cleaned up.
    EXPECT_EQ(archive.error(), "Failed to create zip file: Is a directory");
    EXPECT_TRUE(staging_folders(temp).empty());
}

TEST(DiagnosticsLogNames, DailyFilesAndDotLogFilesAreTaken) {
    // Cases: a daily name needs the full four-two-two digit date with dashes and nothing after it.
    // Otherwise a name is taken only if it ends in lowercase `.log` with something before the
    // extension.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"orvik.log.2026-12-14", true},
        {"orvik-panic.log", true},
        {"a.b.log", true},
        {"orvik.log", true},
        {"SHOUT.LOG", false},
        {".log", false},
        {"orvik.log.2026-1-14", false},
        {"orvik.log.2026-12-14x", false},
        {"orvik.log.2026_12_14", false},
        {"notes.txt", false},
    };
    for (const auto& [name, taken] : cases) EXPECT_EQ(is_diagnostics_log(name), taken) << name;
}

// Records `reveal` calls under a mutex because the command may run them off the test thread.
// `open` fails so any unexpected use shows up.
struct RevealRecorder final : platform::Opener {
    std::mutex mutex;
    std::vector<fs::path> revealed;
    Status open(const std::string&) override { return fail(std::string("not expected")); }
    void reveal(const fs::path& file) override {
        std::lock_guard lock(mutex);
        revealed.push_back(file);
    }
};

TEST_F(Diagnostics, TheCommandAnswersThePathAndRevealsTheArchive) {
    auto state = std::make_shared<AppState>();
    auto opener = std::make_shared<RevealRecorder>();
    state->shell.opener = opener;
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<nlohmann::json>> reply;
    ASSERT_TRUE(dispatch_command("export_diagnostics", nlohmann::json::object(), state,
                                 [&](Result<nlohmann::json> r) {
                                     std::lock_guard lock(mutex);
                                     reply = std::move(r);
                                     cv.notify_all();
                                 }));
    std::unique_lock lock(mutex);
    // Waits up to 20 seconds for the reply; on a timeout the ASSERT fails instead of hanging.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return reply.has_value(); }));
    ASSERT_TRUE(*reply) << reply->error();
    auto expected = env.home() / "orvik-diagnostics-20261214-120005.zip";
    // The command answers the archive path as a string.
    EXPECT_EQ(**reply, expected.string());
    std::lock_guard recorded(opener->mutex);
    // Exactly one reveal, of the archive just written.
    EXPECT_EQ(opener->revealed, std::vector<fs::path>{expected});
}

}  // namespace
}  // namespace orvik::commands
