/*
 * Standard padded base64 on top of OpenSSL's EVP block functions. The decoder checks alphabet,
 * length and padding itself before calling OpenSSL, then removes the zero bytes OpenSSL reports
 * for padding.
 */
#include "core/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace orvik::core {

std::string base64_encode(std::string_view bytes) {
    // Four characters per started 3-byte group, plus one for the NUL that EVP_EncodeBlock writes.
    // For 5 bytes the buffer is 4*((5+2)/3)+1 = 9, and it is resized to the returned 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(std::max(length, 0)));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        // Whitespace is dropped anywhere in the text, not only at its ends. Any other character
        // outside the alphabet rejects the whole input.
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '/' || c == '=';
        if (!ok) return std::nullopt;
        clean.push_back(c);
    }
    if (clean.size() % 4 != 0) return std::nullopt;
    auto first_pad = clean.find('=');
    // '=' may fill only the last one or two places, with nothing after it: "QQ==" passes, "Q==="
    // (three pads) and "QQ=A" fail.
    if (first_pad != std::string::npos &&
        (clean.size() - first_pad > 2 || clean.find_first_not_of('=', first_pad) != std::string::npos))
        return std::nullopt;
    std::string out(clean.size() / 4 * 3, '\0');
    int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (length < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t padding = first_pad == std::string::npos ? 0 : clean.size() - first_pad;
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

}  // namespace orvik::core
