#include "commands/urls.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "commands/dispatcher.hpp"
#include "http/client.hpp"
#include "support/http_peer.hpp"
#include "support/temp_env.hpp"

namespace orvik::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvik::testing::HttpPeer;
using orvik::testing::Reply;

void write(const fs::path& path, std::string_view text = "x",
           fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    std::ofstream(path) << text;
    fs::permissions(path, mode);
}

// Temporary approved folders: docs/ is approved, docs2/ and outside/ are not.
class OpenUrlPolicy : public ::testing::Test {
protected:
    OpenUrlPolicy() {
        for (auto dir : {docs, docs2, outside}) fs::create_directories(dir);
        write(docs / "a.md");
        write(docs / "a b.md");
        write(docs2 / "b.md");
        write(outside / "secret.txt");
        write(docs / "tool.sh", "#!/bin/sh\n", fs::perms::owner_all);
        write(docs / "app.desktop", "[Desktop Entry]\nExec=x\n");
        write(docs / "App.DESKTOP", "[Desktop Entry]\nExec=x\n");
        fs::create_symlink(outside / "secret.txt", docs / "leak.txt");
        fs::create_symlink(docs / "a.md", docs / "alias.md");
        fs::create_directories(docs / "sub");
        approved.set({fs::canonical(docs)});
    }

    Result<std::string> check(const std::string& url) { return checked_open_target(url, approved); }

    test::TempEnv env;
    fs::path docs = env.root() / "docs";
    fs::path docs2 = env.root() / "docs2";
    fs::path outside = env.root() / "outside";
    local_files::ApprovedRoots approved;
};

struct Case {
    const char* what;
    std::string url;
    // The opener's target, or the refusal text.
    std::string expected;
    bool opened;
};

TEST_F(OpenUrlPolicy, SchemesAndLinksOfNoteApplications) {
    const std::string id32 = "0123456789abcdefABCDEF0123456789";
    const std::vector<Case> cases = {
        {"web link, normalised", "HTTPS://Example.COM:443/a b?q=1#top", "https://example.com/a%20b?q=1#top",
         true},
        {"plain http", "http://localhost:8080/x", "http://localhost:8080/x", true},
        {"mail link", "mailto:someone@example.org", "Refusing to open 'mailto:' URL", false},
        {"ftp", "ftp://example.org/file", "Refusing to open 'ftp:' URL", false},
        {"script", "javascript:alert(1)", "Refusing to open 'javascript:' URL", false},
        {"drive path", "C:\\notes\\a.md", "Refusing to open 'c:' URL", false},
        {"bare path", "/home/user/a.md", "Invalid URL: relative URL without a base", false},
        {"empty host", "http://", "Invalid URL: empty host", false},
        {"bad port", "http://example.org:99999/", "Invalid URL: invalid port number", false},
        {"obsidian open", "obsidian://open?vault=Notes&file=Today", "obsidian://open?vault=Notes&file=Today",
         true},
        {"obsidian new", "obsidian://new?vault=Notes&content=x",
         "Refusing to open an unsupported Obsidian action", false},
        {"obsidian plug-in action", "obsidian://advanced-uri?vault=Notes&commandid=x",
         "Refusing to open an unsupported Obsidian action", false},
        {"obsidian user", "obsidian://me@open?vault=Notes", "Refusing to open an unsupported Obsidian action",
         false},
        {"joplin, mixed-case id", "joplin://x-callback-url/openNote?id=" + id32,
         "joplin://x-callback-url/openNote?id=" + id32, true},
        {"joplin, empty pieces skipped", "joplin://x-callback-url/openNote?&id=" + id32 + "&",
         "joplin://x-callback-url/openNote?&id=" + id32 + "&", true},
        {"joplin, 31 digits", "joplin://x-callback-url/openNote?id=" + id32.substr(1),
         "Refusing to open an unsupported Joplin action", false},
        {"joplin, 33 digits", "joplin://x-callback-url/openNote?id=" + id32 + "a",
         "Refusing to open an unsupported Joplin action", false},
        {"joplin, not hex", "joplin://x-callback-url/openNote?id=" + id32.substr(1) + "g",
         "Refusing to open an unsupported Joplin action", false},
        {"joplin, second pair", "joplin://x-callback-url/openNote?id=" + id32 + "&x=1",
         "Refusing to open an unsupported Joplin action", false},
        {"joplin, fragment", "joplin://x-callback-url/openNote?id=" + id32 + "#f",
         "Refusing to open an unsupported Joplin action", false},
        {"joplin, port", "joplin://x-callback-url:80/openNote?id=" + id32,
         "Refusing to open an unsupported Joplin action", false},
        {"joplin, other path", "joplin://x-callback-url/openFolder?id=" + id32,
         "Refusing to open an unsupported Joplin action", false},
        {"joplin, other host", "joplin://callback/openNote?id=" + id32,
         "Refusing to open an unsupported Joplin action", false},
    };
    for (const auto& c : cases) {
        auto result = check(c.url);
        if (c.opened) {
            EXPECT_EQ(result.value_or("refused: " + (result ? "" : result.error())), c.expected) << c.what;
        } else {
            EXPECT_EQ(result ? "opened: " + *result : result.error(), c.expected) << c.what;
        }
    }
}

TEST_F(OpenUrlPolicy, FilesOnlyInsideApprovedFoldersAndNeverProgramsOrLaunchers) {
    auto canon = [](const fs::path& p) { return fs::canonical(p).string(); };
    auto file_url = [](const fs::path& p) { return "file://" + p.string(); };
    const std::vector<Case> cases = {
        {"approved file, canonical path", file_url(docs / "a.md"), canon(docs / "a.md"), true},
        {"localhost host", "file://localhost" + (docs / "a.md").string(), canon(docs / "a.md"), true},
        {"escapes decoded", file_url(docs) + "/a%20b.md", canon(docs / "a b.md"), true},
        {"dot segments resolved", file_url(docs / "sub") + "/../a.md", canon(docs / "a.md"), true},
        {"link that stays inside", file_url(docs / "alias.md"), canon(docs / "a.md"), true},
        {"link that leaves the folders", file_url(docs / "leak.txt"),
         fmt::format("Refusing to open '{}': outside every approved indexing root",
                     canon(outside / "secret.txt")),
         false},
        {"neighbour with a longer name", file_url(docs2 / "b.md"),
         fmt::format("Refusing to open '{}': outside every approved indexing root", canon(docs2 / "b.md")),
         false},
        {"outside", file_url(outside / "secret.txt"),
         fmt::format("Refusing to open '{}': outside every approved indexing root",
                     canon(outside / "secret.txt")),
         false},
        {"the approved folder itself", file_url(docs),
         fmt::format("Refusing to open '{}': not a regular file", canon(docs)), false},
        {"missing file", file_url(docs / "gone.md"),
         fmt::format("Refusing to open '{}': No such file or directory", (docs / "gone.md").string()), false},
        {"server share", "file://fileserver/share/a.md", "Refusing to open a remote file:// URL", false},
        {"no absolute path", "file:///%00", "Refusing to open a file:// URL with no local path", false},
        {"executable", file_url(docs / "tool.sh"),
         fmt::format("Refusing to open '{}': executable files are not opened", canon(docs / "tool.sh")),
         false},
        {"launcher", file_url(docs / "app.desktop"),
         fmt::format("Refusing to open '{}': launcher files are not opened", canon(docs / "app.desktop")),
         false},
        {"launcher in capitals", file_url(docs / "App.DESKTOP"),
         fmt::format("Refusing to open '{}': launcher files are not opened", canon(docs / "App.DESKTOP")),
         false},
    };
    for (const auto& c : cases) {
        auto result = check(c.url);
        if (c.opened) {
            EXPECT_EQ(result.value_or("refused: " + (result ? "" : result.error())), c.expected) << c.what;
        } else {
            EXPECT_EQ(result ? "opened: " + *result : result.error(), c.expected) << c.what;
        }
    }
}

TEST_F(OpenUrlPolicy, NoApprovedFoldersRefusesEveryFile) {
    approved.set({});
    auto result = check("file://" + (docs / "a.md").string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), fmt::format("Refusing to open '{}': outside every approved indexing root",
                                          fs::canonical(docs / "a.md").string()));
}

struct RecordingOpener final : platform::Opener {
    std::mutex mutex;
    std::vector<std::string> opened;
    Status answer;
    Status open(const std::string& target) override {
        std::lock_guard lock(mutex);
        opened.push_back(target);
        return answer;
    }
};

Result<nlohmann::json> run_command(const std::shared_ptr<AppState>& state, const std::string& name,
                                   nlohmann::json args) {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<nlohmann::json>> reply;
    EXPECT_TRUE(dispatch_command(name, std::move(args), state, [&](Result<nlohmann::json> r) {
        std::lock_guard lock(mutex);
        reply = std::move(r);
        cv.notify_all();
    }));
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 20s, [&] { return reply.has_value(); });
    if (!reply) return fail(std::string("no reply"));
    return *reply;
}

TEST_F(OpenUrlPolicy, TheOpenerReceivesExactlyTheCheckedTarget) {
    auto state = std::make_shared<AppState>();
    auto opener = std::make_shared<RecordingOpener>();
    state->shell.opener = opener;
    state->approved_roots->set(approved.get());

    EXPECT_EQ(run_command(state, "open_url", {{"url", "HTTP://Example.ORG/a b"}}).value_or("failed"),
              nullptr);
    EXPECT_EQ(run_command(state, "open_url", {{"url", "file://" + (docs / "alias.md").string()}})
                  .value_or("failed"),
              nullptr);
    auto refused = run_command(state, "open_url", {{"url", "file://" + (docs / "leak.txt").string()}});
    EXPECT_FALSE(refused);
    opener->answer = fail(std::string("xdg-open exited with status 4"));
    auto failed = run_command(state, "open_url", {{"url", "https://example.org/"}});
    EXPECT_EQ(failed ? std::string("opened") : failed.error(),
              "Failed to open URL: xdg-open exited with status 4");

    std::lock_guard lock(opener->mutex);
    EXPECT_EQ(opener->opened,
              (std::vector<std::string>{"http://example.org/a%20b", fs::canonical(docs / "a.md").string(),
                                        "https://example.org/"}));
}

// --- the connectivity probe -------------------------------------------------

class Probe : public ::testing::Test {
protected:
    Probe() {
        // Loopback peers must never be reached through a proxy of the environment.
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env.set(name, std::nullopt);
    }
    static std::string error_of(const Result<ConnectivityResult>& result) {
        return result ? fmt::format("status {}", result->status) : result.error();
    }
    test::TempEnv env;
};

TEST_F(Probe, RefusesWhatItCannotProbeBeforeSendingAnything) {
    HttpPeer peer;
    const std::vector<std::pair<ConnectivityProbe, std::string>> cases = {
        {{.url = "models"}, "Invalid URL: relative URL without a base"},
        {{.url = "localhost:8080"}, "Connectivity probes only support http and https, not 'localhost:'"},
        {{.url = "ftp://127.0.0.1/"}, "Connectivity probes only support http and https, not 'ftp:'"},
        {{.url = peer.url("/"), .extra_headers = std::map<std::string, std::string>{{"Authorization", "x"}}},
         "Header 'Authorization' is not allowed on a connectivity probe"},
        {{.url = peer.url("/"),
          .extra_headers = std::map<std::string, std::string>{{"X-API-Key", "k"}, {"Cookie", "c"}}},
         "Header 'Cookie' is not allowed on a connectivity probe"},
    };
    for (const auto& [probe, expected] : cases)
        EXPECT_EQ(error_of(test_url_connectivity(probe)), expected) << probe.url;
    EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(Probe, SendsTheChosenCredentialsAndOnlyAllowedHeaders) {
    HttpPeer peer;
    peer.set_handler([](const auto&) { return Reply::json(200, R"({"data":[]})"); });

    auto bearer = test_url_connectivity({.url = peer.url("/v1/models"), .bearer_token = "sk-1"});
    ASSERT_TRUE(bearer) << bearer.error();
    EXPECT_EQ(bearer->status, 200);
    EXPECT_EQ(bearer->body, R"({"data":[]})");

    auto both = test_url_connectivity(
        {.url = peer.url("/v1/models"), .bearer_token = "sk-1", .authorization = "Basic dTpw"});
    ASSERT_TRUE(both) << both.error();
    auto anthropic = test_url_connectivity({.url = peer.url("/v1/models"),
                                            .extra_headers = std::map<std::string, std::string>{
                                                {"X-API-Key", "ak"}, {"Anthropic-Version", "2023-06-01"}}});
    ASSERT_TRUE(anthropic) << anthropic.error();
    auto empty = test_url_connectivity({.url = peer.url("/v1/models"), .bearer_token = ""});
    ASSERT_TRUE(empty) << empty.error();

    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-1");
    EXPECT_EQ(requests[1].header("authorization"), "Basic dTpw");
    EXPECT_EQ(requests[2].header("authorization"), std::nullopt);
    EXPECT_EQ(requests[2].header("x-api-key"), "ak");
    EXPECT_EQ(requests[2].header("anthropic-version"), "2023-06-01");
    bool lower_cased = false;
    for (const auto& h : requests[2].headers) lower_cased |= h.name == "x-api-key";
    EXPECT_TRUE(lower_cased);
    EXPECT_EQ(requests[3].header("authorization"), "Bearer ");
}

TEST_F(Probe, LineBreakInAHeaderValueFailsAsABuilderErrorAndSendsNothing) {
    HttpPeer peer;
    auto result = test_url_connectivity(
        {.url = peer.url("/"),
         .extra_headers = std::map<std::string, std::string>{{"x-api-key", "k\r\nX-Evil: 1"}}});
    EXPECT_EQ(error_of(result),
              fmt::format("Connection failed: builder error for url ({}) -> failed to parse header value",
                          peer.url("/")));
    auto token = test_url_connectivity({.url = peer.url("/"), .bearer_token = "t\nX-Evil: 1"});
    EXPECT_TRUE(error_of(token).starts_with("Connection failed: builder error")) << error_of(token);
    EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(Probe, AnyStatusIsAnAnswerWithTheStartOfItsBody) {
    HttpPeer peer;
    std::string accents = "caf\xE9 cr\xE8me";  // Latin-1
    peer.route("GET", "/missing", [](const auto&) { return Reply::text(404, std::string(600, 'n')); });
    peer.route("GET", "/empty", [](const auto&) { return Reply::text(204, ""); });
    peer.route("GET", "/latin1",
               [&](const auto&) { return Reply::text(200, accents, "text/plain; charset=iso-8859-1"); });
    peer.route("GET", "/big",
               [](const auto&) { return Reply::text(500, std::string(6 * 1024 * 1024, 'b')); });
    peer.route("GET", "/moved", [](const auto&) { return Reply::text(304, ""); });

    auto missing = test_url_connectivity({.url = peer.url("/missing")});
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, std::string(500, 'n'));
    auto empty = test_url_connectivity({.url = peer.url("/empty")});
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->status, 204);
    EXPECT_EQ(empty->body, "");
    auto latin1 = test_url_connectivity({.url = peer.url("/latin1")});
    ASSERT_TRUE(latin1) << latin1.error();
    EXPECT_EQ(latin1->body, "caf\xEF\xBF\xBD cr\xEF\xBF\xBDme");
    auto big = test_url_connectivity({.url = peer.url("/big")});
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->status, 500);
    EXPECT_EQ(big->body, std::string(500, 'b'));
    auto moved = test_url_connectivity({.url = peer.url("/moved")});
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->status, 304);
}

TEST_F(Probe, StopsReadingOnceEnoughHasArrived) {
    HttpPeer peer;
    // The first piece crosses the read limit; the rest would come only much later.
    peer.enqueue(Reply::stream(
        {{0ms, std::string(kProbeReadBytes + 100, 'a')}, {60s, std::string(1024, 'z')}}, "text/plain"));
    auto started = std::chrono::steady_clock::now();
    auto result = test_url_connectivity({.url = peer.url("/stream")});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->body, std::string(kProbeBodyChars, 'a'));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
}

TEST_F(Probe, ABodyThatStallsGivesWhatArrived) {
    http::testing::Overrides overrides;
    overrides.total_timeout = 1s;
    http::testing::ScopedOverrides fast(overrides);
    HttpPeer peer;
    peer.enqueue(Reply::stream({{0ms, "partial "}, {60s, "never"}}, "text/plain"));
    auto result = test_url_connectivity({.url = peer.url("/slow")});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "partial ");
}

TEST_F(Probe, CertificatesAreRelaxedOnlyForLoopbackNames) {
    HttpPeer peer(HttpPeer::Options{.tls = true});
    peer.set_handler([](const auto&) { return Reply::text(200, "tls ok"); });

    auto local = test_url_connectivity({.url = fmt::format("HTTPS://LOCALHOST:{}/v1/models", peer.port())});
    ASSERT_TRUE(local) << local.error();
    EXPECT_EQ(local->body, "tls ok");

    // A name that is not local, resolved to the same loopback peer.
    http::testing::Overrides overrides;
    overrides.resolve = {fmt::format("models.test:{}:127.0.0.1", peer.port())};
    http::testing::ScopedOverrides resolve(overrides);
    auto named = test_url_connectivity({.url = fmt::format("https://models.test:{}/v1/models", peer.port())});
    auto text = error_of(named);
    EXPECT_TRUE(text.starts_with(
        fmt::format("Connection failed: error sending request for url (https://models.test:{}/v1/models) -> ",
                    peer.port())))
        << text;
    EXPECT_NE(text.find("certificate"), std::string::npos) << text;
    EXPECT_EQ(peer.request_count(), 1u);
}

TEST_F(Probe, CredentialsStayWithTheirOrigin) {
    HttpPeer target;
    target.set_handler([](const auto&) { return Reply::text(200, "landed"); });
    HttpPeer origin;
    origin.route("GET", "/away", [&](const auto&) { return Reply::redirect(302, target.url("/elsewhere")); });
    origin.route("GET", "/here", [&](const auto&) { return Reply::redirect(302, "/landing"); });
    origin.route("GET", "/landing", [](const auto&) { return Reply::text(200, "same origin"); });

    auto away = test_url_connectivity(
        {.url = origin.url("/away"),
         .bearer_token = "sk-secret",
         .extra_headers = std::map<std::string, std::string>{{"x-api-key", "ak-secret"}}});
    ASSERT_TRUE(away) << away.error();
    EXPECT_EQ(away->body, "landed");
    auto sent = target.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
    EXPECT_EQ(sent[0].header("x-api-key"), std::nullopt);

    auto here = test_url_connectivity({.url = origin.url("/here"), .bearer_token = "sk-secret"});
    ASSERT_TRUE(here) << here.error();
    auto kept = origin.requests();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[2].path, "/landing");
    EXPECT_EQ(kept[2].header("authorization"), "Bearer sk-secret");
}

TEST_F(Probe, ErrorTextsCarryNoUserinfoOrQuery) {
    HttpPeer peer;
    std::uint16_t port = peer.port();
    peer.stop();
    auto result =
        test_url_connectivity({.url = fmt::format("http://admin:hunter2@127.0.0.1:{}/v1?key=abc", port)});
    auto text = error_of(result);
    EXPECT_TRUE(text.starts_with(
        fmt::format("Connection failed: error sending request for url (http://127.0.0.1:{}/v1) -> ", port)))
        << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("key=abc"), std::string::npos);
}

TEST_F(Probe, MoreThanTenRedirectsFail) {
    HttpPeer peer;
    peer.set_handler([](const auto&) { return Reply::redirect(302, "/again"); });
    auto text = error_of(test_url_connectivity({.url = peer.url("/again")}));
    EXPECT_TRUE(text.starts_with("Connection failed: error following redirect")) << text;
}

}  // namespace
}  // namespace orvik::commands
