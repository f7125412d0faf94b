/*
 * Builds the shell's app context once and checks requests against it. The context holds the
 * version, the page content security policy, updater settings, granted "area|operation"
 * permissions and an HTTP URL scope. check_permission requires the shell prefix, a granted
 * operation and a granted window label. http_scope_allows splits the URL strictly and compares
 * scheme, host, port and a narrow path rule with each scope pattern.
 */
#include "shell/app_context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>

#include "core/version.hpp"
#include "shell/assets.hpp"

namespace orvik::shell {
namespace {

struct Area {
    std::string_view name;
    std::vector<std::string_view> operations;
};

// Each area's operations are flattened into "area|operation" strings, so an operation listed here
// is granted and one left out is refused.
std::vector<Area> granted_areas() {
    return {
        {"app",
         {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
          "remove_listener", "supports_multiple_windows"}},
        {"clipboard-manager", {"read_text"}},
        {"deep-link", {"get_current"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"global-shortcut", {"is_registered", "register", "unregister"}},
        {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
        {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
        {"menu",
         {"new",
          "append",
          "prepend",
          "insert",
          "remove",
          "remove_at",
          "items",
          "get",
          "popup",
          "create_default",
          "set_as_app_menu",
          "set_as_window_menu",
          "text",
          "set_text",
          "is_enabled",
          "set_enabled",
          "set_accelerator",
          "set_as_windows_menu_for_nsapp",
          "set_as_help_menu_for_nsapp",
          "is_checked",
          "set_checked",
          "set_icon"}},
        {"notification",
         {"notify", "show", "batch", "cancel", "cancel_all", "request_permission", "is_permission_granted",
          "permission_state", "register_action_types", "register_listener", "remove_active", "get_pending",
          "get_active", "check_permissions", "create_channel", "delete_channel", "list_channels"}},
        {"path",
         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
          "is_absolute"}},
        {"process", {"exit", "restart"}},
        {"resources", {"close"}},
        {"sql", {"load", "select", "execute", "close"}},
        {"store",
         {"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys", "values", "entries",
          "length", "reload", "save"}},
        {"tray",
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
          "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click",
          "set_icon_with_as_template"}},
        {"updater", {"check", "download_and_install"}},
        {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
        {"window",
         {"get_all_windows",
          "scale_factor",
          "inner_position",
          "outer_position",
          "inner_size",
          "outer_size",
          "is_fullscreen",
          "is_minimized",
          "is_maximized",
          "is_focused",
          "is_decorated",
          "is_resizable",
          "is_maximizable",
          "is_minimizable",
          "is_closable",
          "is_visible",
          "is_enabled",
          "is_always_on_top",
          "title",
          "theme",
          "current_monitor",
          "primary_monitor",
          "monitor_from_point",
          "available_monitors",
          "cursor_position",
          "activity_name",
          "scene_identifier",
          "internal_toggle_maximize",
          "show",
          "hide",
          "center",
          "set_focus",
          "set_size",
          "set_min_size",
          "set_position",
          "set_shadow",
          "set_theme",
          "start_dragging"}},
    };
}

AppContext build_app_context() {
    AppContext context;
    context.version = std::string(kAppVersion);
    context.content_security_policy = std::string(kPageContentSecurityPolicy);
    // Endpoint and key come from build-time macros.
    context.updater = {ORVIK_UPDATER_ENDPOINT, ORVIK_UPDATER_PUBKEY};
    for (const auto& area : granted_areas()) {
        // E.g. "window" and "set_focus" give "window|set_focus", the form check_permission looks
        // up after the prefix.
        for (auto operation : area.operations)
            context.permissions.insert(fmt::format("{}|{}", area.name, operation));
    }
    context.http_scope = {
        "http://localhost:*/**",      "http://127.0.0.1:*/**",          "http://localhost:*",
        "http://127.0.0.1:*",         "https://localhost:*/**",         "https://127.0.0.1:*/**",
        "https://quennimark.tech/**", "https://www.quennimark.tech/**",
    };
    return context;
}

struct UrlParts {
    std::string scheme;
    std::string host;
    // Empty when the URL names no port.
    std::string port;
    std::string path;
};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Splits a URL strictly; anything unusual in the authority (user info,
// escapes, brackets, an empty or malformed port) makes it unusable.
std::optional<UrlParts> split_url(std::string_view url, bool pattern) {
    // Spaces, control characters, non-ASCII bytes and backslashes reject the URL before any
    // parsing.
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
    }
    auto scheme_end = url.find("://");
    // A non-empty scheme is needed; it and the host are lower-cased so comparisons ignore case.
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    UrlParts parts;
    parts.scheme = lower(url.substr(0, scheme_end));
    auto rest = url.substr(scheme_end + 3);
    // The authority ends at the first '/', '?' or '#'; what follows is the tail holding path,
    // query and fragment.
    auto authority_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authority_end);
    auto tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (authority.empty() || authority.find_first_of("@%[]") != std::string_view::npos) return std::nullopt;
    auto colon = authority.find(':');
    parts.host = lower(authority.substr(0, colon));
    if (parts.host.empty()) return std::nullopt;
    if (colon != std::string_view::npos) {
        auto port = authority.substr(colon + 1);
        // '*' is a port only in patterns; in a real URL it fails the number parse below.
        if (pattern && port == "*") {
            parts.port.assign(1, '*');
        } else {
            unsigned value = 0;
            // The whole port must be a decimal number from 1 to 65535, stored without leading
            // zeros: "08080" becomes "8080", while ":0" and a bare ":" fail.
            auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
            if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
                value > 65535) {
                return std::nullopt;
            }
            parts.port = std::to_string(value);
        }
    }
    // Query and fragment are dropped, and the path may be empty.
    auto path_end = tail.find_first_of("?#");
    parts.path = std::string(tail.substr(0, path_end));
    return parts;
}

bool matches(const UrlParts& pattern, const UrlParts& url) {
    if (pattern.scheme != url.scheme || pattern.host != url.host) return false;
    if (pattern.port != "*") {
        std::string_view default_port = url.scheme == "https" ? "443" : "80";
        std::string_view port = url.port.empty() ? default_port : std::string_view(url.port);
        std::string_view wanted = pattern.port.empty() ? default_port : std::string_view(pattern.port);
        if (port != wanted) return false;
    }
    if (pattern.path == "/**") return true;
    return url.path.empty() || url.path == "/";
}

}  // namespace

const AppContext& app_context() {
    // Built on the first call and kept for the process; later calls return the same object.
    static const AppContext context = build_app_context();
    return context;
}

Status check_permission(const AppContext& context, std::string_view command, std::string_view window_label) {
    // Every refusal gives the same message, which names only the command.
    auto refused = [&] { return fail(fmt::format("Command {} not allowed by ACL", command)); };
    if (!command.starts_with(kShellOperationPrefix)) return refused();
    auto operation = command.substr(kShellOperationPrefix.size());
    // The operation is the command minus the prefix, matched exactly against the "area|operation"
    // set.
    if (!context.permissions.contains(operation)) return refused();
    auto& windows = context.granted_windows;
    if (std::find(windows.begin(), windows.end(), window_label) == windows.end()) return refused();
    return {};
}

bool http_scope_allows(const AppContext& context, std::string_view url) {
    auto parts = split_url(url, false);
    // Only http and https URLs can pass, and a URL that split_url rejects is refused.
    if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return false;
    for (const auto& pattern : context.http_scope) {
        // Patterns are split again on every call; one that does not split matches nothing.
        auto compiled = split_url(pattern, true);
        if (compiled && matches(*compiled, *parts)) return true;
    }
    return false;
}

}  // namespace orvik::shell
