#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/shell_services.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/request_handler.hpp"
#include "shell/work_queue.hpp"

namespace orvik::shell::gtk {

struct PageViewOptions {
    // Serves the page from this folder instead of the packed files (tests).
    std::optional<std::filesystem::path> page_dir;
};

// The web view of the window "main": the packed page under the app's own
// scheme with its content security policy, the page channel through a
// script message handler with replies, events into the page, and the
// navigation and download policies.
class PageView : public std::enable_shared_from_this<PageView> {
public:
    PageView(std::shared_ptr<MainWindow> window, std::shared_ptr<platform::MainThread> main,
             PageViewOptions options);
    ~PageView();

    // Page requests go to `handler` in order, off the main loop.
    void serve(RequestHandler handler);
    void load();
    std::shared_ptr<platform::Events> events();

    // Main loop only.
    void deliver_event(const std::string& name, const std::string& payload_json);

private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data);
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    static void on_download_started(WebKitWebContext* context, WebKitDownload* download, gpointer data);

    void answer_scheme_request(WebKitURISchemeRequest* request);
    bool on_page_origin() const;

    std::shared_ptr<MainWindow> window_;
    std::shared_ptr<platform::MainThread> main_;
    PageViewOptions options_;
    RequestHandler handler_;
    std::shared_ptr<WorkQueueThread> requests_;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

}  // namespace orvik::shell::gtk
