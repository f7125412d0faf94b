#include "embeddings/embeddings.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/request_context.hpp"
#include "http/client.hpp"
#include "http/errors.hpp"
#include "json/reader.hpp"

namespace orvik::embeddings {
namespace {

Result<EmbeddingData> read_embedding_data(json::Node value) {
    EmbeddingData data;
    json::Record record("EmbeddingData", value);
    record.required("embedding", data.embedding, json::vector_of(json::read_f32));
    record.required("index", data.index, json::read_usize);
    ORVIK_TRY(record.read());
    return data;
}

Result<std::vector<EmbeddingData>> read_response(json::Node value) {
    std::vector<EmbeddingData> data;
    json::Record record("EmbeddingResponse", value);
    record.required("data", data, json::vector_of(read_embedding_data));
    ORVIK_TRY(record.read());
    return data;
}

// The client's description of a failure with its causes.
std::string describe(const http::Error& error) {
    auto text = error.description();
    for (const auto& cause : error.causes) text += " -> " + cause;
    return text;
}

}  // namespace

Result<std::vector<EmbeddingData>> read_embedding_response(std::string_view body) {
    return json::read_text(body, read_response);
}

nlohmann::json build_embeddings_body(std::string_view model, const std::vector<std::string>& texts,
                                     std::size_t begin, std::size_t end) {
    auto input = nlohmann::json::array();
    for (std::size_t i = begin; i < end; ++i) input.push_back(texts[i]);
    return {{"model", model}, {"input", std::move(input)}};
}

Result<std::vector<Vector>> check_embedding_batch(std::vector<EmbeddingData> data, std::size_t batch_texts,
                                                  std::optional<std::size_t> dimension) {
    constexpr std::string_view kInvalid = "Embedding response has missing, duplicate or invalid vectors";
    constexpr std::string_view kDimensions = "Embedding response has inconsistent dimensions";
    std::stable_sort(data.begin(), data.end(),
                     [](const EmbeddingData& a, const EmbeddingData& b) { return a.index < b.index; });
    if (data.size() != batch_texts) return fail(std::string(kInvalid));
    for (std::size_t i = 0; i < data.size(); ++i) {
        const auto& vector = data[i].embedding;
        if (data[i].index != i || vector.empty()) return fail(std::string(kInvalid));
        if (!std::all_of(vector.begin(), vector.end(), [](float v) { return std::isfinite(v); }))
            return fail(std::string(kInvalid));
    }
    std::vector<Vector> vectors;
    vectors.reserve(data.size());
    for (auto& element : data) {
        auto expected = dimension         ? *dimension
                        : vectors.empty() ? element.embedding.size()
                                          : vectors[0].size();
        if (element.embedding.size() != expected) return fail(std::string(kDimensions));
        vectors.push_back(std::move(element.embedding));
    }
    return vectors;
}

Result<std::vector<Vector>> fetch_openai_embeddings(std::string_view base_url, std::string_view model,
                                                    const std::vector<std::string>& texts,
                                                    const std::optional<std::string>& api_key) {
    std::vector<Vector> result;
    if (texts.empty()) return result;
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    http::Request request;
    request.method = "POST";
    request.url = std::string(base_url) + "/v1/embeddings";
    request.headers.push_back({"content-type", "application/json"});
    if (api_key && !api_key->empty()) request.headers.push_back({"Authorization", "Bearer " + *api_key});
    for (std::size_t begin = 0; begin < texts.size(); begin += kBatchSize) {
        auto end = std::min(texts.size(), begin + kBatchSize);
        if (auto context = core::current_request_context()) ORVIK_TRY(core::check_request_context(*context));
        request.body = build_embeddings_body(model, texts, begin, end).dump();
        auto outcome = http::llm_http_client().send(request);
        if (!outcome) {
            const auto& error = outcome.error();
            if (error.ended_by_request && !error.causes.empty()) return fail(error.causes.front());
            // A body that breaks off (or passes the size cap) is a read failure of the answer.
            bool reading = error.kind == http::ErrorKind::Body || error.kind == http::ErrorKind::Decode;
            return fail(
                std::string(reading ? "Embedding response parse error: " : "Embedding request failed: ") +
                describe(error));
        }
        if (!outcome->success()) {
            auto body = outcome->body_error ? std::string() : http::decode_body_text(*outcome);
            return fail("Embedding error HTTP " + http::status_text(outcome->status) + ": " +
                        http::first_characters(body, 200));
        }
        auto data = read_embedding_response(outcome->body);
        if (!data) return fail("Embedding response parse error: " + data.error());
        std::optional<std::size_t> dimension;
        if (!result.empty()) dimension = result.front().size();
        auto vectors = ORVIK_TRY(check_embedding_batch(std::move(*data), end - begin, dimension));
        for (auto& vector : vectors) result.push_back(std::move(vector));
    }
    return result;
}

}  // namespace orvik::embeddings
