/*
 * Registers the shell commands for the global shortcut, the remembered window anchor and screen
 * capture. Each one reads its arguments, calls into shell, and returns JSON null, a string or the
 * OCR result.
 */
#include "shell/shortcut.hpp"

#include <nlohmann/json.hpp>

#include "commands/areas.hpp"
#include "json/reader.hpp"
#include "shell/accelerator.hpp"

namespace orvik::commands {
namespace {

Result<nlohmann::json> set_global_shortcut(Call& call) {
    auto accelerator = ORVIK_TRY(call.arg<std::string>("accelerator", json::read_string));
    ORVIK_TRY(shell::set_global_shortcut(call.shared_state(), accelerator));
    // JSON null is the success value for commands that have nothing to report.
    return nullptr;
}

Result<nlohmann::json> get_global_shortcut(Call&) { return shell::load_global_shortcut(); }

Result<nlohmann::json> get_default_global_shortcut(Call&) { return std::string(shell::kDefaultShortcut); }

Result<nlohmann::json> hotkey_startup_error(Call& call) {
    auto message = shell::hotkey_startup_error(call.state());
    // With no recorded startup error the result is null; otherwise it is the message string.
    if (!message) return nullptr;
    return *message;
}

Result<nlohmann::json> remember_window_anchor(Call& call) {
    // All four numbers are read before anything is stored, so a bad one returns its error and no
    // anchor is stored.
    double x = ORVIK_TRY(call.arg<double>("x", json::read_f64));
    double y = ORVIK_TRY(call.arg<double>("y", json::read_f64));
    double w = ORVIK_TRY(call.arg<double>("w", json::read_f64));
    double h = ORVIK_TRY(call.arg<double>("h", json::read_f64));
    shell::store_window_anchor(x, y, w, h);
    return nullptr;
}

Result<nlohmann::json> capture_screen_context(Call& call) {
    auto& screen = call.state().shell.screen;
    if (!screen) return fail(std::string("No displays found. Ensure a monitor is connected."));
    // Grab, save and recognise run in order, and the first failure is returned with the later
    // steps skipped. Recognition reads the saved file path, not the in-memory image.
    auto image = ORVIK_TRY(screen->grab_primary());
    auto path = ORVIK_TRY(screen->save_latest(image));
    return ORVIK_TRY(screen->ocr_image_file(path));
}

}  // namespace

void add_shortcut_commands(std::vector<Command>& table) {
    table.push_back({"set_global_shortcut", Mode::Main, set_global_shortcut});
    table.push_back({"get_global_shortcut", Mode::Main, get_global_shortcut});
    table.push_back({"get_default_global_shortcut", Mode::Main, get_default_global_shortcut});
    table.push_back({"hotkey_startup_error", Mode::Main, hotkey_startup_error});
    table.push_back({"remember_window_anchor", Mode::Main, remember_window_anchor});
    // Encoding and recognition take seconds: a task, so the window keeps responding.
    table.push_back({"capture_screen_context", Mode::Task, capture_screen_context});
}

}  // namespace orvik::commands
