#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/shortcuts.hpp"

namespace orvik::shell::headless {

// Stands in for the system's shortcut facility: accelerators are parsed as
// on the desktop and registrations recorded; `refused` ones are taken by
// "another program".
class RecordingShortcuts final : public platform::ShortcutFacility {
public:
    Status parse(std::string_view accelerator) override;
    void unregister_all() override;
    Status register_shortcut(std::string_view accelerator,
                             std::function<void(platform::KeyState)> handler) override;

    void refuse(std::string accelerator);
    // "parse X", "unregister all", "register X" in the order they happened.
    std::vector<std::string> calls() const;
    std::vector<std::string> registered() const;
    // Delivers a key event to the registered handler, as the system would.
    bool fire(platform::KeyState key);

private:
    mutable std::mutex mutex_;
    std::set<std::string> refused_;
    std::vector<std::string> calls_;
    std::vector<std::string> registered_;
    std::function<void(platform::KeyState)> handler_;
};

}  // namespace orvik::shell::headless
