#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace orvik::json {
namespace {

using nlohmann::json;

TEST(Describe, ValuesReadAsUsersSeeThem) {
    struct Case {
        const char* name;
        json value;
        const char* text;
    };
    const Case cases[] = {
        {"null", nullptr, "null"},
        {"true", true, "boolean `true`"},
        {"false", false, "boolean `false`"},
        {"unsigned", 5u, "integer `5`"},
        {"signed", -1, "integer `-1`"},
        {"largest unsigned", std::numeric_limits<std::uint64_t>::max(), "integer `18446744073709551615`"},
        {"smallest signed", std::numeric_limits<std::int64_t>::min(), "integer `-9223372036854775808`"},
        {"fraction", 2.5, "floating point `2.5`"},
        {"whole float keeps its point", 5.0, "floating point `5.0`"},
        {"negative zero", -0.0, "floating point `-0.0`"},
        {"large whole float", 1e15, "floating point `1000000000000000.0`"},
        {"exponent from 1e16", 1e16, "floating point `1e16`"},
        {"exponent with digits", 1.25e20, "floating point `1.25e20`"},
        {"small plain", 0.0001, "floating point `0.0001`"},
        {"smallest plain", 1e-5, "floating point `0.00001`"},
        {"small exponent", 1.5e-7, "floating point `1.5e-7`"},
        {"shortest digits", 0.1, "floating point `0.1`"},
        {"mixed", 123456.789, "floating point `123456.789`"},
        {"string", "x", "string \"x\""},
        {"string escapes", "a\"b\\c\nd\te", "string \"a\\\"b\\\\c\\nd\\te\""},
        {"control character", std::string("a\x01"), "string \"a\\u{1}\""},
        {"unicode stays", "sø", "string \"sø\""},
        {"array", json::array({1}), "sequence"},
        {"object", json::object(), "map"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.value), c.text) << c.name;
}

TEST(Messages, FixedWordings) {
    EXPECT_EQ(invalid_type(json("x"), "u32"), "invalid type: string \"x\", expected u32");
    EXPECT_EQ(invalid_type(json(nullptr), "a boolean"), "invalid type: null, expected a boolean");
    EXPECT_EQ(invalid_value(json(-1), "u32"), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(invalid_length(2, "struct ComplianceConfig with 3 elements"),
              "invalid length 2, expected struct ComplianceConfig with 3 elements");
    EXPECT_EQ(missing_field("webSearch"), "missing field `webSearch`");
    EXPECT_EQ(duplicate_field("ai"), "duplicate field `ai`");
}

template <class R>
std::string outcome(R reader, const json& value) {
    auto r = reader(Node(value));
    if (!r) return r.error();
    return "ok";
}

TEST(ValueReaders, AcceptedKindsAndRanges) {
    struct Case {
        const char* name;
        std::function<std::string(const json&)> read;
        json value;
        const char* result;
    };
    auto u32 = [](const json& v) { return outcome(read_u32, v); };
    auto u64 = [](const json& v) { return outcome(read_u64, v); };
    auto usize = [](const json& v) { return outcome(read_usize, v); };
    auto i64 = [](const json& v) { return outcome(read_i64, v); };
    auto u8 = [](const json& v) { return outcome(read_u8, v); };
    auto i32 = [](const json& v) { return outcome(read_i32, v); };
    auto f64 = [](const json& v) { return outcome(read_f64, v); };
    auto f32 = [](const json& v) { return outcome(read_f32, v); };
    auto boolean = [](const json& v) { return outcome(read_bool, v); };
    auto text = [](const json& v) { return outcome(read_string, v); };
    const Case cases[] = {
        {"u32 zero", u32, 0, "ok"},
        {"u32 top", u32, 4294967295u, "ok"},
        {"u32 above top", u32, 4294967296u, "invalid value: integer `4294967296`, expected u32"},
        {"u32 negative", u32, -1, "invalid value: integer `-1`, expected u32"},
        {"u32 signed-typed positive", u32, 7, "ok"},
        {"u32 whole float", u32, 5.0, "invalid type: floating point `5.0`, expected u32"},
        {"u32 string", u32, "x", "invalid type: string \"x\", expected u32"},
        {"u32 null", u32, nullptr, "invalid type: null, expected u32"},
        {"u64 top", u64, std::numeric_limits<std::uint64_t>::max(), "ok"},
        {"u64 negative", u64, -3, "invalid value: integer `-3`, expected u64"},
        {"u64 boolean", u64, true, "invalid type: boolean `true`, expected u64"},
        {"usize fraction", usize, 2.5, "invalid type: floating point `2.5`, expected usize"},
        {"usize negative", usize, -1, "invalid value: integer `-1`, expected usize"},
        {"usize map", usize, json::object(), "invalid type: map, expected usize"},
        {"i64 negative", i64, std::numeric_limits<std::int64_t>::min(), "ok"},
        {"i64 top", i64, std::numeric_limits<std::int64_t>::max(), "ok"},
        {"i64 above top", i64, 9223372036854775808u,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"i64 fraction", i64, 1.5, "invalid type: floating point `1.5`, expected i64"},
        {"u8 above", u8, 256, "invalid value: integer `256`, expected u8"},
        {"i32 below", i32, -2147483649LL, "invalid value: integer `-2147483649`, expected i32"},
        {"f64 integer", f64, 3, "ok"},
        {"f64 string", f64, "1", "invalid type: string \"1\", expected f64"},
        {"f32 null", f32, nullptr, "invalid type: null, expected f32"},
        {"bool", boolean, false, "ok"},
        {"bool from integer", boolean, 1, "invalid type: integer `1`, expected a boolean"},
        {"string empty", text, "", "ok"},
        {"string from sequence", text, json::array(), "invalid type: sequence, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.value), c.result) << c.name;
}

TEST(ValueReaders, ValuesComeThrough) {
    EXPECT_EQ(*read_u32(json(4294967295u)), 4294967295u);
    EXPECT_EQ(*read_i64(json(-42)), -42);
    EXPECT_EQ(*read_f64(json(7)), 7.0);
    EXPECT_EQ(*read_string(json(" Keep ")), " Keep ");
    EXPECT_EQ(*read_any(json({{"a", 1}})), json({{"a", 1}}));
}

TEST(Containers, SequencesMapsAndNull) {
    auto list = vector_of(read_string);
    EXPECT_EQ(*list(json::array({"b", "a", "b"})), (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_EQ(list(json::array({"a", 7})).error(), "invalid type: integer `7`, expected a string");
    EXPECT_EQ(list(json::object()).error(), "invalid type: map, expected a sequence");

    auto table = map_of(read_u32);
    auto read = table(json({{"x", 1}, {"y", 2}}));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->at("y"), 2u);
    EXPECT_EQ(table(json::array()).error(), "invalid type: sequence, expected a map");
    EXPECT_EQ(table(json({{"x", "1"}})).error(), "invalid type: string \"1\", expected u32");

    auto maybe = nullable(read_i64);
    EXPECT_EQ(*maybe(json(nullptr)), std::nullopt);
    EXPECT_EQ(*maybe(json(-5)), std::optional<std::int64_t>(-5));
    EXPECT_EQ(maybe(json(1.0)).error(), "invalid type: floating point `1.0`, expected i64");

    auto nested = vector_of(vector_of(read_bool));
    EXPECT_EQ(nested(json::array({json::array({true}), json::array({1})})).error(),
              "invalid type: integer `1`, expected a boolean");
}

enum class Mode { ask, summary };
enum class Colour { red, green, blue };
constexpr std::array<Variant<Mode>, 2> kModes{{{"ask", Mode::ask}, {"summary", Mode::summary}}};
constexpr std::array<Variant<Colour>, 3> kColours{
    {{"red", Colour::red}, {"green", Colour::green}, {"blue", Colour::blue}}};
constexpr std::array<Variant<Mode>, 1> kOnlyAsk{{{"ask", Mode::ask}}};

TEST(Variants, ExactTextsAndUnknownVariantMessage) {
    struct Case {
        const char* name;
        std::function<std::string(const json&)> read;
        json value;
        const char* result;
    };
    auto modes = [](const json& v) { return outcome(variant_of(kModes), v); };
    auto colours = [](const json& v) { return outcome(variant_of(kColours), v); };
    auto only = [](const json& v) { return outcome(variant_of(kOnlyAsk), v); };
    const Case cases[] = {
        {"known", modes, "summary", "ok"},
        {"two names", modes, "x", "unknown variant `x`, expected `ask` or `summary`"},
        {"case matters", modes, "Ask", "unknown variant `Ask`, expected `ask` or `summary`"},
        {"three names", colours, "teal", "unknown variant `teal`, expected one of `red`, `green`, `blue`"},
        {"one name", only, "no", "unknown variant `no`, expected `ask`"},
        {"not a string", modes, 3, "invalid type: integer `3`, expected string or map"},
        {"null", modes, nullptr, "invalid type: null, expected string or map"},
        {"long form", modes, json({{"ask", nullptr}}), "ok"},
        {"long form with payload", modes, json({{"ask", 1}}), "invalid type: integer `1`, expected unit"},
        {"long form unknown", modes, json({{"x", 1}}), "unknown variant `x`, expected `ask` or `summary`"},
        {"map of two", modes, json({{"ask", nullptr}, {"summary", nullptr}}),
         "invalid value: map, expected map with a single key"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.value), c.result) << c.name;
    EXPECT_EQ(*variant_of(kColours)(json("blue")), Colour::blue);
    EXPECT_EQ(variant_text(kColours, Colour::green), "green");
}

struct Sample {
    std::string name;
    std::uint32_t count = 0;
    std::optional<std::int64_t> limit;
    bool on = true;
    std::vector<std::string> tags;
};

Result<Sample> read_sample(Node node) {
    Sample s;
    Record r("Sample", node);
    r.required("name", s.name, read_string);
    r.required("count", s.count, read_u32);
    r.option("limit", s.limit, read_i64);
    r.defaulted("on", s.on, read_bool);
    r.defaulted("tags", s.tags, vector_of(read_string));
    ORVIK_TRY(r.read());
    return s;
}

Result<Sample> read_sample_keyed(Node node) {
    Sample s;
    Record r("Sample", node);
    r.keyed_only().required("name", s.name, read_string);
    ORVIK_TRY(r.read());
    return s;
}

std::string sample_outcome(const json& value) {
    auto r = read_sample(value);
    if (!r) return r.error();
    return "ok";
}

TEST(Record, KeyedAndPositionalForms) {
    struct Case {
        const char* name;
        json value;
        const char* result;
    };
    const Case cases[] = {
        {"required only", json({{"name", "a"}, {"count", 1}}), "ok"},
        {"unknown keys skipped whatever they hold",
         json({{"name", "a"}, {"count", 1}, {"zzz", {1, 2}}, {"Name", 1}}), "ok"},
        {"empty object names the first required field", json::object(), "missing field `name`"},
        {"second required field", json({{"name", "a"}}), "missing field `count`"},
        {"wrong value before missing key", json({{"count", "x"}}),
         "invalid type: string \"x\", expected u32"},
        {"first sorted key reports", json({{"tags", 1}, {"on", 2}, {"name", "a"}, {"count", 1}}),
         "invalid type: integer `2`, expected a boolean"},
        {"null is a wrong value for a defaulted field", json({{"name", "a"}, {"count", 1}, {"on", nullptr}}),
         "invalid type: null, expected a boolean"},
        {"null option", json({{"name", "a"}, {"count", 1}, {"limit", nullptr}}), "ok"},
        {"option wrong kind", json({{"name", "a"}, {"count", 1}, {"limit", "7"}}),
         "invalid type: string \"7\", expected i64"},
        {"full array", json::array({"a", 1, nullptr, false, json::array()}), "ok"},
        {"array without defaulted tail", json::array({"a", 1, 5}), "ok"},
        {"array missing option position", json::array({"a", 1}),
         "invalid length 2, expected struct Sample with 5 elements"},
        {"empty array", json::array(), "invalid length 0, expected struct Sample with 5 elements"},
        {"array too long", json::array({"a", 1, nullptr, false, json::array(), 9}),
         "invalid length 6, expected fewer elements in array"},
        {"array element wrong", json::array({"a", -1}), "invalid value: integer `-1`, expected u32"},
        {"null top level", nullptr, "invalid type: null, expected struct Sample"},
        {"integer top level", 7, "invalid type: integer `7`, expected struct Sample"},
        {"string top level", "x", "invalid type: string \"x\", expected struct Sample"},
    };
    for (const auto& c : cases) EXPECT_EQ(sample_outcome(c.value), c.result) << c.name;
}

TEST(Record, FieldsAndDefaults) {
    auto full =
        read_sample(json({{"name", "n"}, {"count", 3}, {"limit", -9}, {"on", false}, {"tags", {"x"}}}));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->name, "n");
    EXPECT_EQ(full->count, 3u);
    EXPECT_EQ(full->limit, std::optional<std::int64_t>(-9));
    EXPECT_FALSE(full->on);
    EXPECT_EQ(full->tags, std::vector<std::string>{"x"});

    auto bare = read_sample(json({{"name", "n"}, {"count", 3}}));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->limit, std::nullopt);
    EXPECT_TRUE(bare->on);
    EXPECT_TRUE(bare->tags.empty());

    auto positional = read_sample(json::array({"p", 2, 4}));
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->limit, std::optional<std::int64_t>(4));
    EXPECT_TRUE(positional->on);
}

TEST(Record, KeyedOnlyRefusesArrays) {
    EXPECT_EQ(read_sample_keyed(json::array({"a"})).error(),
              "invalid type: sequence, expected struct Sample");
    EXPECT_TRUE(read_sample_keyed(json({{"name", "a"}})));
}

TEST(Record, RepeatedKeysFromTextAreRefused) {
    struct Case {
        const char* name;
        const char* text;
        const char* result;
    };
    const Case cases[] = {
        {"repeated field", R"({"name":"a","count":1,"name":"b"})", "duplicate field `name`"},
        {"repeated unknown key is harmless", R"({"name":"a","count":1,"x":1,"x":2})", "ok"},
        {"repeat in a nested record", R"([{"name":"a","count":1,"count":2}])", "duplicate field `count`"},
    };
    auto list = vector_of(read_sample);
    for (const auto& c : cases) {
        auto document = parse(c.text);
        ASSERT_TRUE(document) << c.name;
        auto root = document->root();
        std::string r = root.is_array() ? (list(root) ? "ok" : list(root).error())
                                        : (read_sample(root) ? "ok" : read_sample(root).error());
        EXPECT_EQ(r, c.result) << c.name;
    }
    // A free map keeps the last value of a repeated key.
    auto map_text = parse(R"({"a":1,"a":2})");
    ASSERT_TRUE(map_text);
    EXPECT_EQ(map_of(read_u32)(map_text->root())->at("a"), 2u);

    // The same repeat is invisible once the text has become a plain value.
    auto document = parse(R"({"name":"a","count":1,"name":"b"})");
    ASSERT_TRUE(document);
    json plain = document->take();
    auto read = read_sample(plain);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name, "b");
}

TEST(ReadText, ParsesThenReads) {
    EXPECT_EQ(read_text(R"({"name":"a","count":2})", read_sample)->count, 2u);
    EXPECT_EQ(read_text(R"({"name":"a",)", read_sample).error(),
              "EOF while parsing an object at line 1 column 12");
    EXPECT_EQ(read_text(R"({"name":"a"})", read_sample).error(), "missing field `count`");
}

}  // namespace
}  // namespace orvik::json

namespace orvik::json {
namespace {

TEST(ReadText, ReportedPositionsPointAtTheEndOfTheOffendingValue) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"missing field at the closing brace", "{}", "missing field `name` at line 1 column 2"},
        {"wrong type", R"({"name":"a","count":"x"})",
         "invalid type: string \"x\", expected u32 at line 1 column 23"},
        {"later line", "{\n  \"name\": \"a\",\n  \"count\": -1\n}",
         "invalid value: integer `-1`, expected u32 at line 3 column 13"},
        {"repeat at its second key", R"({"name":"a","name":"b","count":1})",
         "duplicate field `name` at line 1 column 18"},
        {"short array at its closing bracket", R"(["a"])",
         "invalid length 1, expected struct Sample with 5 elements at line 1 column 5"},
        {"top level", "7", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
        {"list element", R"({"name":"a","count":1,"tags":["x",2]})",
         "invalid type: integer `2`, expected a string at line 1 column 35"},
    };
    for (const auto& c : cases) {
        auto r = read_text(c.text, read_sample, Positions::report);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    EXPECT_EQ(read_text("\"x\"", variant_of(kModes), Positions::report).error(),
              "unknown variant `x`, expected `ask` or `summary` at line 1 column 3");
    // Without positions the same failures carry the bare message.
    EXPECT_EQ(read_text("{}", read_sample).error(), "missing field `name`");
    auto document = parse(R"({"name":"a","name":"b","count":1})", Positions::report);
    ASSERT_TRUE(document);
    json plain = document->take();
    EXPECT_TRUE(read_sample(plain));
}

}  // namespace
}  // namespace orvik::json
