/*
 * Hosts the app's page in a WebKitGTK view inside the main window. Page files are served under the
 * app's own URI scheme from the packed assets, or from a test folder. They are read on a
 * background task and answered on the main loop with a content security policy header. Page
 * messages reach the "orvik" script handler as {cmd, args} and are queued in order on a work-queue
 * thread to the handler given to serve. Each reply returns once, on the main loop. Events from any
 * thread are posted to the main loop and handed to the page only while it shows the page origin.
 * Navigation, new-window, response and download policies keep the view on that origin and save
 * exports to the downloads folder.
 */
#include "shell/gtk/page_view.hpp"

#include <fmt/format.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "core/tasks.hpp"
#include "http/url.hpp"
#include "logging/log.hpp"
#include "shell/assets.hpp"
#include "shell/mime_types.hpp"
#include "shell/page_origin.hpp"

namespace orvik::shell::gtk {
namespace {

using nlohmann::json;

// Used both to register the handler and to build the detailed signal name, so the two must stay
// the same string.
constexpr const char* kMessageHandler = "orvik";

// Compact JSON; invalid UTF-8 in strings is replaced rather than thrown, so a bad payload cannot
// abort the caller.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// One page request's reply: answered once, on the main loop.
class PendingReply {
public:
    // Takes its own references on the reply and the JS context and drops them in the destructor.
    // The reply therefore lives on after the signal handler returns, until the last shared_ptr to
    // this object is gone.
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // The page receives the JSON as a JS string, not a parsed object.
    void send(const std::string& text) {
        JSCValue* value = jsc_value_new_string(context_, text.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

struct Body {
    std::string bytes;
    std::string mime;
    int status = 200;
};

// Reads a page file: the packed table, or the test folder when one is set.
Body page_file(const std::optional<std::filesystem::path>& page_dir, const std::string& request_path) {
    std::string path = resolve_asset_path(request_path);
    if (page_dir) {
        std::error_code ec;
        auto root = std::filesystem::weakly_canonical(*page_dir, ec);
        // relative_path strips the leading root, so "/app.js" joins under the folder. For example,
        // root "/t/page" and request "/app.js" give "/t/page/app.js" instead of "/app.js"
        // replacing the root.
        auto file = std::filesystem::weakly_canonical(root / std::filesystem::path(path).relative_path(), ec);
        // The file must begin with every component of the root. A request such as "/../secret"
        // canonicalises outside the folder, so `end` stops short of root.end() and the request
        // gets a 404.
        auto [end, _] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
        std::ifstream in(file, std::ios::binary);
        if (ec || end != root.end() || !in) return {"", "text/plain; charset=utf-8", 404};
        // In the test folder the MIME type comes from the request path. The packed table carries
        // its own.
        return {std::string(std::istreambuf_iterator<char>(in), {}), std::string(mime_type_for_path(path)),
                200};
    }
    const EmbeddedAsset* asset = find_asset(path);
    if (asset == nullptr) return {"", "text/plain; charset=utf-8", 404};
    auto bytes = decompress_asset(*asset);
    // A packed file that cannot be unpacked is logged and answered with 500, unlike a missing one,
    // which gets 404.
    if (!bytes) {
        logging::error("orvik::shell", "page file {} could not be unpacked: {}", path, bytes.error());
        return {"", "text/plain; charset=utf-8", 500};
    }
    return {std::move(*bytes), std::string(asset->mime), 200};
}

// Uses the XDG download directory when it is set and non-empty. Otherwise it falls back to
// home/Downloads, and to <current dir>/Downloads when there is no home.
std::filesystem::path download_folder() {
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir != nullptr && *dir != '\0')
        return dir;
    return core::home_dir().value_or(std::filesystem::current_path()) / "Downloads";
}

// May be used from any thread: emit only posts to the main loop. The weak_ptr means events emitted
// after the view is gone are dropped silently.
class PageEvents final : public platform::Events {
public:
    PageEvents(std::weak_ptr<PageView> view, std::shared_ptr<platform::MainThread> main)
        : view_(std::move(view)), main_(std::move(main)) {}

    Status emit(std::string_view event, const json& payload) override {
        // A bad name fails at once, on the caller's thread, rather than in the posted work.
        if (!platform::is_valid_event_name(event)) return fail(fmt::format("invalid event name: {}", event));
        // The payload is serialised on the calling thread, so the posted closure owns plain
        // strings only.
        main_->post([view = view_, name = std::string(event), text = dump(payload)] {
            if (auto page = view.lock()) page->deliver_event(name, text);
        });
        return {};
    }

private:
    std::weak_ptr<PageView> view_;
    std::shared_ptr<platform::MainThread> main_;
};

}  // namespace

PageView::PageView(std::shared_ptr<MainWindow> window, std::shared_ptr<platform::MainThread> main,
                   PageViewOptions options)
    : window_(std::move(window)),
      main_(std::move(main)),
      options_(std::move(options)),
      requests_(std::make_shared<WorkQueueThread>()) {
    auto data = core::app_data_dir() / "webview";
    // Cache goes under the XDG state home when there is one, otherwise under the app data
    // directory.
    auto cache = core::xdg_state_home().value_or(core::app_data_dir()) / "Orvik" / "webview-cache";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    std::string scheme(kPageScheme);
    // The scheme is marked secure and CORS-enabled before any view exists, so the page loads as a
    // secure origin from its first request.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, this, nullptr);
    g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this);

    content_ = webkit_user_content_manager_new();
    // The "with reply" form lets the page await a result for each message. A null world name means
    // the default script world.
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, kMessageHandler,
                                                                           nullptr);
    g_signal_connect(content_, fmt::format("script-message-with-reply-received::{}", kMessageHandler).c_str(),
                     G_CALLBACK(on_message), this);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", content_, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // Page console output reaches stdout only when serving from a test folder.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.page_dir.has_value());
    // Fully transparent, so the view paints nothing of its own behind the page.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    // No built-in context menu: it offers reload, navigation and the inspector.
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) { return TRUE; }),
                     nullptr);
    // Records each press on the window for dragging. It returns FALSE so the page still receives
    // the click. The data pointer stays valid while this view holds window_.
    g_signal_connect(view_, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer data) {
                         static_cast<MainWindow*>(data)->remember_press(event);
                         return FALSE;
                     }),
                     window_.get());
    gtk_container_add(GTK_CONTAINER(window_->widget()), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
}

PageView::~PageView() = default;

// The handler is copied into each queued request when its message arrives. Call serve before load,
// or early page messages are answered "Command … not found".
void PageView::serve(RequestHandler handler) { handler_ = std::move(handler); }

void PageView::load() { webkit_web_view_load_uri(view_, page_url().c_str()); }

// Each call makes a new sender. weak_from_this is empty if this PageView is not owned by a
// shared_ptr, and then every event is dropped.
std::shared_ptr<platform::Events> PageView::events() {
    return std::make_shared<PageEvents>(weak_from_this(), main_);
}

bool PageView::on_page_origin() const {
    // Null before anything has loaded, which counts as not on the origin.
    const char* uri = webkit_web_view_get_uri(view_);
    return uri != nullptr && is_page_origin(uri);
}

void PageView::deliver_event(const std::string& name, const std::string& payload_json) {
    // Events are dropped while the view shows anything but the page origin.
    if (!on_page_origin()) return;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "name", "s", name.c_str());
    g_variant_dict_insert(&dict, "payload", "s", payload_json.c_str());
    // Name and payload travel as arguments, never spliced into the script.
    webkit_web_view_call_async_javascript_function(
        view_,
        "if (typeof window.__orvikEvent === 'function') window.__orvikEvent(name, JSON.parse(payload));", -1,
        g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Static trampoline: WebKit hands back this PageView as `data`.
void PageView::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<PageView*>(data)->answer_scheme_request(request);
}

void PageView::answer_scheme_request(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Requests for another origin under the same scheme are refused with a permission-denied
    // error.
    if (uri == nullptr || !is_page_origin(uri)) {
        GError* error =
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not the page's origin");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The extra reference keeps the request alive across the background task. It is dropped as the
    // last step of the main-loop closure.
    g_object_ref(request);
    std::string path = webkit_uri_scheme_request_get_path(request);
    // Unpacking and reading files stay off the main loop.
    core::spawn([request, path, dir = options_.page_dir, main = main_] {
        // Shared so the main-loop closure can take the result without another copy.
        auto body = std::make_shared<Body>(page_file(dir, path));
        main->post([request, body] {
            // g_bytes_new copies the data, so the stream does not depend on `body` afterwards.
            GBytes* bytes = g_bytes_new(body->bytes.data(), body->bytes.size());
            GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
            WebKitURISchemeResponse* response =
                webkit_uri_scheme_response_new(stream, gint64(body->bytes.size()));
            webkit_uri_scheme_response_set_status(response, guint(body->status), nullptr);
            webkit_uri_scheme_response_set_content_type(response, body->mime.c_str());
            // Every response, including 404 and 500, carries the page's content security policy
            // and its type.
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            std::string policy(kPageContentSecurityPolicy);
            soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
            soup_message_headers_append(headers, "Content-Type", body->mime.c_str());
            webkit_uri_scheme_response_set_http_headers(response, headers);
            webkit_uri_scheme_request_finish_with_response(request, response);
            g_object_unref(response);
            g_object_unref(stream);
            g_bytes_unref(bytes);
            g_object_unref(request);
        });
    });
}

// Returning TRUE tells WebKit the reply is taken care of. It is answered either here with an error
// or later through PendingReply.
gboolean PageView::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer data) {
    auto* self = static_cast<PageView*>(data);
    if (!self->on_page_origin()) {
        webkit_script_message_reply_return_error_message(reply,
                                                         "refused: the page is not on the app's origin");
        return TRUE;
    }
    // A value that cannot become JSON gives null, and text that does not parse gives a discarded
    // value. Both fail the object check below. For example, a page sending "ping" gets the
    // invalid-request error.
    char* text = jsc_value_to_json(value, 0);
    json message = text ? json::parse(text, nullptr, false) : json();
    g_free(text);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        webkit_script_message_reply_return_error_message(reply, "invalid request: expected {cmd, args}");
        return TRUE;
    }
    std::string cmd = message["cmd"].get<std::string>();
    // Missing or null args become {}. Any other type is passed on as is, for example [1, 2].
    json args = message.contains("args") && !message["args"].is_null() ? message["args"] : json::object();
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    // Only the first call to `answer` is posted. If a handler answers and then returns false, the
    // fallback "not found" below is ignored.
    auto once = std::make_shared<std::once_flag>();
    Reply answer = [main = self->main_, pending, once](Result<json> result) {
        std::call_once(*once, [&] {
            // The page sees {"ok": value} on success or {"error": message} on failure.
            json body = result ? json{{"ok", *result}} : json{{"error", result.error()}};
            main->post([pending, text = dump(body)] { pending->send(text); });
        });
    };
    // In order, off the main loop: shell operations may wait on files or the database.
    self->requests_->post([handler = self->handler_, cmd, args = std::move(args), answer]() mutable {
        if (!handler || !handler(cmd, std::move(args), answer))
            answer(fail(fmt::format("Command {} not found", cmd)));
    });
    return TRUE;
}

// Returning TRUE means a decision was made here. FALSE leaves WebKit's default for that case.
gboolean PageView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(navigation);
            const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            std::string uri = raw ? raw : "";
            // The page's own origin and about:blank are the only documents the view may show.
            if (is_page_origin(uri) || uri == "about:blank") {
                webkit_policy_decision_use(decision);
            } else if (uri.starts_with(fmt::format("blob:{}/", kPageOrigin)) || uri.starts_with("data:")) {
                // The page's own exports: saved, never shown in place of the page.
                webkit_policy_decision_download(decision);
            } else {
                logging::warn("orvik::shell", "refused navigation to {}", http::redact_url(uri));
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            // Responses WebKit can display proceed as usual; any other type is saved as a
            // download.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
                webkit_policy_decision_download(decision);
                return TRUE;
            }
            return FALSE;
        }
        default:
            return FALSE;
    }
}

void PageView::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // Existing files are never overwritten. The destination is a fresh unique name in the
    // downloads folder.
    webkit_download_set_allow_overwrite(download, FALSE);
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload* d, const char* suggested, gpointer) -> gboolean {
                         auto folder = download_folder();
                         std::error_code ec;
                         std::filesystem::create_directories(folder, ec);
                         auto target =
                             unique_download_path(folder, sanitize_download_name(suggested ? suggested : ""));
                         char* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
                         // A path that cannot become a file URI cancels the download instead of
                         // leaving it without a destination.
                         if (uri == nullptr) {
                             webkit_download_cancel(d);
                             return TRUE;
                         }
                         webkit_download_set_destination(d, uri);
                         g_free(uri);
                         // Only the file name is logged, not the full path.
                         logging::info("orvik::shell", "saving download as {}", target.filename().string());
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer) {
                         logging::warn("orvik::shell", "download failed: {}",
                                       error ? error->message : "unknown");
                     }),
                     nullptr);
}

}  // namespace orvik::shell::gtk
