/*
 * Table-driven checks of three text helpers. strip_think_blocks removes closed think blocks and
 * trims the result, truncate_chars cuts a UTF-8 string to a character count, and endpoint_url
 * joins a base URL and a path. Each row carries its own label for failure output.
 */
#include "llm/reply_text.hpp"

#include <gtest/gtest.h>

#include "llm/llm_request.hpp"

namespace orvik::llm {
namespace {

// Only lower-case tags written exactly count. A block runs from its opening tag to the first
// closing tag, and an opening tag with no close is kept as text along with everything after it.
// Trimming covers Unicode white space such as no-break and ideographic spaces, not just ASCII.
TEST(StripThinkBlocks, RemovesClosedBlocksAndTrims) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"plain text is trimmed", "  hello \n", "hello"},
        {"block then blank lines", "<think>plan\nsteps</think>\n\nAnswer", "Answer"},
        {"two blocks both go", "<think>a</think> One <think>b</think>Two", "One Two"},
        {"unclosed block stays", "<think>still thinking", "<think>still thinking"},
        {"block ends at first closing tag", "<think>a</think>b</think>c", "b</think>c"},
        {"closed then unclosed", "<think>x</think>Hi <think>y", "Hi <think>y"},
        {"upper-case tags are text", "<THINK>x</THINK>y", "<THINK>x</THINK>y"},
        {"unicode space after block goes", "<think>x</think>\u00a0\u2003Yes", "Yes"},
        {"unicode space at ends trimmed", "\u3000Hi\u2028", "Hi"},
        {"only a block leaves nothing", "<think>x</think>", ""},
        {"empty text", "", ""},
        {"tag split by text is kept", "<thi nk>x</think>y", "<thi nk>x</think>y"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_think_blocks(c.input), c.expected) << c.name;
}

// The count is in code points, not bytes. With "a" then a two-byte é, a count of 2 keeps three
// bytes, and a four-byte emoji counts as one.
TEST(TruncateChars, CutsOnCharacterBoundaries) {
    struct Case {
        const char* name;
        std::string input;
        std::size_t count;
        std::string expected;
    };
    const Case cases[] = {
        {"two-byte second character, two chars", "a\u00e9cde", 2, "a\u00e9"},
        {"fewer characters than the limit", "a\u00e9cde", 10, "a\u00e9cde"},
        {"zero", "abc", 0, ""},
        {"four-byte character counts once", "\U0001F600\U0001F601x", 1, "\U0001F600"},
        {"exact length", "abc", 3, "abc"},
        {"empty", "", 4, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.input, c.count), c.expected) << c.name;
}

// Any run of trailing slashes on the base collapses, leaving exactly one slash before the path; a
// base with its own path segment keeps it.
TEST(EndpointUrl, TrailingSlashesCollapseToOne) {
    struct Case {
        const char* base;
        const char* expected;
    };
    const Case cases[] = {
        {"http://127.0.0.1:1234", "http://127.0.0.1:1234/v1/chat/completions"},
        {"http://127.0.0.1:1234/", "http://127.0.0.1:1234/v1/chat/completions"},
        {"http://127.0.0.1:1234///", "http://127.0.0.1:1234/v1/chat/completions"},
        {"http://127.0.0.1:1234/proxy/", "http://127.0.0.1:1234/proxy/v1/chat/completions"},
    };
    for (const auto& c : cases) EXPECT_EQ(endpoint_url(c.base, "/v1/chat/completions"), c.expected) << c.base;
}

}  // namespace
}  // namespace orvik::llm
