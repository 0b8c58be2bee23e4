#include "base/Hash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Hash, KnownVectors) {
    EXPECT_EQ(base::Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(base::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(base::Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(base::Sha1Hex("abc", true), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_EQ(base::Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    base::Hasher sha256(base::HashKind::Sha256);
    sha256.Update("abc");
    EXPECT_EQ(sha256.FinalHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hash, StreamingEqualsOneShotAndResetsAfterFinal) {
    const std::string data(100'003, 'x');
    base::Hasher h(base::HashKind::Md5);
    for (size_t pos = 0; pos < data.size(); pos += 4096)
        h.Update(std::string_view(data).substr(pos, 4096));
    EXPECT_EQ(h.FinalHex(), base::Md5Hex(data));
    // After Final the hasher starts over.
    h.Update("abc");
    EXPECT_EQ(h.FinalHex(), "900150983cd24fb0d6963f7d28e17f72");
    h.Update("abc");
    const std::string raw = h.Final();
    EXPECT_EQ(raw.size(), 16u);
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x90);
}

} // namespace
