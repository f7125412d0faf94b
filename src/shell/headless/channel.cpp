/*
 * Runs the headless shell. Requests arrive as JSON lines on an input stream, each is handed to the
 * request handler with a one-shot reply callback, and replies and events go out as JSON lines on
 * one output stream. The platform services given to the app stand in for desktop facilities: they
 * report what they would do as events, answer from the options, or act on the single virtual
 * window. Every output line passes through write_line, whose mutex keeps lines from several
 * threads whole, and events also go to an optional tap. run counts requests still awaiting a reply
 * and, once input ends, waits a bounded time for them.
 */
#include "shell/headless/channel.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "logging/log.hpp"
#include "shell/headless/recording_shortcuts.hpp"
#include "shell/work_queue.hpp"

namespace orvik::shell::headless {
namespace {

constexpr auto kDrainOnEof = std::chrono::seconds(30);

}  // namespace

// out is a reference, so the stream given to the constructor must outlive the shell.
struct HeadlessShell::Impl {
    std::ostream& out;
    HeadlessOptions options;
    std::mutex out_mutex;
    std::mutex tap_mutex;
    std::function<void(const nlohmann::json&)> tap;
    std::shared_ptr<WorkQueueThread> main_thread = std::make_shared<WorkQueueThread>();

    std::mutex pending_mutex;
    std::condition_variable pending_cv;
    // Requests handed to the handler whose reply has not yet been written; raised in run and
    // lowered once per reply.
    int pending = 0;

    Impl(std::ostream& o, HeadlessOptions opts) : out(o), options(std::move(opts)) {}
};

namespace {

class HeadlessEvents final : public platform::Events {
public:
    // Holds a reference to the shell, so services built from it must not be used after the shell
    // is destroyed.
    explicit HeadlessEvents(HeadlessShell& shell) : shell_(shell) {}
    Status emit(std::string_view event, const nlohmann::json& payload) override {
        if (!platform::is_valid_event_name(event)) return fail(fmt::format("invalid event name: {}", event));
        shell_.emit_event(nlohmann::json{{"event", event}, {"payload", payload}});
        return {};
    }

private:
    HeadlessShell& shell_;
};

// Launches nothing: reports each URL so tests can see what would open.
class ReportingOpener final : public platform::Opener {
public:
    explicit ReportingOpener(std::shared_ptr<platform::Events> events) : events_(std::move(events)) {}
    Status open(const std::string& target) override {
        return events_->emit("headless:open", nlohmann::json{{"url", target}});
    }
    void reveal(const std::filesystem::path&) override {}

private:
    std::shared_ptr<platform::Events> events_;
};

class FixedFolderPicker final : public platform::FolderPicker {
public:
    explicit FixedFolderPicker(std::optional<std::string> folder) : folder_(std::move(folder)) {}
    Result<std::optional<std::string>> pick_folder() override { return folder_; }

private:
    std::optional<std::string> folder_;
};

class NoClipboard final : public platform::Clipboard {
public:
    Result<std::string> read_text() override { return fail("no clipboard in the headless shell"); }
};

class EventNotifier final : public platform::Notifier {
public:
    explicit EventNotifier(std::shared_ptr<platform::Events> events) : events_(std::move(events)) {}
    Status notify(const std::string& title, const std::string& body) override {
        return events_->emit("headless:notification", nlohmann::json{{"title", title}, {"body", body}});
    }

private:
    std::shared_ptr<platform::Events> events_;
};

class SingleWindow final : public platform::Windows {
public:
    explicit SingleWindow(std::shared_ptr<VirtualWindow> window) : window_(std::move(window)) {}
    std::shared_ptr<platform::Window> get(std::string_view label) override {
        // Only the label of the one window resolves, and only until it is closed; after that every
        // lookup yields null.
        if (label != window_->label() || window_->state().closed) return nullptr;
        return window_;
    }

private:
    std::shared_ptr<VirtualWindow> window_;
};

}  // namespace

HeadlessShell::HeadlessShell(std::ostream& out, HeadlessOptions options)
    : impl_(std::make_unique<Impl>(out, std::move(options))),
      window_(std::make_shared<VirtualWindow>("main")) {}

HeadlessShell::~HeadlessShell() = default;

void HeadlessShell::write_line(const nlohmann::json& message) {
    // Serialized before the lock is taken so the lock covers only the write; with
    // error_handler_t::replace, invalid UTF-8 becomes U+FFFD instead of throwing.
    std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard lock(impl_->out_mutex);
    // Flushed per line so the reader sees each reply or event at once.
    impl_->out << line << '\n' << std::flush;
}

void HeadlessShell::set_event_tap(std::function<void(const nlohmann::json&)> tap) {
    std::lock_guard lock(impl_->tap_mutex);
    impl_->tap = std::move(tap);
}

void HeadlessShell::emit_event(const nlohmann::json& message) {
    write_line(message);
    // The tap is copied under the lock and called outside it, so a tap may call set_event_tap, and
    // a slow tap does not hold the lock.
    std::function<void(const nlohmann::json&)> tap;
    {
        std::lock_guard lock(impl_->tap_mutex);
        tap = impl_->tap;
    }
    if (tap) tap(message);
}

platform::ShellServices HeadlessShell::services() {
    platform::ShellServices services;
    auto events = std::make_shared<HeadlessEvents>(*this);
    services.windows = std::make_shared<SingleWindow>(window_);
    services.events = events;
    services.opener = std::make_shared<ReportingOpener>(events);
    services.folder_picker = std::make_shared<FixedFolderPicker>(impl_->options.pick_folder);
    services.clipboard = std::make_shared<NoClipboard>();
    services.notifier = std::make_shared<EventNotifier>(events);
    services.main_thread = impl_->main_thread;
    services.shortcuts = std::make_shared<RecordingShortcuts>();
    services.exit = [this](int code) {
        logging::flush();
        {
            std::lock_guard lock(impl_->out_mutex);
            impl_->out.flush();
        }
        // std::_Exit ends the process without running destructors or flushing streams, which is
        // why the log and the output are flushed first.
        std::_Exit(code);
    };
    return services;
}

int HeadlessShell::run(std::istream& in, const RequestHandler& handler) {
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines, including a lone carriage return left by CRLF input, are skipped without a
        // reply.
        if (line.empty() || line == "\r") continue;
        auto request = nlohmann::json::parse(line, nullptr, false);
        if (request.is_discarded() || !request.is_object()) {
            write_line({{"id", nullptr}, {"error", "invalid request line: expected a JSON object"}});
            continue;
        }
        // A missing id is echoed as null, so such a reply cannot be matched to its request.
        nlohmann::json id = request.contains("id") ? request["id"] : nlohmann::json();
        if (!request.contains("cmd") || !request["cmd"].is_string()) {
            write_line({{"id", id}, {"error", "invalid request line: `cmd` must be a string"}});
            continue;
        }
        std::string cmd = request["cmd"].get<std::string>();
        // Without args the handler receives an empty object; any other JSON value is passed
        // through unchecked.
        nlohmann::json args = request.contains("args") ? request["args"] : nlohmann::json::object();
        {
            std::lock_guard lock(impl_->pending_mutex);
            // Counted before the handler runs, because the handler may reply on another thread
            // before it returns.
            ++impl_->pending;
        }
        // The once_flag makes any later call of the same reply do nothing, so each request gets at
        // most one reply line and pending drops once per request.
        auto done = std::make_shared<std::once_flag>();
        Reply reply = [this, id, done](Result<nlohmann::json> result) {
            std::call_once(*done, [&] {
                if (result) {
                    write_line({{"id", id}, {"ok", *result}});
                } else {
                    write_line({{"id", id}, {"error", result.error()}});
                }
                std::lock_guard lock(impl_->pending_mutex);
                --impl_->pending;
                impl_->pending_cv.notify_all();
            });
        };
        // A handler returning false has not taken the command, so the reply is sent here and the
        // count still goes down.
        if (!handler(cmd, std::move(args), reply)) reply(fail(fmt::format("Command {} not found", cmd)));
    }
    // Answers still on their way are given a bounded time to arrive.
    std::unique_lock lock(impl_->pending_mutex);
    // Returns 0 whether every reply arrived or the 30-second wait ran out.
    impl_->pending_cv.wait_for(lock, kDrainOnEof, [&] { return impl_->pending == 0; });
    return 0;
}

}  // namespace orvik::shell::headless
