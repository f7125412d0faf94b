/*
 * Runs the process from parsed options to exit code. run_application settles the single instance
 * and runs migrations. It then picks a shell: GTK when a display exists and --headless is absent,
 * otherwise a headless shell on stdin/stdout, optionally with a test bridge. Both paths run
 * setup_app once the shell services are set and only then serve second launches, which are posted
 * to the main thread. Page requests from either shell go through command_handler.
 */
#include "app/startup.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "config/app_config.hpp"
#include "config/secrets_startup.hpp"
#include "config/store_file.hpp"
#include "db/migrations.hpp"
#include "db/task.hpp"
#include "indexing/generations.hpp"
#include "local_files/indexing_roots.hpp"
#include "logging/log.hpp"
#include "platform/child_process.hpp"
#include "platform/linux/credentials_secret_service.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/headless/bridge.hpp"
#include "shell/headless/channel.hpp"
#include "shell/page_channel.hpp"
#include "shell/shortcut.hpp"
#include "shell/tray.hpp"

namespace orvik::app {
namespace {

constexpr std::string_view kDeepLinkScheme = "orvik:";

std::shared_ptr<commands::AppState> make_state() {
    auto state = std::make_shared<commands::AppState>();
    return state;
}

// Every page request passes the page channel: shell operations are checked
// against the permission table there, program commands go to the dispatcher.
shell::RequestHandler command_handler(const std::shared_ptr<commands::AppState>& state,
                                      const std::vector<std::string>& launch_args, int argc, char** argv) {
    shell::PageChannelOptions options;
    for (const auto& arg : launch_args) {
        // Only arguments with the scheme become launch links; other leftovers are not passed on
        // here.
        if (arg.starts_with(kDeepLinkScheme)) options.launch_links.push_back(arg);
    }
    // The restart callback copies all of argv, program path included, and flushes pending store
    // saves and log lines before replace_process gets them.
    options.restart = [args = std::vector<std::string>(argv, argv + argc)]() -> Status {
        config::flush_store_saves();
        logging::flush();
        return platform::replace_process(args);
    };
    return shell::PageChannel(state, std::move(options)).handler();
}

std::string current_dir() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // A failing current_path gives an empty working directory rather than an error.
    return ec ? std::string() : cwd.string();
}

}  // namespace

void show_main_on_second_instance(commands::AppState& state, const SecondLaunch& launch) {
    auto& shell = state.shell;
    // Exactly one argument with the scheme is forwarded as a deep link; two arguments, or a plain
    // path, only bring the window forward.
    if (shell.events && launch.args.size() == 1 && launch.args[0].starts_with(kDeepLinkScheme)) {
        (void)shell.events->emit("deep-link://new-url", nlohmann::json::array({launch.args[0]}));
    }
    if (!shell.windows) return;
    auto window = shell.windows->get("main");
    if (!window) return;
    (void)window->show();
    (void)window->set_focus();
    if (shell.events) (void)shell.events->emit("show-window", nullptr);
}

// Lays every entry of the settings store over the current record. A stored
// value of the wrong type leaves the whole record as it was.
void overlay_stored_settings(config::ConfigState& shared, const config::StoreFile& store) {
    // A failed lock returns silently and leaves the record unchanged.
    auto guard = shared.lock();
    if (!guard) return;
    // Starting from the serialized current record keeps every field the store lacks; a store
    // holding only qdrant_url changes just that field.
    nlohmann::json merged = config::serialize_app_config(**guard);
    for (auto& [key, value] : store.entries()) merged[key] = std::move(value);
    auto loaded = config::deserialize_app_config(merged);
    if (loaded) **guard = std::move(*loaded);
}

Status setup_app(const std::shared_ptr<commands::AppState>& state) {
    // Tray first: it is the way in that always works; a failure is fatal.
    ORVIK_TRY(shell::create_tray(state->shell));
    shell::start_theme_watcher(state->shell);
    shell::register_startup_shortcut(state);

    // Main window: hidden until the shortcut, the tray or a command shows it.
    if (state->shell.windows) {
        if (auto window = state->shell.windows->get("main")) (void)window->hide();
    }

    // Database task: opens the pool now, waits for the loaded Qdrant URL.
    std::promise<std::string> qdrant_url_channel;
    db::DatabaseTaskInputs database;
    database.qdrant_url = qdrant_url_channel.get_future();
    database.backfill = [](const db::PoolHandle& pool, std::string_view url) {
        return indexing::backfill_sync_status_from_generations(pool, url);
    };
    database.fill_registry_slot = [state](const db::PoolHandle& pool) {
        state->registry->fill_pool_slot(pool);
    };
    database.publish_pool = [state](const db::PoolHandle& pool) { state->pool.publish(pool); };
    db::spawn_database_init(std::move(database));

    // Settings store: laid over the defaults; secrets found in plain text are
    // moved out of it by the secrets thread, off the main thread.
    std::shared_ptr<config::StoreFile> store;
    if (auto opened = config::StoreFile::open("config-store.json")) {
        store = *opened;
        // If opening fails, the defaults stay and store remains null when handed to the secrets
        // thread.
        overlay_stored_settings(*state->config, *store);
    } else {
        fmt::print(stderr, "[config] could not open config-store.json: {}\n", opened.error());
    }

    std::string qdrant_url;
    {
        auto guard = state->config->lock();
        // Unlike the overlay, a poisoned lock here fails setup.
        if (!guard) return fail(std::string(config::kPoisonedLock));
        qdrant_url = (*guard)->qdrant_url;
    }
    // Set after the overlay, so the database task gets the stored URL rather than the default.
    qdrant_url_channel.set_value(std::move(qdrant_url));

    config::spawn_secrets_thread(state->config, state->hydration_sender, store);

    std::string configured_paths;
    // A failed lock here leaves configured_paths empty instead of failing setup.
    if (auto guard = state->config->lock()) configured_paths = (*guard)->local_files_paths;
    local_files::init_indexing_roots(*state->approved_roots, configured_paths);
    return {};
}

int run_application(const Options& options, int argc, char** argv) {
    logging::init_logging();
    platform::set_credential_store(platform::make_secret_service_store());

    SecondLaunch launch{options.rest, current_dir()};
    // Acquiring before migrations lets a second launch hand over and exit without touching the
    // database.
    auto instance = SingleInstance::acquire(launch);
    if (!instance) {
        fmt::print(stderr, "Fatal: failed to build Orvik application: {}\n", instance.error());
        logging::flush();
        return 1;
    }
    // A secondary exits with 0 even when its hand-over failed.
    if ((*instance)->role() == SingleInstance::Role::Secondary) {
        logging::flush();
        return 0;
    }

    // Migrations run before anything else opens the database.
    if (auto migrated = db::run_migrations(db::database_path()); !migrated) {
        fmt::print(stderr, "Fatal: failed to build Orvik application: {}\n", migrated.error());
        logging::flush();
        return 1;
    }

    auto state = make_state();
    // Called on the accept thread; posting moves the work to the main thread, and without one the
    // launch is dropped.
    auto on_launch = [state](SecondLaunch second) {
        auto& main_thread = state->shell.main_thread;
        if (!main_thread) return;
        main_thread->post(
            [state, second = std::move(second)] { show_main_on_second_instance(*state, second); });
    };

    int code = 0;
    if (!options.headless && shell::gtk::display_available()) {
        shell::gtk::DesktopHooks hooks;
        // instance is captured by reference; it stays alive because run_desktop returns before
        // run_application does.
        hooks.setup = [state, &instance, on_launch](platform::ShellServices services) -> Status {
            state->shell = std::move(services);
            auto result = setup_app(state);
            (*instance)->serve(on_launch);
            return result;
        };
        hooks.handle = command_handler(state, options.rest, argc, argv);
        code = shell::gtk::run_desktop(argc, argv, std::move(hooks));
    } else {
        if (!options.headless) fmt::print(stderr, "orvik: no display available, running headless\n");
        shell::headless::HeadlessShell headless(std::cout, {options.pick_folder});
        state->shell = headless.services();
        Status setup;
        // Setup goes through the main thread; a failure exits with 101 before any request is read.
        state->shell.main_thread->run([&] { setup = setup_app(state); });
        if (!setup) {
            fmt::print(stderr, "Failed to setup app: {}\n", setup.error());
            logging::flush();
            return 101;
        }
        (*instance)->serve(on_launch);
        auto handler = command_handler(state, options.rest, argc, argv);
        std::unique_ptr<shell::headless::Bridge> bridge;
        if (options.bridge_port) {
            auto started =
                shell::headless::Bridge::start(static_cast<std::uint16_t>(*options.bridge_port), handler);
            if (!started) {
                fmt::print(stderr, "Fatal: failed to start the test bridge: {}\n", started.error());
                logging::flush();
                return 1;
            }
            bridge = std::move(*started);
            // The tap copies each event to the bridge; the raw pointer stays valid because the tap
            // is cleared before the bridge is reset.
            headless.set_event_tap(
                [raw = bridge.get()](const nlohmann::json& event) { raw->publish(event); });
            headless.write_line(
                {{"event", "bridge:ready"},
                 {"payload",
                  {{"port", bridge->port()}, {"token", bridge->token()}, {"url", bridge->page_url()}}}});
            fmt::print(stderr, "orvik: test bridge at {}\n", bridge->page_url());
        }
        // Returns when the headless loop ends; its value becomes the exit code.
        code = headless.run(std::cin, handler);
        headless.set_event_tap(nullptr);
        bridge.reset();
    }
    // Store changes of the last 100 ms are still waiting for their delayed save.
    config::flush_store_saves();
    // Logs are flushed last, after the store saves, so messages from those saves are kept.
    logging::flush();
    return code;
}

}  // namespace orvik::app
