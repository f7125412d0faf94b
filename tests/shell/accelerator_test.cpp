/*
 * Tests parse_accelerator, which reads a shortcut text of '+'-separated modifiers and one key and
 * gives its GTK accelerator form or an error message. The table shows that modifiers come out in
 * the fixed order Control, Alt, Shift, Super, whatever their input order. Spaces around parts are
 * ignored, "ctrl" and "Meta" are accepted, and key codes such as KeyK, Digit1, ArrowUp, Numpad5,
 * Backquote and Enter map to GTK key names. Function keys go up to F24.
 */
#include "shell/accelerator.hpp"

#include <gtest/gtest.h>

namespace orvik::shell {
namespace {

TEST(Accelerator, ReadsWhatTheSettingsPageBuilds) {
    struct Case {
        std::string text;
        std::string gtk_form;  // empty: refused with `error`
        std::string error;
    };
    const std::vector<Case> cases = {
        {"Control+Alt+Space", "<Control><Alt>space", ""},
        {"  Control+Alt+Space  ", "<Control><Alt>space", ""},
        {"Control + Shift + KeyK", "<Control><Shift>k", ""},
        {"Super+Digit1", "<Super>1", ""},
        {"Alt+Shift+Super+Control+F12", "<Control><Alt><Shift><Super>F12", ""},
        {"ctrl+alt+p", "<Control><Alt>p", ""},
        {"Meta+ArrowUp", "<Super>Up", ""},
        {"Control+Minus", "<Control>minus", ""},
        {"Control+Backquote", "<Control>grave", ""},
        {"Alt+Numpad5", "<Alt>KP_5", ""},
        {"F24", "F24", ""},
        {"Control+Enter", "<Control>Return", ""},
        {"", "", "the shortcut is empty"},
        {"Control+Alt", "", "no key after the modifiers"},
        {"Control++Space", "", "an empty part in `Control++Space`"},
        {"Control+Control+Space", "", "modifier `Control` given twice"},
        {"Control+KeyA+KeyB", "", "more than one key (`KeyA`)"},
        {"Hyper+Space", "", "unknown key `Hyper`"},
        {"Control+F25", "", "unknown key `F25`"},
        {"Control+KeyAB", "", "unknown key `KeyAB`"},
        {"Control+Space+", "", "an empty part in `Control+Space+`"},
    };
    // An empty gtk_form marks a case that must be refused with exactly its message.
    for (const auto& c : cases) {
        auto parsed = parse_accelerator(c.text);
        if (c.gtk_form.empty()) {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error(), c.error) << c.text;
        } else {
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
            EXPECT_EQ(parsed->gtk_form(), c.gtk_form) << c.text;
        }
    }
}

}  // namespace
}  // namespace orvik::shell
