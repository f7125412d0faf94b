#pragma once

#include <functional>
#include <optional>
#include <thread>

#include "platform/shell_services.hpp"

namespace orvik::shell::gtk {

// The GTK main loop as the thread that owns the windows.
class GlibMainThread final : public platform::MainThread {
public:
    // Call on the thread that runs gtk_main.
    GlibMainThread() : owner_(std::this_thread::get_id()) {}
    void post(std::function<void()> work) override;
    void run(std::function<void()> work) override;
    bool is_current() const override { return std::this_thread::get_id() == owner_; }

private:
    std::thread::id owner_;
};

// Runs `work` on the main loop and hands back its value; inline there.
template <class F>
auto on_main(platform::MainThread& main, F&& work) -> decltype(work()) {
    if (main.is_current()) return work();
    std::optional<decltype(work())> out;
    main.run([&] { out.emplace(work()); });
    return std::move(*out);
}

}  // namespace orvik::shell::gtk
