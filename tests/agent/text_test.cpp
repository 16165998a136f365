// The small text helpers: case-blind equality, bounded copies and the
// decimal reading used for privacy levels.
#include "text.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

namespace {

TEST(EqualsIgnoreCaseTest, Table) {
    const struct {
        const char *a;
        const char *b;
        int expected;
    } cases[] = {
        {"acme.example", "ACME.Example", 1},
        {"", "", 1},
        {"acme", "acme.example", 0},
        {"acme.example", "acme", 0},
        {"", "a", 0},
        {"a", "", 0},
        {"[", "{", 0},  // folding touches letters only
        {"@", "`", 0},
        {"\xc4", "\xe4", 0},  // bytes beyond ASCII compare as they are
        {"\xe4x", "\xe4X", 1},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.a) + " / " + tc.b);
        EXPECT_EQ(EqualsIgnoreCase(tc.a, tc.b), tc.expected);
        EXPECT_EQ(EqualsIgnoreCase(tc.b, tc.a), tc.expected);
    }
}

TEST(CopyTextTest, CutsAndTerminates) {
    char out[8];
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(CopyText(out, 4, "abcdef"), 3u);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(out[4], 'Z');
    EXPECT_EQ(CopyText(out, sizeof out, "ab"), 2u);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(CopyText(out, 1, "ab"), 0u);
    EXPECT_STREQ(out, "");
    out[0] = 'Q';
    EXPECT_EQ(CopyText(out, 0, "ab"), 0u);
    EXPECT_EQ(out[0], 'Q');
}

TEST(ReadDecimalTest, Table) {
    const struct {
        const char *text;
        int expected;
    } cases[] = {
        {"2", 2},
        {"  7", 7},
        {"+3", 3},
        {"-1", -1},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {" - 4", 0},
        {"0002", 2},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"99999999999999999999", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-99999999999999999999", INT_MIN},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.text);
        EXPECT_EQ(ReadDecimal(tc.text), tc.expected);
    }
}

}  // namespace
