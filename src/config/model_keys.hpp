#pragma once

// The API keys of the page's language models, one credential per model id.
// The ids of the last pruning sync are kept in the settings store, so a
// later one knows which models went away.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/store_file.hpp"
#include "core/result.hpp"
#include "json/reader.hpp"

namespace orvik::config {

inline constexpr std::string_view kModelApiKeyIds = "modelApiKeyIds";

struct ModelSecret {
    std::string id;
    std::string api_key;  // "" when the model has none
};

Result<ModelSecret> read_model_secret(json::Node value);

// The previous ids missing from the current list, in the previous order.
std::vector<std::string> diff_model_ids(const std::vector<std::string>& previous,
                                        const std::vector<std::string>& current);

// Each id with a stored, non-empty key. Blocks on the credential store.
Result<std::map<std::string, std::string>> get_model_api_keys(const std::vector<std::string>& ids);

// Writes every model's key ("" deletes it). With `prune`, first clears the
// keys of models the last pruning sync listed and `models` no longer does,
// and records the current ids. Blocks on the credential store.
Status sync_model_api_keys(StoreFile& store, const std::vector<ModelSecret>& models, bool prune);

}  // namespace orvik::config
