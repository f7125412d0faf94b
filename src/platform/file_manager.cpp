/*
 * Reveals a file in the desktop file manager by sending a ShowItems call with dbus-send, after
 * checking that a session bus is likely reachable. file_uri builds the file URI that the call
 * carries.
 */
#include "platform/file_manager.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/child_process.hpp"
#include "platform/shell_services.hpp"

namespace orvik::platform {
namespace {

bool has_session_bus() {
    // The bus counts as present if its address is set, or if a bus socket exists under the runtime
    // directory.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
    std::string out = "file://";
    for (unsigned char c : path.string()) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (plain)
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

void show_in_file_manager(const std::filesystem::path& file) {
    if (!has_session_bus()) return;
    // dbus-send splits array items at commas; file_uri escapes them.
    (void)start_child({"dbus-send", "--session", "--type=method_call", "--dest=org.freedesktop.FileManager1",
                       "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                       "array:string:" + file_uri(file), "string:"});
}

void Opener::reveal(const std::filesystem::path& file) { show_in_file_manager(file); }

}  // namespace orvik::platform
