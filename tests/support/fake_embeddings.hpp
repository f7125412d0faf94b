#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_peer.hpp"

namespace orvik::testing {

// An OpenAI-compatible embeddings server (POST /v1/embeddings) on loopback.
// Each text gets a deterministic vector (`fake_embedding`); faults are
// switched on per batch, counted from the first request.
class FakeEmbeddings : public HttpPeer {
public:
    enum class Fault {
        None,
        ReversedOrder,   // "data" in reverse index order (still a valid answer)
        DuplicateIndex,  // the second element repeats index 0
        MissingElement,  // one element fewer than texts
        EmptyVector,     // the first embedding is []
        HugeNumber,      // a number beyond the 32-bit float range (1e39)
        NoIndex,         // elements without "index"
    };

    explicit FakeEmbeddings(std::size_t dimension = 8);

    std::string base_url() const { return origin(); }
    void set_fault(std::size_t batch, Fault fault);
    // From this batch on, vectors have `dimension` numbers.
    void change_dimension(std::size_t from_batch, std::size_t dimension);

private:
    Reply answer(const RecordedRequest& request);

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
