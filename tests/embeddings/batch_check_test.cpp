/*
 * Table-driven tests for the embedding batch check, the request body builder and the response
 * reader. In check_embedding_batch each element pairs a vector with an index. The expected text
 * count and the optional dimension from earlier batches decide whether the batch is accepted. An
 * accepted batch must come back ordered by index. The reader cases check that unknown keys are
 * ignored, while missing, repeated or mistyped fields give errors whose prefixes are compared.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "embeddings/embeddings.hpp"

namespace orvik::embeddings {
namespace {

constexpr const char* kInvalid = "Embedding response has missing, duplicate or invalid vectors";
constexpr const char* kDimensions = "Embedding response has inconsistent dimensions";

TEST(CheckEmbeddingBatch, OrdersByIndexAndRefusesBrokenBatches) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<EmbeddingData> data;
        std::size_t texts;
        std::optional<std::size_t> dimension;
        // On success the case expects one vector per text, where vector i starts with the number
        // i.
        const char* error;  // empty: vectors {0}, {1}, … in order
    };
    // Each element is written as {{vector}, index}. For example, "reversed indexes" sends indexes
    // 2, 1, 0 and must come back as {0,0}, {1,1}, {2,2}. The dimension value stands for the length
    // set by earlier batches: 3 rejects a length-2 vector, while 2 accepts it.
    const Case cases[] = {
        {"in order", {{{0, 0}, 0}, {{1, 1}, 1}}, 2, std::nullopt, ""},
        {"reversed indexes", {{{2, 2}, 2}, {{1, 1}, 1}, {{0, 0}, 0}}, 3, std::nullopt, ""},
        {"duplicate index, none for 1", {{{0, 0}, 0}, {{1, 1}, 0}}, 2, std::nullopt, kInvalid},
        {"fewer elements than texts", {{{0, 0}, 0}}, 2, std::nullopt, kInvalid},
        {"more elements than texts", {{{0, 0}, 0}, {{1, 1}, 1}}, 1, std::nullopt, kInvalid},
        {"index out of range", {{{0, 0}, 0}, {{1, 1}, 5}}, 2, std::nullopt, kInvalid},
        {"empty embedding", {{{}, 0}}, 1, std::nullopt, kInvalid},
        {"infinite number", {{{0, inf}, 0}}, 1, std::nullopt, kInvalid},
        {"not a number", {{{nan, 0}, 0}}, 1, std::nullopt, kInvalid},
        {"lengths differ within the batch", {{{0, 0}, 0}, {{1, 1, 1}, 1}}, 2, std::nullopt, kDimensions},
        {"length differs from earlier batches", {{{0, 0}, 0}}, 1, 3, kDimensions},
        {"length matches earlier batches", {{{0, 0}, 0}}, 1, 2, ""},
    };
    for (const auto& c : cases) {
        auto vectors = check_embedding_batch(c.data, c.texts, c.dimension);
        // An empty expected error means the batch must pass.
        if (std::string(c.error).empty()) {
            ASSERT_TRUE(vectors) << c.name << ": " << vectors.error();
            ASSERT_EQ(vectors->size(), c.texts) << c.name;
            // Comparing the first number with i checks that the output is reordered by index, not
            // kept in arrival order.
            for (std::size_t i = 0; i < c.texts; ++i) EXPECT_EQ((*vectors)[i][0], float(i)) << c.name;
        } else {
            ASSERT_FALSE(vectors) << c.name;
            EXPECT_EQ(vectors.error(), c.error) << c.name;
        }
    }
}

TEST(EmbeddingsBody, HoldsModelAndInputOnly) {
    const std::vector<std::string> texts = {"a", "b", "c"};
    // The arguments 1 and 3 select "b" and "c" from the three texts, and the body carries only
    // model and input.
    EXPECT_EQ(build_embeddings_body("e5", texts, 1, 3),
              nlohmann::json::parse(R"({"model":"e5","input":["b","c"]})"));
}

}  // namespace
}  // namespace orvik::embeddings

namespace orvik::embeddings {
namespace {

TEST(ReadEmbeddingResponse, StrictAboutKeysLenientAboutExtras) {
    struct Case {
        const char* name;
        const char* body;
        const char* error;  // empty: read
    };
    const Case cases[] = {
        {"usual reply with extra keys",
         R"({"object":"list","data":[{"object":"embedding","embedding":[0.5,1],"index":0}],"model":"m"})",
         ""},
        {"number too large for f32 still reads", R"({"data":[{"embedding":[1e39],"index":0}]})", ""},
        {"element without index", R"({"data":[{"embedding":[1]}]})", "missing field `index`"},
        {"repeated index key", R"({"data":[{"embedding":[1],"index":0,"index":1}]})",
         "duplicate field `index`"},
        {"negative index", R"({"data":[{"embedding":[1],"index":-1}]})", "invalid value"},
        {"string in embedding", R"({"data":[{"embedding":["1"],"index":0}]})", "invalid type"},
        {"no data", R"({"object":"list"})", "missing field `data`"},
        {"not json", R"(<html>)", "expected value"},
    };
    for (const auto& c : cases) {
        auto data = read_embedding_response(c.body);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(data) << c.name << ": " << data.error();
        } else {
            ASSERT_FALSE(data) << c.name;
            // Only the start of the error is compared, so any detail after the expected text is
            // allowed.
            EXPECT_TRUE(data.error().starts_with(c.error)) << c.name << ": " << data.error();
        }
    }
}

}  // namespace
}  // namespace orvik::embeddings
