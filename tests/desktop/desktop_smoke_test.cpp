// Runs the real desktop program under Xvfb (scripts/test-suites/desktop.sh
// starts the display and a D-Bus session; these tests carry the label gui).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>

#include "platform/linux/screen_capture.hpp"
#include "shell/assets.hpp"
#include "support/orvik_process.hpp"
#include "support/temp_env.hpp"

// Xlib last: its macros ("None", "Status") clash with gtest and the program's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace orvik::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds one connection to the X display named by DISPLAY; the pointer is null when no connection
// can be made, which SetUp turns into a skip. Each fixture opens its own connection and closes it
// on destruction.
struct XDisplay {
    Display* display = XOpenDisplay(nullptr);
    ~XDisplay() {
        if (display) XCloseDisplay(display);
    }
};

// Reads the _NET_WM_PID property of one window. The atom is looked up with only-if-exists set, so
// on a display where no client ever set it the lookup yields 0 and there is no pid to read. Only a
// single 32-bit CARDINAL item is accepted, and Xlib hands format-32 data back as an array of long,
// hence the cast. The property buffer is freed on every path.
std::optional<long> window_pid(Display* display, Window window) {
    Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    if (pid_atom == 0) return std::nullopt;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<long> pid;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr && count == 1 && format == 32)
        pid = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return pid;
}

// The top-level window that the process with `pid` shows, when it is mapped.
std::optional<Window> mapped_window_of(Display* display, long pid) {
    // root is both input and output of XQueryTree. Only the root's direct children are examined,
    // so a window nested under another window is never matched.
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned count = 0;
    std::optional<Window> found;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return found;
    // The first child that belongs to the pid, is viewable and is more than 100 pixels wide wins.
    // A window that is created but unmapped, or one 100 pixels wide or less, does not count.
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (window_pid(display, children[i]) == pid &&
            XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
            attributes.width > 100)
            found = children[i];
    }
    if (children) XFree(children);
    return found;
}

// Polls every 100 ms until a matching window is viewable or the limit passes. A process whose
// window never maps yields nullopt after the full wait, not an error.
std::optional<Window> wait_for_window(Display* display, long pid, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (auto window = mapped_window_of(display, pid)) return window;
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

// Asks the window to close, as the window manager's close button would.
void request_close(Display* display, Window window) {
    // A WM_PROTOCOLS client message carrying WM_DELETE_WINDOW, with a zero-initialised event so
    // unused fields are clear. With NoEventMask, XSendEvent delivers it to the window's owner. The
    // flush is needed because the caller goes straight to waiting on the process and may make no
    // further Xlib call that would push the request out.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// Places screenshots in a test-artifacts folder beside the built binary. It is created on each
// call, and create_directories does nothing when the folder already exists.
fs::path artefact_dir() {
    auto dir = fs::path(ORVIK_BINARY).parent_path() / "test-artifacts";
    fs::create_directories(dir);
    return dir;
}

// The ASSERTs return from this void helper on failure and fail the calling test. The window's
// origin is translated into root coordinates, so the captured rectangle is the window's area on
// screen, including anything drawn over it there.
void save_screenshot(Display* display, Window window, const std::string& name) {
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(display, window, &attributes));
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    auto image =
        platform::capture_x11_region({x, y, unsigned(attributes.width), unsigned(attributes.height)});
    ASSERT_TRUE(image) << image.error();
    auto written = platform::write_png_file(*image, artefact_dir() / name);
    ASSERT_TRUE(written) << written.error();
}

// Shown by the helper window below; the summon test later looks for part of it, in lower case, in
// the captured context.
constexpr const char* kSentence = "The quick brown fox jumps over the lazy dog";

// Another program's window at the top of the screen, showing a known sentence.
pid_t show_sentence_window() {
    // The parent returns the child's pid, or -1 if fork failed. The child goes on to run GTK and
    // never returns.
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    // The window is undecorated, placed at 0,0 and 1920 by 240, with large black text on white, so
    // the sentence fills the top of the screen. gtk_main runs until the guard kills the child.
    // _exit then skips the parent's exit handlers and gtest state that the forked child inherited.
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(window), 1920, 240);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        css, "window { background: white; } label { color: black; font: 56px sans; }", -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_USER);
    gtk_container_add(GTK_CONTAINER(window), gtk_label_new(kSentence));
    gtk_widget_show_all(window);
    gtk_main();
    ::_exit(0);
}

// Kills and reaps the forked child when the test scope ends, including after a failed ASSERT, so
// no zombie is left. The pid > 0 check matters: a failed fork gives -1, and kill(-1, …) would
// signal every process the test may signal.
struct ChildGuard {
    pid_t pid;
    ~ChildGuard() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Runs the command through the shell, unescaped, and returns the wait status. 0 means xdotool
// exited with 0.
int xdotool(const std::string& args) { return std::system(("xdotool " + args).c_str()); }

std::string lower(std::string text) {
    // Each char is converted to unsigned char first, because passing a negative char value to
    // std::tolower is undefined.
    for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class DesktopSmoke : public ::testing::Test {
protected:
    void SetUp() override {
        // x_ has already tried to connect during fixture construction. When the test is skipped
        // here, root_ stays empty and TearDown removes nothing.
        if (std::getenv("DISPLAY") == nullptr || x_.display == nullptr) GTEST_SKIP() << "needs an X display";
        // A fresh directory with a random name for each test, handed to the program as its root.
        // Its data folder is where the report is read and the screenshots are checked.
        root_ = fs::temp_directory_path() / ("orvik-desktop-" + std::to_string(std::random_device{}()));
        fs::create_directories(root_);
    }
    void TearDown() override {
        if (!root_.empty()) fs::remove_all(root_);
    }

    std::map<std::string, std::string> desktop_env(const char* page = nullptr) const {
        // getenv("DISPLAY") cannot be null here, because SetUp skipped the test otherwise. A page
        // name selects a folder under the test data directory; with no page given, the variable is
        // left unset.
        std::map<std::string, std::string> env{{"DISPLAY", std::getenv("DISPLAY")}, {"ORVIK_TEST", "1"}};
        if (page) env["ORVIK_TEST_PAGE_DIR"] = (fs::path(ORVIK_TEST_DATA_DIR) / page).string();
        return env;
    }

    // What the smoke page wrote, once `key` is there.
    nlohmann::json wait_report(const std::string& key, std::chrono::seconds limit = 30s) {
        // Polls the report every 100 ms. Parsing runs with exceptions off, so a missing, partly
        // written or broken file gives a non-object and the loop keeps waiting. A "failure" key
        // ends the wait early. On timeout the last object, or an empty one, is returned, so the
        // caller's checks fail and print it.
        auto file = root_ / "data" / "tech.quennimark.orvik" / "desktop-smoke.json";
        auto end = std::chrono::steady_clock::now() + limit;
        nlohmann::json report;
        while (std::chrono::steady_clock::now() < end) {
            report = nlohmann::json::parse(test::read_file(file), nullptr, false);
            if (report.is_object() && (report.contains(key) || report.contains("failure"))) return report;
            std::this_thread::sleep_for(100ms);
        }
        return report.is_object() ? report : nlohmann::json::object();
    }

    XDisplay x_;
    fs::path root_;
};

TEST_F(DesktopSmoke, ServesThePageWithItsPolicyAndCarriesCallsEventsAndDeepLinks) {
    // No arguments are passed; the test page is chosen through the environment.
    test::OrvikProcess orvik(root_, {}, desktop_env("desktop_page"));
    auto report = wait_report("ready");
    // "failure" is checked first, so a page-side error is reported with the full report and the
    // program's stderr.
    ASSERT_FALSE(report.contains("failure")) << report.dump(2) << orvik.stderr_text();
    ASSERT_TRUE(report.contains("ready")) << report.dump(2) << orvik.stderr_text();

    EXPECT_EQ(report.value("csp", ""), shell::kPageContentSecurityPolicy);
    EXPECT_EQ(report["evalBlocked"], true) << "the policy is served but not enforced";
    EXPECT_EQ(report["frost"], false);
    EXPECT_EQ(report["unknown"], "Command no_such_command not found");
    EXPECT_EQ(report["shown"], true);
    EXPECT_TRUE(report.contains("event:open-settings")) << report.dump(2);
    EXPECT_EQ(report["navigationRefused"], true);

    auto window = wait_for_window(x_.display, orvik.pid(), 10s);
    ASSERT_TRUE(window) << "the window did not map";
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(x_.display, *window, &attributes));
    // The window is expected at exactly 1100 by 750 once mapped.
    EXPECT_EQ(attributes.width, 1100);
    EXPECT_EQ(attributes.height, 750);

    // A second launch hands its link to this process and ends at once.
    std::string err;
    // The second process, given a deep link, must exit with 0 within 20 seconds. The link is then
    // expected as an event in the first process's report, as a one-element array.
    EXPECT_EQ(test::OrvikProcess::run_to_end(root_, {"orvik://search?q=smoke%20test"}, 20s, nullptr, &err), 0)
        << err;
    report = wait_report("event:deep-link://new-url");
    EXPECT_EQ(report["event:deep-link://new-url"], nlohmann::json::array({"orvik://search?q=smoke%20test"}))
        << report.dump(2);
    report = wait_report("event:show-window");
    EXPECT_TRUE(report.contains("event:show-window")) << report.dump(2);

    save_screenshot(x_.display, *window, "desktop-smoke-page.png");
    // Closing through WM_DELETE_WINDOW must end the program with exit code 0.
    request_close(x_.display, *window);
    EXPECT_EQ(orvik.wait(20s), 0) << orvik.stderr_text();
}

TEST_F(DesktopSmoke, ShowsThePackedPage) {
    // With no embedded assets there is no packed page to show, so the test is skipped rather than
    // failed.
    if (shell::embedded_assets().empty()) GTEST_SKIP() << "built without the page (ui/dist)";
    test::OrvikProcess orvik(root_, {}, desktop_env());
    // The page shows the hidden window itself once its root has mounted.
    auto window = wait_for_window(x_.display, orvik.pid(), 40s);
    ASSERT_TRUE(window) << "the page never showed the window\n" << orvik.stderr_text();
    // Give the first frame time to be drawn before the picture is taken.
    std::this_thread::sleep_for(2s);
    save_screenshot(x_.display, *window, "desktop-window.png");
    request_close(x_.display, *window);
    EXPECT_EQ(orvik.wait(20s), 0) << orvik.stderr_text();
}

TEST_F(DesktopSmoke, ShortcutSummonsThePaletteWithTheScreensText) {
    // The sentence window is mapped before the program starts, so its text is on screen when the
    // shortcut triggers a capture.
    ChildGuard sentence{show_sentence_window()};
    ASSERT_TRUE(wait_for_window(x_.display, sentence.pid, 20s)) << "the sentence window did not map";

    test::OrvikProcess orvik(root_, {}, desktop_env("summon_page"));
    auto report = wait_report("ready");
    ASSERT_TRUE(report.contains("ready")) << report.dump(2) << orvik.stderr_text();
    EXPECT_EQ(report["shortcut"], "Control+Alt+Space");
    EXPECT_TRUE(report["startupError"].is_null()) << report.dump(2);
    // mapped_window_of must find nothing, since the palette is hidden until the shortcut is
    // pressed.
    EXPECT_FALSE(mapped_window_of(x_.display, orvik.pid())) << "the palette must start hidden";

    ASSERT_EQ(xdotool("key ctrl+alt+space"), 0);
    auto palette = wait_for_window(x_.display, orvik.pid(), 20s);
    ASSERT_TRUE(palette) << "the shortcut did not show the palette\n" << orvik.stderr_text();
    // The page writes each event, then its count: the count comes last.
    report = wait_report("count:screenshot-context", 40s);
    ASSERT_TRUE(report.contains("event:screenshot-context")) << report.dump(2) << orvik.stderr_text();
    // The text is compared in lower case, so only the words need to match, not their letter case.
    EXPECT_NE(lower(report["event:screenshot-context"].get<std::string>()).find("quick brown fox"),
              std::string::npos)
        << report["event:screenshot-context"];
    // Exactly one context event of each kind must arrive for one press.
    EXPECT_EQ(report["count:clipboard-context"], 1);
    EXPECT_EQ(report["count:screenshot-context"], 1);
    auto latest = root_ / "data" / "tech.quennimark.orvik" / "screenshots" / "latest.png";
    // Masking with perms::all keeps only the permission bits. The capture file must be readable
    // and writable by its owner only, mode 0600.
    EXPECT_EQ(fs::status(latest).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    fs::copy_file(latest, artefact_dir() / "summoning-capture.png", fs::copy_options::overwrite_existing);
    save_screenshot(x_.display, *palette, "desktop-summoned.png");

    // While shown: a press toggles once; holding the key (a repeated press)
    // and letting it go do nothing more.
    ASSERT_EQ(xdotool("keydown ctrl+alt+space"), 0);
    ASSERT_EQ(xdotool("keydown space"), 0);
    ASSERT_EQ(xdotool("keyup space alt ctrl"), 0);
    // One toggle is expected for the whole press, repeat and release sequence.
    report = wait_report("count:hotkey-toggle");
    EXPECT_EQ(report["count:hotkey-toggle"], 1) << report.dump(2);
    // No second toggle arrives late.
    std::this_thread::sleep_for(1s);
    // The report is re-read after a second, to catch a toggle that arrives late.
    report = wait_report("count:hotkey-toggle");
    EXPECT_EQ(report["count:hotkey-toggle"], 1) << report.dump(2);
    EXPECT_EQ(report["count:clipboard-context"], 1);

    request_close(x_.display, *palette);
    EXPECT_EQ(orvik.wait(20s), 0) << orvik.stderr_text();
}

}  // namespace
}  // namespace orvik::desktop
