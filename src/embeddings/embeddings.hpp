#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orvik::embeddings {

using Vector = std::vector<float>;

inline constexpr std::size_t kBatchSize = 32;

// One element of the "data" array of an embeddings response.
struct EmbeddingData {
    std::vector<float> embedding;
    std::uint64_t index = 0;
};

// Reads an embeddings response body: {"data": [{"embedding": [...], "index": n}]}.
Result<std::vector<EmbeddingData>> read_embedding_response(std::string_view body);

// The body of one batch: {"model", "input"} and nothing else.
nlohmann::json build_embeddings_body(std::string_view model, const std::vector<std::string>& texts,
                                     std::size_t begin, std::size_t end);

// Orders one batch's elements by index and checks them: one vector per text,
// indexes 0…n-1, non-empty and finite, and one dimension within the batch and
// with `dimension` (the length of the vectors already collected), when known.
Result<std::vector<Vector>> check_embedding_batch(std::vector<EmbeddingData> data, std::size_t batch_texts,
                                                  std::optional<std::size_t> dimension);

// One vector per text, in input order, in batches of 32 sent one after
// another through the shared "LLM" client; the first failure ends the call and
// no partial result is returned. An absent or empty key sends no Authorization.
Result<std::vector<Vector>> fetch_openai_embeddings(std::string_view base_url, std::string_view model,
                                                    const std::vector<std::string>& texts,
                                                    const std::optional<std::string>& api_key);

}  // namespace orvik::embeddings
