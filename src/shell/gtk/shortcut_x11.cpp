/*
 * Registers global hotkeys through keybinder's X key grabs and reports each one as pressed and
 * released. Presses arrive via keybinder with the Binding's address as data. Releases come from a
 * GDK filter on the root window, which matches X KeyRelease events by keycode. Each Binding tracks
 * whether its key is held and when it was last released, so auto-repeat presses are dropped.
 * Bindings live in a std::map keyed by GTK accelerator form, whose node addresses stay stable
 * while other entries change; keybinder keeps those addresses.
 */
#include "shell/gtk/shortcut_x11.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>
// Xlib names a type "Status" by macro; ours is the one meant below.
#undef Status

#include <fmt/format.h>

#include <map>

#include "shell/accelerator.hpp"

namespace orvik::shell::gtk {
namespace {

class X11Shortcuts final : public platform::ShortcutFacility {
public:
    // keybinder is initialised before any bind. The filter receives this object as data, for the
    // life of the object.
    X11Shortcuts() {
        keybinder_init();
        gdk_window_add_filter(gdk_get_default_root_window(), on_x_event, this);
    }

    // Checks a combination without grabbing it. gtk_accelerator_parse leaves key 0 when it does
    // not know the key name.
    Status parse(std::string_view accelerator) override {
        auto parsed = ORVIK_TRY(parse_accelerator(accelerator));
        guint key = 0;
        GdkModifierType modifiers{};
        gtk_accelerator_parse(parsed.gtk_form().c_str(), &key, &modifiers);
        if (key == 0) return fail(fmt::format("unknown key `{}`", parsed.key));
        return {};
    }

    void unregister_all() override {
        // Unbinds before clearing, since keybinder holds pointers into the map's nodes.
        for (const auto& [form, binding] : bindings_) keybinder_unbind_all(form.c_str());
        bindings_.clear();
    }

    Status register_shortcut(std::string_view accelerator,
                             std::function<void(platform::KeyState)> handler) override {
        auto parsed = ORVIK_TRY(parse_accelerator(accelerator));
        std::string form = parsed.gtk_form();
        Binding binding;
        binding.handler = std::move(handler);
        Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
        // The keycode is kept only to match later KeyRelease events, which carry a keycode rather
        // than a key name.
        binding.keycode = XKeysymToKeycode(display, XStringToKeysym(parsed.key.c_str()));
        auto [it, fresh] = bindings_.insert_or_assign(form, std::move(binding));
        // On a failed grab the entry is removed again, so the map holds only bindings keybinder
        // accepted.
        if (!keybinder_bind(form.c_str(), on_press, &it->second)) {
            bindings_.erase(it);
            return fail(std::string("the combination is already grabbed by another program"));
        }
        return {};
    }

private:
    struct Binding {
        std::function<void(platform::KeyState)> handler;
        KeyCode keycode = 0;
        bool held = false;
        guint32 released_at = 0;
    };

    static void on_press(const char*, void* data) {
        auto* binding = static_cast<Binding*>(data);
        guint32 now = keybinder_get_current_event_time();
        // Auto-repeat: presses while the key is held, or (without detectable
        // auto-repeat) a press stamped with the time of the release before it.
        bool repeat = binding->held || (binding->released_at != 0 && now == binding->released_at);
        // Set even on a repeat, so the key stays held until the filter sees its release.
        binding->held = true;
        // Example: a release stamped 1000 followed by a press stamped 1000 is a repeat and is
        // dropped. A press stamped 1050 reaches the handler.
        if (!repeat && binding->handler) binding->handler(platform::KeyState::Pressed);
    }

    static GdkFilterReturn on_x_event(GdkXEvent* raw, GdkEvent*, gpointer data) {
        auto* event = static_cast<XEvent*>(raw);
        if (event->type != KeyRelease) return GDK_FILTER_CONTINUE;
        auto* self = static_cast<X11Shortcuts*>(data);
        for (auto& [form, binding] : self->bindings_) {
            // Matching is by keycode alone. One release clears every held binding on that key, for
            // example both Ctrl+K and Alt+K.
            if (binding.keycode != event->xkey.keycode || !binding.held) continue;
            binding.held = false;
            binding.released_at = guint32(event->xkey.time);
            if (binding.handler) binding.handler(platform::KeyState::Released);
        }
        // Always CONTINUE, so GDK still processes every event this filter sees.
        return GDK_FILTER_CONTINUE;
    }

    std::map<std::string, Binding> bindings_;
};

}  // namespace

std::shared_ptr<platform::ShortcutFacility> make_x11_shortcuts() { return std::make_shared<X11Shortcuts>(); }

}  // namespace orvik::shell::gtk
