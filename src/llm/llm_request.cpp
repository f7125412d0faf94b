#include "llm/llm_request.hpp"

namespace orvik::llm {

std::string endpoint_url(std::string_view base_url, std::string_view path) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    std::string url(base_url);
    url.append(path);
    return url;
}

}  // namespace orvik::llm
