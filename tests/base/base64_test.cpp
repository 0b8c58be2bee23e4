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

} // namespace
