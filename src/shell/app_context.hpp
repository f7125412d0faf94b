#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orvik::shell {

struct MainWindowSettings {
    std::string label = "main";
    std::string url = "index.html";
    std::string title = "Orvik";
    unsigned width = 1100;
    unsigned height = 750;
    unsigned min_width = 700;
    unsigned min_height = 500;
    bool centered = true;
    bool visible = false;
    bool decorations = false;
    bool transparent = true;
    bool shadow = false;
    bool resizable = true;
    bool focus = true;
    bool skip_taskbar = false;
    bool drag_drop = true;
    bool zoom_hotkeys = false;
};

struct UpdaterSettings {
    // Both are build settings; a build without them has no update source.
    std::string endpoint;
    std::string pubkey;
};

// The fixed description of the application the shells start with.
struct AppContext {
    std::string product_name = "Orvik";
    std::string version;
    std::string identifier = "tech.quennimark.orvik";
    std::string description = "Vantrel AI Orvik — Privacy-first local AI command palette";
    std::string package_name = "orvik";
    std::string dev_url = "http://localhost:5173/";
    std::string dist_dir = "../dist";
    MainWindowSettings window;
    std::string content_security_policy;
    std::vector<std::string> deep_link_schemes{"orvik"};
    std::vector<std::string> sql_preload{"sqlite:orvik.db"};
    UpdaterSettings updater;
    // Shell operations the page may call, as "area|operation".
    std::set<std::string, std::less<>> permissions;
    // Window labels the grants apply to.
    std::vector<std::string> granted_windows{"main"};
    // URL patterns of the HTTP bridge.
    std::vector<std::string> http_scope;
};

const AppContext& app_context();

inline constexpr std::string_view kShellOperationPrefix = "plugin:";

// The refusal of a shell operation outside the table, or asked for a window
// the grants do not cover.
Status check_permission(const AppContext& context, std::string_view command, std::string_view window_label);

// True when an HTTP-bridge URL matches the scope. Pure: nothing is resolved
// or contacted.
bool http_scope_allows(const AppContext& context, std::string_view url);

}  // namespace orvik::shell
