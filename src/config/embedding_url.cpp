/*
 * Resolves the base address for embedding requests from the provider choice; any provider other
 * than exactly "openai" gets the LM Studio URL.
 */
#include "config/embedding_url.hpp"

namespace orvik::config {

std::string embedding_base_url(const AppConfig& config) {
    if (config.embedding_provider == "openai")
        return config.embedding_endpoint.empty() ? std::string(kOpenAiBaseUrl) : config.embedding_endpoint;
    return config.lm_studio_url;
}

}  // namespace orvik::config
