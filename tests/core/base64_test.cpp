/*
 * Checks that encoding round-trips empty, short and binary input, and that decoding skips newlines
 * but refuses missing or extra padding, characters outside the standard alphabet, and data after
 * padding.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

namespace orvik::core {
namespace {

TEST(Base64, RoundTripsAndRefusesWhatIsNotStandardPaddedBase64) {
    for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                              std::string("\0\xff\x10 binary", 10)}) {
        auto decoded = base64_decode(base64_encode(bytes));
        ASSERT_TRUE(decoded) << bytes;
        EXPECT_EQ(*decoded, bytes);
    }
    EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
    EXPECT_EQ(base64_decode("Zm9v\nYg==\n"), "foob");
    for (const char* bad : {"Zm9vYg=", "Zm9vYg", "Zm9v-g==", "Zg=a", "Z===", "Zm9vYg==Zm9v"})
        EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace orvik::core
