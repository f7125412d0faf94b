#include "shell/page_channel.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/store_file.hpp"
#include "shell/headless/virtual_window.hpp"
#include "support/temp_env.hpp"

namespace orvik::shell {
namespace {

using nlohmann::json;

class OneWindow final : public platform::Windows {
public:
    explicit OneWindow(std::shared_ptr<headless::VirtualWindow> window) : window_(std::move(window)) {}
    std::shared_ptr<platform::Window> get(std::string_view label) override {
        return label == window_->label() ? window_ : nullptr;
    }

private:
    std::shared_ptr<headless::VirtualWindow> window_;
};

class PageChannelTest : public ::testing::Test {
protected:
    PageChannelTest() {
        state_->shell.windows = std::make_shared<OneWindow>(window_);
        PageChannelOptions options;
        options.database_path = env_.root() / "orvik.db";
        options.launch_links = {"orvik://search?q=x"};
        channel_ = std::make_unique<PageChannel>(state_, options);
    }
    ~PageChannelTest() override { config::discard_open_stores(); }

    Result<json> call(const std::string& cmd, const json& args = json::object()) {
        return channel_->shell_operation(cmd, args);
    }
    json ok(const std::string& cmd, const json& args = json::object()) {
        auto result = call(cmd, args);
        EXPECT_TRUE(result.has_value()) << cmd << ": " << (result ? "" : result.error());
        return result ? *result : json();
    }
    std::string error(const std::string& cmd, const json& args = json::object()) {
        auto result = call(cmd, args);
        EXPECT_FALSE(result.has_value()) << cmd;
        return result ? std::string() : result.error();
    }
    json sql(const std::string& op, const std::string& query, const json& values = json::array()) {
        return ok("plugin:sql|" + op, {{"db", "sqlite:orvik.db"}, {"query", query}, {"values", values}});
    }
    std::string sql_error(const std::string& op, const std::string& query,
                          const json& values = json::array()) {
        return error("plugin:sql|" + op, {{"db", "sqlite:orvik.db"}, {"query", query}, {"values", values}});
    }

    test::TempEnv env_;
    std::shared_ptr<commands::AppState> state_ = std::make_shared<commands::AppState>();
    std::shared_ptr<headless::VirtualWindow> window_ =
        std::make_shared<headless::VirtualWindow>("main", platform::Monitor{"m0", {0, 0}, {2880, 1800}, 2.0});
    std::unique_ptr<PageChannel> channel_;
};

TEST_F(PageChannelTest, RefusesOperationsOutsideTheTable) {
    EXPECT_EQ(error("plugin:dialog|open"), "Command plugin:dialog|open not allowed by ACL");
    EXPECT_EQ(error("plugin:clipboard-manager|write_text", {{"text", "x"}}),
              "Command plugin:clipboard-manager|write_text not allowed by ACL");
    EXPECT_EQ(error("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
    EXPECT_EQ(error("plugin:window|show", {{"label", "other"}}),
              "Command plugin:window|show not allowed by ACL");
    EXPECT_FALSE(window_->state().visible);
}

TEST_F(PageChannelTest, WindowOperationsUseLogicalPixelsTimesTheScale) {
    ok("plugin:window|show");
    ok("plugin:window|set_focus");
    EXPECT_TRUE(ok("plugin:window|is_visible").get<bool>());
    ok("plugin:window|set_size", {{"width", 800}, {"height", 600.5}});
    ok("plugin:window|set_position", {{"x", 10}, {"y", -20}});
    ok("plugin:window|set_min_size", {{"size", {{"width", 700}, {"height", 500}}}});
    ok("plugin:window|set_shadow", {{"enable", false}});
    ok("plugin:window|set_theme", {{"theme", "dark"}});
    ok("plugin:window|start_dragging");
    auto state = window_->state();
    EXPECT_TRUE(state.visible);
    EXPECT_EQ(state.size.width, 1600u);
    EXPECT_EQ(state.size.height, 1201u);
    EXPECT_EQ(state.position.x, 20);
    EXPECT_EQ(state.position.y, -40);
    ASSERT_TRUE(state.min_size.has_value());
    EXPECT_EQ(state.min_size->width, 1400u);
    EXPECT_FALSE(state.shadow);
    EXPECT_EQ(state.theme, "dark");
    EXPECT_EQ(state.drag_count, 1);
    EXPECT_EQ(ok("plugin:window|outer_size"), json({{"width", 1600}, {"height", 1201}}));
    EXPECT_DOUBLE_EQ(ok("plugin:window|scale_factor").get<double>(), 2.0);

    ok("plugin:window|set_min_size", {{"size", nullptr}});
    ok("plugin:window|set_theme", {{"theme", nullptr}});
    EXPECT_FALSE(window_->state().min_size.has_value());
    EXPECT_FALSE(window_->state().theme.has_value());

    auto monitor = ok("plugin:window|current_monitor");
    EXPECT_EQ(monitor["name"], "m0");
    EXPECT_EQ(monitor["scaleFactor"], 2.0);
    EXPECT_EQ(monitor["size"], json({{"width", 2880}, {"height", 1800}}));
    EXPECT_EQ(ok("plugin:window|available_monitors").size(), 1u);
    ok("plugin:window|hide");
    EXPECT_FALSE(window_->state().visible);
}

TEST_F(PageChannelTest, WindowArgumentErrors) {
    struct Case {
        std::string cmd;
        json args;
    };
    const Case cases[] = {
        {"plugin:window|set_size", {{"width", 800}}},
        {"plugin:window|set_size", {{"width", "800"}, {"height", 600}}},
        {"plugin:window|set_position", json::object()},
        {"plugin:window|set_shadow", {{"enable", "no"}}},
        {"plugin:window|set_theme", {{"theme", "blue"}}},
    };
    auto before = window_->state();
    for (const auto& c : cases)
        EXPECT_NE(error(c.cmd, c.args).find("invalid args"), std::string::npos) << c.cmd;
    EXPECT_EQ(window_->state().size.width, before.size.width);
}

TEST_F(PageChannelTest, SqlBridgeBindsByNumberAndReturnsRowsAsObjects) {
    EXPECT_EQ(ok("plugin:sql|load", {{"db", "sqlite:orvik.db"}}), "sqlite:orvik.db");
    sql("execute", "CREATE TABLE t (a, b, c)");
    // $4 appears twice but is one parameter; $2 and $3 go unused.
    auto done = sql("execute", "INSERT INTO t (a, b, c) VALUES ($4, $1, $4)", {10, "unused", 2.5, "x"});
    EXPECT_EQ(done, json::array({1, 1}));
    sql("execute", "INSERT INTO t (a, b, c) VALUES (?, ?, ?)", {nullptr, true, json::array({1, 2})});
    auto rows = sql("select", "SELECT a, b, c FROM t WHERE b = $1 OR a IS NULL ORDER BY rowid", {10});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], json({{"a", "x"}, {"b", 10}, {"c", "x"}}));
    EXPECT_EQ(rows[1], json({{"a", nullptr}, {"b", 1}, {"c", "[1,2]"}}));
    // Text that looks like SQL stays a value.
    sql("execute", "INSERT INTO t (a) VALUES ($1)", {"'); DROP TABLE t; --"});
    EXPECT_EQ(sql("select", "SELECT count(*) AS n FROM t")[0]["n"], 3);
}

TEST_F(PageChannelTest, SqlBridgeErrorsAndForeignKeys) {
    sql("execute",
        "CREATE TABLE parent (id INTEGER PRIMARY KEY); "
        "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER NOT NULL REFERENCES parent(id))");
    EXPECT_EQ(sql_error("execute", "INSERT INTO child (parent_id) VALUES ($1)", {99}),
              "FOREIGN KEY constraint failed");
    EXPECT_EQ(sql_error("select", "SELECT * FROM missing"), "no such table: missing");
    EXPECT_EQ(sql_error("select", "SELEC 1"), "near \"SELEC\": syntax error");
    EXPECT_EQ(sql_error("select", "SELECT $2", {1}), "parameter $2 has no value (1 given)");
    EXPECT_NE(sql_error("select", "SELECT :name", {1}).find("unsupported parameter :name"),
              std::string::npos);
    EXPECT_EQ(sql("select", "SELECT count(*) AS n FROM child")[0]["n"], 0);

    for (std::string db : {"sqlite:other.db", "sqlite:../orvik.db", "sqlite:/tmp/orvik.db", "orvik.db", ""}) {
        auto text =
            error("plugin:sql|select", {{"db", db}, {"query", "SELECT 1"}, {"values", json::array()}});
        EXPECT_NE(text.find("only sqlite:orvik.db may be opened"), std::string::npos) << db;
    }
    EXPECT_TRUE(ok("plugin:sql|close", {{"db", "sqlite:orvik.db"}}).get<bool>());
}

TEST_F(PageChannelTest, StoreOperationsTakePlainNamesOnly) {
    for (std::string name : {"../evil.json", "a/b.json", "..", ".", ""}) {
        EXPECT_NE(error("plugin:store|load", {{"path", name}}).find("plain file name"), std::string::npos)
            << name;
    }
    EXPECT_FALSE(std::filesystem::exists(env_.data_home() / "evil.json"));

    auto rid = ok("plugin:store|load", {{"path", "page-store.json"}});
    ASSERT_TRUE(rid.is_number_integer());
    EXPECT_EQ(ok("plugin:store|get_store", {{"path", "page-store.json"}}), rid);
    ok("plugin:store|set", {{"rid", rid}, {"key", "k"}, {"value", {{"n", 1}}}});
    EXPECT_EQ(ok("plugin:store|get", {{"rid", rid}, {"key", "k"}}), json::array({{{"n", 1}}, true}));
    EXPECT_EQ(ok("plugin:store|get", {{"rid", rid}, {"key", "none"}}), json::array({nullptr, false}));
    EXPECT_EQ(ok("plugin:store|keys", {{"rid", rid}}), json::array({"k"}));
    EXPECT_TRUE(ok("plugin:store|delete", {{"rid", rid}, {"key", "k"}}).get<bool>());
    EXPECT_EQ(ok("plugin:store|length", {{"rid", rid}}), 0);
    EXPECT_EQ(error("plugin:store|get", {{"rid", 999}, {"key", "k"}}), "resource id is invalid");
}

TEST_F(PageChannelTest, OtherShellOperations) {
    EXPECT_EQ(ok("plugin:deep-link|get_current"), json::array({"orvik://search?q=x"}));
    EXPECT_TRUE(ok("plugin:event|listen", {{"event", "show-window"}, {"handler", 1}}).is_number_integer());
    EXPECT_NE(error("plugin:event|listen", {{"event", "bad name!"}}).find("invalid event name"),
              std::string::npos);
    // A build without an update source has no update.
    EXPECT_EQ(ok("plugin:updater|check"), nullptr);
    EXPECT_EQ(
        error("plugin:http|fetch", {{"clientConfig", {{"url", "http://192.168.1.1/"}, {"method", "GET"}}}}),
        "url not allowed on the configured scope: http://192.168.1.1/");
}

TEST(NotificationText, EscapesMarkup) {
    EXPECT_EQ(escape_notification_text("<b>a & 'b'</b> \"c\""),
              "&lt;b&gt;a &amp; &apos;b&apos;&lt;/b&gt; &quot;c&quot;");
    EXPECT_EQ(escape_notification_text("plain"), "plain");
}

}  // namespace
}  // namespace orvik::shell
