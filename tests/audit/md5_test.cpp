// The exported MD5 functions against the test suite of RFC 1321, whole and
// fed in pieces.
#include "md5.h"

#include <gtest/gtest.h>

#include <string>

#include "reports.h"

namespace {

struct DigestCase {
    std::string input;
    const char *digest;
};

const DigestCase kRfc1321Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890"
     "1234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

std::string Digest(const std::string &input, size_t piece) {
    MD5_CTX context;
    MD5Init(&context);
    for (size_t at = 0; at < input.size(); at += piece) {
        size_t n = std::min(piece, input.size() - at);
        MD5Update(&context, reinterpret_cast<const unsigned char *>(input.data() + at),
                  static_cast<unsigned int>(n));
    }
    unsigned char digest[MD5_DIGEST_SIZE];
    MD5Final(digest, &context);
    char text[DIGEST_TEXT_LENGTH + 1];
    FormatDigestText(digest, text);
    return text;
}

TEST(AuditMd5Test, Rfc1321SuiteWholeAndInPieces) {
    for (const DigestCase &c : kRfc1321Suite) {
        SCOPED_TRACE(c.input);
        for (size_t piece : {size_t(1000), size_t(1), size_t(7), size_t(64)})
            EXPECT_EQ(c.digest, Digest(c.input, piece)) << "pieces of " << piece;
    }
}

TEST(AuditMd5Test, BytesAfterANulCount) {
    std::string withNul("a\0b", 3);
    EXPECT_NE(Digest("a", 1000), Digest(withNul, 1000));
    EXPECT_EQ(Digest(withNul, 1), Digest(withNul, 1000));
}

}  // namespace
