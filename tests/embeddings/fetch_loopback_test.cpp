/*
 * Drives fetch_openai_embeddings against a local fake server that can break a chosen batch by its
 * position. The tests cover splitting input into batches of 32, reassembly in input order, the
 * authorization header, and whole-call failure when any batch is broken or changes dimension. They
 * also check the HTTP status and connection error texts, and that a stopped request context sends
 * nothing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/request_context.hpp"
#include "embeddings/embeddings.hpp"
#include "support/fake_embeddings.hpp"
#include "support/fake_openai.hpp"

namespace orvik::embeddings {
namespace {

using testing::FakeEmbeddings;
using Fault = FakeEmbeddings::Fault;

// Distinct texts "text 0", "text 1", …, so each fake vector can be checked against its own input.
std::vector<std::string> texts(std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back("text " + std::to_string(i));
    return out;
}

TEST(FetchOpenAiEmbeddings, BatchesOfThirtyTwoInInputOrder) {
    // Vectors have 8 numbers. The second batch (index 1) arrives in reversed order, yet the result
    // must still follow input order.
    FakeEmbeddings server(8);
    server.set_fault(1, Fault::ReversedOrder);
    auto input = texts(33);
    // The doubled trailing slash on the base URL must still produce the path /v1/embeddings.
    auto vectors = fetch_openai_embeddings(server.base_url() + "//", "e5", input, std::string("sk-e"));
    ASSERT_TRUE(vectors) << vectors.error();
    ASSERT_EQ(vectors->size(), 33u);
    for (std::size_t i = 0; i < input.size(); ++i)
        EXPECT_EQ((*vectors)[i], testing::fake_embedding(input[i], 8));
    auto requests = server.requests();
    // 33 texts make one request of 32 and a second carrying only "text 32".
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/v1/embeddings");
    EXPECT_EQ(testing::body_json(requests[0])["input"].size(), 32u);
    EXPECT_EQ(testing::body_json(requests[1]), nlohmann::json({{"model", "e5"}, {"input", {"text 32"}}}));
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-e");
}

TEST(FetchOpenAiEmbeddings, EmptyInputAndEmptyKey) {
    FakeEmbeddings server;
    // Empty input returns an empty list without contacting the server.
    EXPECT_TRUE(fetch_openai_embeddings(server.base_url(), "e5", {}, std::nullopt).value().empty());
    EXPECT_EQ(server.request_count(), 0u);
    ASSERT_TRUE(fetch_openai_embeddings(server.base_url(), "e5", texts(1), std::string("")));
    // An empty key string sends no authorization header at all, rather than an empty bearer value.
    EXPECT_FALSE(server.requests().at(0).header("authorization"));
}

TEST(FetchOpenAiEmbeddings, RefusesBrokenAnswers) {
    constexpr const char* kInvalid = "Embedding response has missing, duplicate or invalid vectors";
    struct Case {
        const char* name;
        std::size_t count;
        std::size_t batch;
        Fault fault;
        std::string error_prefix;
    };
    const Case cases[] = {
        {"duplicate index", 2, 0, Fault::DuplicateIndex, kInvalid},
        {"fewer vectors than texts", 3, 0, Fault::MissingElement, kInvalid},
        {"empty vector", 1, 0, Fault::EmptyVector, kInvalid},
        {"number beyond f32 is infinite", 2, 0, Fault::HugeNumber, kInvalid},
        {"fault in the second batch drops the first", 40, 1, Fault::DuplicateIndex, kInvalid},
        {"element without index", 1, 0, Fault::NoIndex,
         "Embedding response parse error: missing field `index`"},
    };
    for (const auto& c : cases) {
        FakeEmbeddings server;
        server.set_fault(c.batch, c.fault);
        auto vectors = fetch_openai_embeddings(server.base_url(), "e5", texts(c.count), std::nullopt);
        ASSERT_FALSE(vectors) << c.name;
        EXPECT_TRUE(vectors.error().starts_with(c.error_prefix)) << c.name << ": " << vectors.error();
    }
}

TEST(FetchOpenAiEmbeddings, DimensionChangeBetweenBatchesFails) {
    FakeEmbeddings server(768);
    // The second batch returns 1024-number vectors after a first batch of 768.
    server.change_dimension(1, 1024);
    auto vectors = fetch_openai_embeddings(server.base_url(), "e5", texts(33), std::nullopt);
    ASSERT_FALSE(vectors);
    EXPECT_EQ(vectors.error(), "Embedding response has inconsistent dimensions");
    // Both requests are sent, so the mismatch is only found once the second answer arrives.
    EXPECT_EQ(server.request_count(), 2u);
}

TEST(FetchOpenAiEmbeddings, StatusAndSendFailures) {
    FakeEmbeddings server;
    server.enqueue(testing::Reply::text(503, std::string(150, 'a') + std::string(150, 'b')));
    auto status = fetch_openai_embeddings(server.base_url(), "e5", texts(1), std::nullopt);
    ASSERT_FALSE(status);
    // The 300-character body is cut to its first 200 characters: 150 'a' and 50 'b'.
    EXPECT_EQ(status.error(), "Embedding error HTTP 503 Service Unavailable: " + std::string(150, 'a') +
                                  std::string(50, 'b'));

    auto origin = server.origin();
    // Once the server is stopped, its origin refuses connections, which surfaces as a send
    // failure.
    server.stop();
    auto refused = fetch_openai_embeddings(origin, "e5", texts(1), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Embedding request failed: error sending request for url"))
        << refused.error();
}

TEST(FetchOpenAiEmbeddings, EndedRequestStopsBeforeTheNextBatch) {
    using namespace std::chrono_literals;
    FakeEmbeddings server;
    core::StopSender stop;
    // The stop is sent before the call. The scope makes the context current, so the fetch sees it
    // and sends no request.
    stop.send(true);
    auto context = core::new_request_context("r", 60s, stop.receiver());
    core::RequestContextScope scope(context);
    auto vectors = fetch_openai_embeddings(server.base_url(), "e5", texts(3), std::nullopt);
    ASSERT_FALSE(vectors);
    EXPECT_EQ(vectors.error(), "Response stopped");
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace orvik::embeddings
