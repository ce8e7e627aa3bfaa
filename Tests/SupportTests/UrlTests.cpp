#include "Support/Url.hpp"

#include <gtest/gtest.h>

using namespace corvel;

TEST(Url, OnlyTheUnreservedAsciiCharactersStayAsTheyAre) {
    EXPECT_EQ(percentEncoded(""), "");
    EXPECT_EQ(percentEncoded("AZaz09-._~"), "AZaz09-._~");
    // Delimiters, space, line feed, "%" itself and every byte of a multi-byte character.
    EXPECT_EQ(percentEncoded("a b/c?d#e%f\n"), "a%20b%2Fc%3Fd%23e%25f%0A");
    EXPECT_EQ(percentEncoded("caf\xC3\xA9"), "caf%C3%A9");
    EXPECT_EQ(percentEncoded(std::string_view("\0\xff", 2)), "%00%FF");
}
