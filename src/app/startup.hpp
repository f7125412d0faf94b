#pragma once

#include <memory>

#include "app/options.hpp"
#include "app/single_instance.hpp"
#include "commands/app_state.hpp"
#include "core/result.hpp"

namespace orvik::app {

// The process entry after option parsing: logging, single instance,
// migrations, shell, setup, event loop. Returns the exit code.
int run_application(const Options& options, int argc, char** argv);

// The setup step: runs once on the main thread when the shell is ready.
Status setup_app(const std::shared_ptr<commands::AppState>& state);

// What a second launch does in the running process.
void show_main_on_second_instance(commands::AppState& state, const SecondLaunch& launch);

}  // namespace orvik::app
