/*
 * Tests the fixed application context that the shell builds. It checks the identifiers, the page
 * content security policy, the main window's description, the deep-link schemes, the SQL preload
 * and the permission count. It then checks check_permission against a table of commands and window
 * labels, and http_scope_allows against a table of URLs.
 */
#include "shell/app_context.hpp"

#include <gtest/gtest.h>

#include "shell/assets.hpp"

namespace orvik::shell {
namespace {

// Pins the window shape: hidden at start, frameless, shadowless, transparent, centred, 1100 by 750
// with a 700 by 500 minimum. It also pins the policy's length at 324 bytes and the permission
// count at 151, so any change to either list shows up here.
TEST(AppContext, DescribesTheHiddenFramelessMainWindow) {
    const auto& context = app_context();
    EXPECT_EQ(context.identifier, "tech.quennimark.orvik");
    EXPECT_EQ(context.content_security_policy, kPageContentSecurityPolicy);
    EXPECT_EQ(context.content_security_policy.size(), 324u);
    EXPECT_EQ(context.window.label, "main");
    EXPECT_EQ(context.window.width, 1100u);
    EXPECT_EQ(context.window.height, 750u);
    EXPECT_EQ(context.window.min_width, 700u);
    EXPECT_EQ(context.window.min_height, 500u);
    EXPECT_FALSE(context.window.visible);
    EXPECT_FALSE(context.window.decorations);
    EXPECT_FALSE(context.window.shadow);
    EXPECT_TRUE(context.window.transparent);
    EXPECT_TRUE(context.window.centered);
    EXPECT_EQ(context.deep_link_schemes, std::vector<std::string>{"orvik"});
    EXPECT_EQ(context.sql_preload, std::vector<std::string>{"sqlite:orvik.db"});
    EXPECT_EQ(context.permissions.size(), 151u);
}

// A command is granted only for the exact name and the window label "main". Other labels, a
// different case, a trailing space, a missing operation or a missing "plugin:" prefix are all
// refused.
TEST(AppContext, PermissionTable) {
    struct Case {
        std::string command;
        std::string label;
        bool allowed;
    };
    const Case cases[] = {
        {"plugin:window|show", "main", true},
        {"plugin:window|set_size", "main", true},
        {"plugin:window|start_dragging", "main", true},
        {"plugin:window|available_monitors", "main", true},
        {"plugin:event|listen", "main", true},
        {"plugin:sql|execute", "main", true},
        {"plugin:store|get", "main", true},
        {"plugin:http|fetch", "main", true},
        {"plugin:deep-link|get_current", "main", true},
        {"plugin:process|restart", "main", true},
        {"plugin:updater|check", "main", true},
        {"plugin:updater|download_and_install", "main", true},
        {"plugin:clipboard-manager|read_text", "main", true},
        {"plugin:notification|notify", "main", true},
        // Dialogs, clipboard writes and the window changes the page must not make.
        {"plugin:dialog|open", "main", false},
        {"plugin:dialog|message", "main", false},
        {"plugin:clipboard-manager|write_text", "main", false},
        {"plugin:clipboard-manager|write_image", "main", false},
        {"plugin:window|close", "main", false},
        {"plugin:window|destroy", "main", false},
        {"plugin:window|minimize", "main", false},
        {"plugin:window|maximize", "main", false},
        {"plugin:window|set_always_on_top", "main", false},
        {"plugin:updater|download", "main", false},
        {"plugin:updater|install", "main", false},
        // A granted operation for another window.
        {"plugin:window|show", "settings", false},
        {"plugin:window|show", "", false},
        // Near misses of a granted name.
        {"plugin:window|Show", "main", false},
        {"plugin:window|show ", "main", false},
        {"plugin:window", "main", false},
        {"window|show", "main", false},
    };
    for (const auto& c : cases) {
        auto status = check_permission(app_context(), c.command, c.label);
        EXPECT_EQ(status.has_value(), c.allowed) << c.command << " for " << c.label;
        // The message is checked only when a refused case was in fact refused; a wrongly allowed
        // case has already failed above.
        if (!c.allowed && !status) {
            EXPECT_EQ(status.error(), "Command " + c.command + " not allowed by ACL");
        }
    }
}

TEST(AppContext, HttpScope) {
    struct Case {
        std::string url;
        bool allowed;
    };
    const Case cases[] = {
        {"http://localhost:1234/v1/models", true},
        {"http://127.0.0.1:6333", true},
        {"http://127.0.0.1:6333/", true},
        {"https://localhost:8443/api?x=1", true},
        {"https://127.0.0.1:1/a/b", true},
        {"HTTP://LOCALHOST:1234/v1/models", true},
        {"https://quennimark.tech/orvik/", true},
        {"https://www.quennimark.tech/", true},
        // Look-alike hosts and user info that would send the request elsewhere.
        {"http://127.0.0.1.evil.test:80/", false},
        {"http://127.0.0.1@evil.test/", false},
        {"http://user:pw@127.0.0.1:6333/", false},
        {"http://localhost.evil.test:1234/", false},
        {"http://evil.test/?http://127.0.0.1:1/", false},
        // Local network and outside hosts.
        {"http://192.168.1.20:1234/v1/models", false},
        {"http://10.0.0.1:80/", false},
        {"http://[::1]:1234/", false},
        {"http://0.0.0.0:1234/", false},
        {"https://example.com/", false},
        // The maker's site only over https on its own port.
        {"http://quennimark.tech/", false},
        {"https://quennimark.tech:8443/", false},
        {"https://evil.quennimark.tech/", false},
        // Malformed ports, escapes and other schemes.
        {"http://127.0.0.1:/", false},
        {"http://127.0.0.1:99999/", false},
        {"http://127.0.0.1:12ab/", false},
        {"http://127%2e0.0.1:1/", false},
        {"http://127.0.0.1\\@evil.test/", false},
        {"http://127.0.0.1 :1/", false},
        {"ftp://127.0.0.1:21/", false},
        {"file:///etc/passwd", false},
        {"127.0.0.1:6333", false},
        {"", false},
    };
    // Each URL is checked on its own, and the URL itself tags any failure output.
    for (const auto& c : cases) EXPECT_EQ(http_scope_allows(app_context(), c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace orvik::shell
