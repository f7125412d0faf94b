#include "embeddings/embeddings.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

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

}  // namespace orvik::embeddings
