#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"

namespace orvik::json {
namespace {

using nlohmann::json;

TEST(Parse, SyntaxErrorsNameWhatAndWhere) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"empty", "", "EOF while parsing a value at line 1 column 0"},
        {"white space only", "  \n ", "EOF while parsing a value at line 2 column 1"},
        {"bare word", "hello", "expected value at line 1 column 1"},
        {"misspelt literal", "trux", "expected ident at line 1 column 4"},
        {"cut literal", "nul", "EOF while parsing a value at line 1 column 3"},
        {"unknown start", "@", "expected value at line 1 column 1"},
        {"trailing characters", "{} x", "trailing characters at line 1 column 4"},
        {"two values", "1 2", "trailing characters at line 1 column 3"},
        {"open object", "{", "EOF while parsing an object at line 1 column 1"},
        {"open list", "[1", "EOF while parsing a list at line 1 column 2"},
        {"open string", "\"ab", "EOF while parsing a string at line 1 column 3"},
        {"key not a string", "{1:2}", "key must be a string at line 1 column 2"},
        {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"missing comma in object", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"missing comma in list", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"trailing comma in list", "[1,]", "trailing comma at line 1 column 4"},
        {"trailing comma in object", "{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"leading zero", "01", "invalid number at line 1 column 2"},
        {"bare minus", "-x", "invalid number at line 1 column 2"},
        {"point without digits", "1.x", "invalid number at line 1 column 3"},
        {"exponent without digits", "1e+", "EOF while parsing a value at line 1 column 3"},
        {"huge float", "1e400", "number out of range at line 1 column 1"},
        {"bad escape", "\"\\q\"", "invalid escape at line 1 column 3"},
        {"bad hex escape", "\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"lone trailing surrogate", "\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"high surrogate alone", "\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"raw control character", "\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"invalid utf-8", "\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"comment", "// x\n1", "expected value at line 1 column 1"},
        {"NaN word", "NaN", "expected value at line 1 column 1"},
        {"nested too deep", std::string(129, '[') + std::string(129, ']'),
         "recursion limit exceeded at line 1 column 129"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.text);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST(Parse, NumbersKeepTheirKind) {
    struct Case {
        const char* name;
        const char* text;
        json::value_t kind;
        const char* described;
    };
    const Case cases[] = {
        {"integer", "5", json::value_t::number_unsigned, "integer `5`"},
        {"negative integer", "-5", json::value_t::number_integer, "integer `-5`"},
        {"whole float", "5.0", json::value_t::number_float, "floating point `5.0`"},
        {"exponent", "5e0", json::value_t::number_float, "floating point `5.0`"},
        {"largest unsigned", "18446744073709551615", json::value_t::number_unsigned,
         "integer `18446744073709551615`"},
        {"beyond unsigned", "18446744073709551616", json::value_t::number_float,
         "floating point `1.8446744073709552e19`"},
        {"smallest signed", "-9223372036854775808", json::value_t::number_integer,
         "integer `-9223372036854775808`"},
        {"beyond signed", "-9223372036854775809", json::value_t::number_float,
         "floating point `-9.223372036854776e18`"},
        {"negative zero", "-0", json::value_t::number_float, "floating point `-0.0`"},
        {"zero", "0", json::value_t::number_unsigned, "integer `0`"},
        {"tiny underflows to zero", "1e-400", json::value_t::number_float, "floating point `0.0`"},
        {"upper-case exponent", "2.5E-3", json::value_t::number_float, "floating point `0.0025`"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.text);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(r->value().type(), c.kind) << c.name;
        EXPECT_EQ(describe(r->root()), c.described) << c.name;
    }
}

TEST(Parse, ValuesAndStrings) {
    auto r = parse(" {\"b\": [true, false, null], \"a\": \"x\\u00e9\\ud83d\\ude00\\n\\/\", \"c\": {}}\r\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(
        r->value(),
        json({{"a", "x\xc3\xa9\xf0\x9f\x98\x80\n/"}, {"b", {true, false, nullptr}}, {"c", json::object()}}));
    auto raw = parse("\"s\xc3\xb8 \xe2\x82\xac \xf0\x9f\x98\x80\"");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->value(), "s\xc3\xb8 \xe2\x82\xac \xf0\x9f\x98\x80");
    auto deep = parse(std::string(128, '[') + std::string(128, ']'));
    EXPECT_TRUE(deep);
}

TEST(Parse, RepeatedKeysKeepTheLastValueAndAreRemembered) {
    auto r = parse(R"({"k": 1, "k": 2, "inner": {"z": 0, "z": 1}, "list": [{"q": 1, "q": 1}]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value()["k"], 2);
    auto root = r->root();
    EXPECT_TRUE(root.repeated("k"));
    EXPECT_FALSE(root.repeated("inner"));
    EXPECT_TRUE(root.find("inner")->repeated("z"));
    EXPECT_TRUE(root.find("list")->element(0).repeated("q"));
    // Moving the document keeps what it knows.
    Document moved = std::move(*r);
    EXPECT_TRUE(moved.root().repeated("k"));
}

}  // namespace
}  // namespace orvik::json
