#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvik::core {

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
// None when the text is not padded standard base64 (line breaks and spaces
// around it are ignored).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace orvik::core
