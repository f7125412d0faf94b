/*
 * Turns shortcut text such as "Control+Alt+Space" into an Accelerator and writes it back in GTK
 * form. The text is split on '+' and each part trimmed. Every part but the last must be a distinct
 * modifier, and the last must be a key, which keysym_of maps to its X keysym name. Errors name the
 * offending part or the whole trimmed text.
 */
#include "shell/accelerator.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <vector>

namespace orvik::shell {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

struct NamedKey {
    std::string_view name;  // lower case
    std::string_view keysym;
};

// Searched only after the letter, digit, Key, Digit, Numpad and F forms; several names share one
// keysym, such as "esc" and "escape".
constexpr std::array kNamedKeys = {
    NamedKey{"space", "space"},
    NamedKey{"enter", "Return"},
    NamedKey{"return", "Return"},
    NamedKey{"tab", "Tab"},
    NamedKey{"escape", "Escape"},
    NamedKey{"esc", "Escape"},
    NamedKey{"backspace", "BackSpace"},
    NamedKey{"delete", "Delete"},
    NamedKey{"del", "Delete"},
    NamedKey{"insert", "Insert"},
    NamedKey{"home", "Home"},
    NamedKey{"end", "End"},
    NamedKey{"pageup", "Page_Up"},
    NamedKey{"pagedown", "Page_Down"},
    NamedKey{"arrowup", "Up"},
    NamedKey{"arrowdown", "Down"},
    NamedKey{"arrowleft", "Left"},
    NamedKey{"arrowright", "Right"},
    NamedKey{"up", "Up"},
    NamedKey{"down", "Down"},
    NamedKey{"left", "Left"},
    NamedKey{"right", "Right"},
    NamedKey{"minus", "minus"},
    NamedKey{"equal", "equal"},
    NamedKey{"comma", "comma"},
    NamedKey{"period", "period"},
    NamedKey{"slash", "slash"},
    NamedKey{"backslash", "backslash"},
    NamedKey{"semicolon", "semicolon"},
    NamedKey{"quote", "apostrophe"},
    NamedKey{"bracketleft", "bracketleft"},
    NamedKey{"bracketright", "bracketright"},
    NamedKey{"backquote", "grave"},
    NamedKey{"printscreen", "Print"},
};

enum class Modifier { Control, Alt, Shift, Super };

// Each match stores the modifier and returns true through the comma operator; the name is compared
// lower-cased, so "CTRL" counts.
bool modifier_of(std::string_view part, Modifier& out) {
    auto name = lower(part);
    if (name == "control" || name == "ctrl") return out = Modifier::Control, true;
    if (name == "alt" || name == "option") return out = Modifier::Alt, true;
    if (name == "shift") return out = Modifier::Shift, true;
    if (name == "super" || name == "meta" || name == "win") return out = Modifier::Super, true;
    return false;
}

Result<std::string> keysym_of(std::string_view part) {
    auto name = lower(part);
    // Forms are tried in turn on the lower-cased part: "A" gives "a", "KeyA" gives "a", "Digit1"
    // gives "1", "Numpad3" gives "KP_3".
    if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0]))) return name;
    if (name.size() == 4 && name.starts_with("key") && std::isalpha(static_cast<unsigned char>(name[3])))
        return name.substr(3);
    if (name.size() == 6 && name.starts_with("digit") && std::isdigit(static_cast<unsigned char>(name[5])))
        return name.substr(5);
    if (name.size() == 7 && name.starts_with("numpad") && std::isdigit(static_cast<unsigned char>(name[6])))
        return "KP_" + name.substr(6);
    // "F" with one or two digits gives F1 to F24; a non-digit fails at once, while "F0" or "F25"
    // fall through to the name table and fail there.
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
        int number = 0;
        for (char c : name.substr(1)) {
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return fail(fmt::format("unknown key `{}`", part));
            number = number * 10 + (c - '0');
        }
        if (number >= 1 && number <= 24) return fmt::format("F{}", number);
    }
    for (const auto& key : kNamedKeys) {
        if (key.name == name) return std::string(key.keysym);
    }
    return fail(fmt::format("unknown key `{}`", part));
}

}  // namespace

// Modifiers always come out in this order whatever the input order, so "Shift+Control+KeyK" gives
// "<Control><Shift>k".
std::string Accelerator::gtk_form() const {
    std::string out;
    if (control) out += "<Control>";
    if (alt) out += "<Alt>";
    if (shift) out += "<Shift>";
    if (super) out += "<Super>";
    return out + key;
}

Result<Accelerator> parse_accelerator(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto plus = text.find('+', start);
        // With no '+' left, the rest of the text is taken; a leading, trailing or doubled '+'
        // leaves an empty part, which is refused below.
        parts.push_back(trim(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // A blank shortcut splits into one empty part and gets its own message.
    if (parts.size() == 1 && parts[0].empty()) return fail(std::string("the shortcut is empty"));
    for (auto part : parts) {
        if (part.empty()) return fail(fmt::format("an empty part in `{}`", trim(text)));
    }
    Accelerator accelerator;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto part = parts[i];
        Modifier modifier{};
        bool last = i + 1 == parts.size();
        if (modifier_of(part, modifier)) {
            // "Control+Alt" ends in a modifier and is refused.
            if (last) return fail(std::string("no key after the modifiers"));
            // Binds the flag to set, so a repeated modifier such as "Ctrl+Control+A" is caught by
            // the check below.
            bool& flag = modifier == Modifier::Control ? accelerator.control
                         : modifier == Modifier::Alt   ? accelerator.alt
                         : modifier == Modifier::Shift ? accelerator.shift
                                                       : accelerator.super;
            if (flag) return fail(fmt::format("modifier `{}` given twice", part));
            flag = true;
            continue;
        }
        auto key = keysym_of(part);
        // A non-modifier before the last part is an error either way: "more than one key" when it
        // is a valid key, else its own unknown-key error.
        if (!last) return fail(key ? fmt::format("more than one key (`{}`)", part) : key.error());
        accelerator.key = ORVIK_TRY(std::move(key));
    }
    return accelerator;
}

}  // namespace orvik::shell
