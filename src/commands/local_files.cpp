/*
 * Exposes the shared approved indexing roots to the page as three commands: add one through the
 * shell's folder picker, remove one by path, and list them. Each delegates to local_files and
 * passes the app state's approved_roots.
 */
#include <nlohmann/json.hpp>

#include "commands/areas.hpp"
#include "json/reader.hpp"
#include "local_files/indexing_roots.hpp"

namespace orvik::commands {
namespace {

Result<nlohmann::json> add_indexing_root(Call& call) {
    auto& shell = call.state().shell;
    // With no picker in the shell, nothing is asked and the roots are left unchanged.
    if (!shell.folder_picker) return fail(std::string("Folder picker failed: no folder picker"));
    return local_files::add_indexing_root(*call.state().approved_roots, *shell.folder_picker,
                                          shell.main_thread.get());
}

Result<nlohmann::json> remove_indexing_root(Call& call) {
    // If reading path fails, its error is returned before the roots are touched.
    auto path = ORVIK_TRY(call.arg<std::string>("path", json::read_string));
    return local_files::remove_indexing_root(*call.state().approved_roots, path);
}

Result<nlohmann::json> list_indexing_roots(Call& call) {
    return local_files::list_indexing_roots(*call.state().approved_roots);
}

}  // namespace

void add_local_files_commands(std::vector<Command>& table) {
    // Waits for the folder picker on the main thread, so it runs as a task.
    table.push_back({"add_indexing_root", Mode::Task, add_indexing_root});
    table.push_back({"remove_indexing_root", Mode::Main, remove_indexing_root});
    table.push_back({"list_indexing_roots", Mode::Main, list_indexing_roots});
}

}  // namespace orvik::commands
