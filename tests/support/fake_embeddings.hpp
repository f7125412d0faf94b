#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_model_server.hpp"

namespace orvik::testing {

// An OpenAI-compatible embeddings server: POST /v1/embeddings. Each text gets
// a deterministic vector (`fake_embedding`); faults are switched on per batch.
class FakeEmbeddings : public FakeModelServer {
public:
    enum class Fault {
        None,
        ReversedOrder,   // "data" in reverse index order (still valid)
        DuplicateIndex,  // the second element repeats index 0
        MissingElement,  // one element fewer than texts
        EmptyVector,     // the first embedding is []
        HugeNumber,      // a number beyond the 32-bit float range (1e39)
        NoIndex,         // elements without "index"
    };

    explicit FakeEmbeddings(std::size_t dimension = 8);

    // The fault of the batch with this position (0 = first request).
    void set_fault(std::size_t batch, Fault fault);
    // From this batch on, vectors have `dimension` numbers.
    void change_dimension(std::size_t from_batch, std::size_t dimension);

    // How many batches (requests) were answered.
    std::size_t batch_count() const { return request_count(); }

private:
    ScriptedReply answer(const ReceivedRequest& request);

    std::mutex config_mutex_;
    std::size_t dimension_;
    std::size_t changed_from_ = static_cast<std::size_t>(-1);
    std::size_t changed_dimension_ = 0;
    std::vector<Fault> faults_;
    std::size_t answered_ = 0;
};

// The vector the fake gives `text`: `dimension` numbers derived from its bytes.
std::vector<float> fake_embedding(const std::string& text, std::size_t dimension);

}  // namespace orvik::testing
