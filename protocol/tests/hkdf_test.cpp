/*
 * Checks HKDF over SHA-256 against known vectors and at the edges of its output length. The vector
 * test runs extraction alone before the one-call form on the same inputs, so a wrong first stage
 * shows up apart from a wrong expansion. The length test expands one fixed key to several sizes
 * and compares the results.
 */
#include "hkdf.h"

#include <gtest/gtest.h>

#include "hex.h"

namespace protocol {
namespace {

using testing_support::from_hex;
using testing_support::to_hex;

// Both ends are included, so range(0x00, 0x0c) gives 13 bytes. The counter is an int because an
// 8-bit one would wrap to 0 after 0xff and never pass it.
Bytes range(int first, int last) {
    Bytes bytes;
    for (int b = first; b <= last; ++b) bytes.push_back(static_cast<std::uint8_t>(b));
    return bytes;
}

TEST(Hkdf, Rfc5869TestVectors) {
    struct Case {
        const char* name;
        Bytes ikm;
        Bytes salt;
        Bytes info;
        std::size_t length;
        const char* prk;
        const char* okm;
    };
    const Case cases[] = {
        {"basic", Bytes(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"longer inputs and outputs", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"no salt and no info", Bytes(22, 0x0b), {}, {}, 42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The salt comes first here though ikm comes first in Case; both are Bytes, so swapped
        // arguments would still compile.
        const Prk prk = hkdf_extract(c.salt, c.ikm);
        EXPECT_EQ(to_hex(Bytes(prk.begin(), prk.end())), c.prk);
        auto okm = hkdf_sha256(c.salt, c.ikm, c.info, c.length);
        ASSERT_TRUE(okm);
        EXPECT_EQ(to_hex(*okm), c.okm);
    }
}

TEST(Hkdf, OutputLengthLimit) {
    // HKDF numbers its 32-byte blocks with a single byte, so 255 * 32 = 8160 bytes is the longest
    // output.
    const Prk prk = hkdf_extract({}, Bytes(32, 1));
    auto longest = hkdf_expand(prk, {}, 255 * 32);
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->size(), 255u * 32);
    // 33 bytes take one whole block and one byte of the next, so this checks the cut inside a
    // block.
    auto shorter = hkdf_expand(prk, {}, 33);
    ASSERT_TRUE(shorter);
    EXPECT_TRUE(std::equal(shorter->begin(), shorter->end(), longest->begin()));

    auto too_long = hkdf_expand(prk, {}, 255 * 32 + 1);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), (IoError{ErrorKind::Other, "hkdf"}));
    auto empty = hkdf_expand(prk, {}, 0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace protocol
