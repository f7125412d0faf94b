/*
 * Reads the desktop's light or dark preference and blocks until it may have changed, all on the
 * calling thread. The settings portal is asked first over the session bus, trying ReadOne and then
 * Read. GNOME's interface schema is used only when the portal gives no usable answer. The first
 * read_dark or wait_for_change call builds a private main context and makes it the thread default,
 * then connects to the bus and subscribes to both the portal signal and the GSettings change
 * signal. Both callbacks only set changed_, and wait_for_change spins that context until one of
 * them does.
 */
#include "platform/linux/desktop_theme.hpp"

#include <gio/gio.h>

#include <string>

namespace orvik::platform {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr const char* kGnomeInterface = "org.gnome.desktop.interface";
// read_portal may wait up to this long on each of its two calls, so a silent portal can delay a
// read by about four seconds before GSettings is tried.
constexpr int kPortalTimeoutMs = 2000;

// Unwraps nested variants ("v" inside "v", as the portal's old Read answers).
GVariant* innermost(GVariant* value) {
    // Takes an extra reference so the loop can drop each layer the same way. The caller keeps its
    // own reference and must also unref the returned value. A non-variant input comes back as the
    // same object with one more reference.
    g_variant_ref(value);
    while (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    return value;
}

class DesktopThemeSource final : public ThemeSource {
public:
    // Runs in reverse of ensure_setup: the signal subscription is removed while the bus reference
    // is still held.
    ~DesktopThemeSource() override {
        if (subscription_ != 0 && bus_ != nullptr) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
        if (settings_ != nullptr) g_object_unref(settings_);
        if (bus_ != nullptr) g_object_unref(bus_);
        if (context_ != nullptr) g_main_context_unref(context_);
    }

    // The portal answer wins. GSettings is consulted only when the portal is absent or gives no
    // known value. A null or unknown GSettings string gives none, and so does having neither
    // source.
    std::optional<bool> read_dark() override {
        ensure_setup();
        if (auto dark = read_portal()) return dark;
        if (settings_ != nullptr) {
            gchar* value = g_settings_get_string(settings_, kColorScheme);
            auto dark = dark_from_gsettings_value(value ? value : "");
            g_free(value);
            return dark;
        }
        return std::nullopt;
    }

    Wait wait_for_change() override {
        ensure_setup();
        // With neither a portal subscription nor a GSettings key, nothing could ever set changed_,
        // and the loop below would block forever.
        if (subscription_ == 0 && settings_ == nullptr) return Wait::Failed;
        // Cleared before blocking, so only a signal that arrives during this wait ends it. Both
        // callbacks run inside g_main_context_iteration on context_.
        changed_ = false;
        while (!changed_) g_main_context_iteration(context_, TRUE);
        return Wait::Changed;
    }

private:
    // Signals are delivered on this thread's own context, never the main loop's.
    void ensure_setup() {
        // Runs once: context_ doubles as the set-up flag, so a failed bus connection or a missing
        // schema is not retried by later calls.
        if (context_ != nullptr) return;
        context_ = g_main_context_new();
        // Must come before the subscribe and connect calls below. GDBus and GSettings deliver
        // signals on the thread-default context that is current when they are set up, which is why
        // wait_for_change iterates context_ alone.
        g_main_context_push_thread_default(context_);
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus_ != nullptr) {
            // The arg0 filter passes only SettingChanged signals for the appearance namespace, so
            // other settings do not wake the waiter. The handler ignores the payload; the caller
            // re-reads instead.
            subscription_ = g_dbus_connection_signal_subscribe(
                bus_, kPortalName, kPortalSettings, "SettingChanged", kPortalPath, kAppearance,
                G_DBUS_SIGNAL_FLAGS_NONE,
                +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                    gpointer data) { static_cast<DesktopThemeSource*>(data)->changed_ = true; },
                this, nullptr);
        }
        GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
        GSettingsSchema* schema =
            schemas ? g_settings_schema_source_lookup(schemas, kGnomeInterface, TRUE) : nullptr;
        if (schema != nullptr) {
            // A schema without color-scheme leaves settings_ null, so GSettings is unused for both
            // reading and waiting.
            if (g_settings_schema_has_key(schema, kColorScheme)) {
                settings_ = g_settings_new(kGnomeInterface);
                g_signal_connect(settings_, "changed::color-scheme",
                                 G_CALLBACK(+[](GSettings*, const gchar*, gpointer data) {
                                     static_cast<DesktopThemeSource*>(data)->changed_ = true;
                                 }),
                                 this);
                // GSettings only reports changes of keys that were read once.
                g_free(g_settings_get_string(settings_, kColorScheme));
            }
            g_settings_schema_unref(schema);
        }
    }

    std::optional<bool> read_portal() {
        if (bus_ == nullptr) return std::nullopt;
        // ReadOne is tried first. Read's reply wraps the value in one more variant layer, which
        // innermost strips. A failed call, or a reply that is not a known uint32, moves on to the
        // next method.
        for (const char* method : {"ReadOne", "Read"}) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus_, kPortalName, kPortalPath, kPortalSettings, method,
                g_variant_new("(ss)", kAppearance, kColorScheme), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                kPortalTimeoutMs, nullptr, nullptr);
            if (reply == nullptr) continue;
            // Both replies are a one-element tuple; child 0 holds the boxed value.
            GVariant* boxed = g_variant_get_child_value(reply, 0);
            GVariant* value = innermost(boxed);
            std::optional<bool> dark;
            // Any other type leaves dark empty, so the next method is tried.
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
                dark = dark_from_portal_value(g_variant_get_uint32(value));
            // Releases in reverse of acquisition: innermost's own reference, then the child, then
            // the reply.
            g_variant_unref(value);
            g_variant_unref(boxed);
            g_variant_unref(reply);
            if (dark) return dark;
        }
        return std::nullopt;
    }

    GMainContext* context_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    guint subscription_ = 0;
    GSettings* settings_ = nullptr;
    // Set by either signal callback and cleared by wait_for_change. The callbacks run inside
    // wait_for_change's own iteration, on the same thread.
    bool changed_ = false;
};

}  // namespace

// For example, 1 gives true, 0 and 2 give false, and 3 gives none, so read_portal moves on.
std::optional<bool> dark_from_portal_value(unsigned value) {
    switch (value) {
        case 0:
        case 2:
            return false;
        case 1:
            return true;
        default:
            return std::nullopt;
    }
}

// The match is exact and case-sensitive. An empty string, as passed for a null GSettings read, or
// any other value gives none.
std::optional<bool> dark_from_gsettings_value(std::string_view value) {
    if (value == "prefer-dark") return true;
    if (value == "prefer-light" || value == "default") return false;
    return std::nullopt;
}

std::shared_ptr<ThemeSource> make_desktop_theme_source() { return std::make_shared<DesktopThemeSource>(); }

}  // namespace orvik::platform
