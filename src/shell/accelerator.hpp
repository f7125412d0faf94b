#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvik::shell {

inline constexpr std::string_view kDefaultShortcut = "Control+Alt+Space";

// One shortcut: modifiers and one key, the key as its X keysym name.
struct Accelerator {
    bool control = false;
    bool alt = false;
    bool shift = false;
    bool super = false;
    std::string key;
    bool operator==(const Accelerator&) const = default;

    // The form GTK and keybinder read: "<Control><Alt>space".
    std::string gtk_form() const;
};

// Reads "Modifier+…+Key": modifiers "Control" ("Ctrl"), "Alt", "Shift",
// "Super" ("Meta") in any case; the key as the browser's code name
// ("KeyA", "Digit1", "Space", "F5", "ArrowUp", "Minus", …) or a plain
// letter or digit. Blanks around the parts are ignored.
Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace orvik::shell
