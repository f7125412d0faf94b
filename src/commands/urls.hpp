#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "local_files/indexing_roots.hpp"

namespace orvik::commands {

// What `open_url` hands to the opener for `url`: the normalised URL, or for
// a file the canonical path. Otherwise the refusal text.
Result<std::string> checked_open_target(std::string_view url, const local_files::ApprovedRoots& approved);

struct ConnectivityProbe {
    std::string url;
    std::optional<std::string> bearer_token{};
    std::optional<std::string> authorization{};
    std::optional<std::map<std::string, std::string>> extra_headers{};
};

struct ConnectivityResult {
    int status = 0;
    std::string body;
};

inline constexpr std::size_t kProbeReadBytes = 8192;
inline constexpr std::size_t kProbeBodyChars = 500;

Result<ConnectivityResult> test_url_connectivity(const ConnectivityProbe& probe);

}  // namespace orvik::commands
