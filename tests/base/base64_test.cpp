#include "base/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64, RoundTripsPaddingAndLineBreaks) {
    std::string out;
    for (const char* s : {"", "a", "ab", "abc", "abcd", "\xff\x00\x80"}) {
        ASSERT_TRUE(base::Base64Decode(base::Base64Encode(s), out));
        EXPECT_EQ(out, s);
    }
    ASSERT_TRUE(base::Base64Decode("YW\r\nJj ZA", out)); // MIME lines, padding left off
    EXPECT_EQ(out, "abcd");
    EXPECT_FALSE(base::Base64Decode("YWJjZ", out));
    EXPECT_FALSE(base::Base64Decode("YQ==YQ==", out));
    EXPECT_FALSE(base::Base64Decode("YQ===", out));
    EXPECT_FALSE(base::Base64Decode("Y*==", out));
    EXPECT_EQ(base::Base64Encode("user:secret"), "dXNlcjpzZWNyZXQ=");
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    for (size_t len : {size_t{1}, size_t{2}, size_t{3}, size_t{255}, size_t{256}}) {
        std::string out;
        ASSERT_TRUE(base::Base64Decode(base::Base64Encode(bytes.substr(0, len)), out));
        EXPECT_EQ(out, bytes.substr(0, len));
    }
}

// The block decoder behind the catalog reader: both builds must count and reject alike.
TEST(Base64, BlockDecoderCountsPaddingAndRejectsStrayCharacters) {
    const struct {
        const char* in;
        int result;
        const char* bytes;
    } cases[] = {
        {"YWJj", 3, "abc"},    {"YQ==", 3, "a\0\0"}, // padded positions decode as zero bytes
        {"YWI=", 3, "ab\0"},   {"YWJjZA==", 6, "abcd\0\0"},
        {"Y*==", -1, nullptr}, {"YWJ", -1, nullptr}, // not whole groups
    };
    for (const auto& c : cases) {
        std::string in(c.in);
        unsigned char out[16] = {};
        int n = base::DecodeBase64Block(out, reinterpret_cast<const unsigned char*>(in.data()),
                                        static_cast<int>(in.size()));
        EXPECT_EQ(n, c.result) << c.in;
        if (c.bytes != nullptr && n > 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)),
                      std::string(c.bytes, static_cast<size_t>(n)))
                << c.in;
        }
    }
}

} // namespace
