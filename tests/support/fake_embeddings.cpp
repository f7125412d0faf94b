/*
 * Serves POST /v1/embeddings with vectors that depend only on each input text's bytes, so a test
 * can recompute the expected vector with fake_embedding. Each well-formed request takes the next
 * batch number. That number picks the scripted fault and the vector length. The reply is built as
 * JSON and then damaged as that fault says.
 */
#include "support/fake_embeddings.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace orvik::testing {

// Hashes the bytes into a 32-bit seed, then steps the seed once per component, so the same text
// and dimension always give the same vector.
std::vector<float> fake_embedding(const std::string& text, std::size_t dimension) {
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
    std::vector<float> vector(dimension);
    for (std::size_t i = 0; i < dimension; ++i) {
        hash = hash * 1103515245u + 12345u;
        // hash % 2001 is 0..2000, so each component lies in [-1, 1] in steps of 0.001: 0 gives
        // -1.0 and 1500 gives 0.5.
        vector[i] = static_cast<float>(hash % 2001) / 1000.0f - 1.0f;  // exact in JSON round trips
    }
    return vector;
}

FakeEmbeddings::FakeEmbeddings(std::size_t dimension) : dimension_(dimension) {
    route("POST", "/v1/embeddings", [this](const RecordedRequest& request) { return answer(request); });
}

void FakeEmbeddings::set_fault(std::size_t batch, Fault fault) {
    std::lock_guard lock(config_mutex_);
    // Batches in between that were never set become None: set_fault(3, f) on an empty list gives
    // [None, None, None, f].
    if (faults_.size() <= batch) faults_.resize(batch + 1, Fault::None);
    faults_[batch] = fault;
}

void FakeEmbeddings::change_dimension(std::size_t from_batch, std::size_t dimension) {
    std::lock_guard lock(config_mutex_);
    changed_from_ = from_batch;
    changed_dimension_ = dimension;
}

Reply FakeEmbeddings::answer(const RecordedRequest& request) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("input") || !body["input"].is_array())
        return Reply::json(400, R"({"error":{"message":"input must be an array"}})");
    Fault fault = Fault::None;
    std::size_t dimension = 0;
    {
        std::lock_guard lock(config_mutex_);
        // Only requests that pass the input check take a batch number, so a 400 does not advance
        // it. changed_from_ defaults to the largest size_t, so without change_dimension every
        // batch uses dimension_. After change_dimension(2, 4), batches 0 and 1 keep dimension_ and
        // batch 2 onward get 4 numbers.
        auto batch = answered_++;
        if (batch < faults_.size()) fault = faults_[batch];
        dimension = batch >= changed_from_ ? changed_dimension_ : dimension_;
    }
    auto data = nlohmann::json::array();
    std::size_t index = 0;
    for (const auto& text : body["input"]) {
        nlohmann::json element = {{"object", "embedding"},
                                  {"embedding", fake_embedding(text.get<std::string>(), dimension)},
                                  {"index", index++}};
        data.push_back(std::move(element));
    }
    switch (fault) {
        case Fault::None:
            break;
        case Fault::ReversedOrder:
            std::reverse(data.begin(), data.end());
            break;
        case Fault::DuplicateIndex:
            if (data.size() > 1) data[1]["index"] = 0;
            break;
        case Fault::MissingElement:
            if (!data.empty()) data.erase(data.size() - 1);
            break;
        case Fault::EmptyVector:
            if (!data.empty()) data[0]["embedding"] = nlohmann::json::array();
            break;
        case Fault::NoIndex:
            for (auto& element : data) element.erase("index");
            break;
        case Fault::HugeNumber:
            break;
    }
    std::string text =
        nlohmann::json{{"object", "list"}, {"data", data}, {"model", body.value("model", "")}}.dump();
    if (fault == Fault::HugeNumber) {
        // JSON can carry a number no 32-bit float holds; splice it in as text.
        auto at = text.find("\"embedding\":[");
        // 13 is the length of "\"embedding\":[", so the number becomes the first component of the
        // first element only. With no elements the text is not found and the reply is left
        // unchanged.
        if (at != std::string::npos) text.insert(at + 13, "1e39,");
    }
    return Reply::json(200, std::move(text));
}

}  // namespace orvik::testing
