#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::http {

struct Header {
    std::string name;
    std::string value;
};

// In the order sent or received; names compare without regard to ASCII case.
using Headers = std::vector<Header>;

// The value of the first header called `name`, if any.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);
bool header_name_equals(std::string_view a, std::string_view b);

// Whole-body reads are capped (a peer must not fill our memory); bodies of
// answers outside 2xx are kept only up to the smaller cap.
inline constexpr std::size_t kDefaultMaxBodyBytes = 64u * 1024 * 1024;
inline constexpr std::size_t kMaxErrorBodyBytes = 64u * 1024;

struct Response {
    int status = 0;
    std::string reason;  // as the server sent it; empty when it sent none
    Headers headers;
    std::string body;
    std::string url;  // the final URL, after redirects
    bool body_truncated = false;
    // Set for an answer outside 2xx whose body could not be read to its end.
    std::optional<std::string> body_error;

    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
    bool success() const { return status >= 200 && status <= 299; }
};

}  // namespace orvik::http
