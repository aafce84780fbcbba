// Text helpers: they stand in for snprintf in the installer, so they must
// cut and count exactly as it does.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace {

// The two texts make 18 characters. Size 40 holds them all, 8 just DISPLAY and its terminator, 7
// cuts to DISPLA, and 1 leaves an empty string.
TEST(Text, CopiesAndAppendsAsFarAsTheBufferGoesLikeSnprintf)
{
    struct Case {
        const char *first, *second;
        size_t size;
    } cases[] = {
        {"DISPLAY", "WELCOME.ANS", 40}, {"DISPLAY", "WELCOME.ANS", 8},  {"DISPLAY", "WELCOME.ANS", 7},
        {"DISPLAY", "WELCOME.ANS", 1},  {"", "", 5},                    {"A", "B", 3},
    };
    for (const Case &c : cases) {
        char ours[64], theirs[64];
        text_copy(ours, c.size, c.first);
        // The size is that of the whole buffer, not of the room left behind the first text.
        text_append(ours, c.size, c.second);
        snprintf(theirs, c.size, "%s%s", c.first, c.second);
        EXPECT_STREQ(ours, theirs) << c.first << " + " << c.second << " in " << c.size << " bytes";
    }
}

TEST(Text, WritesDecimalsLikeSnprintf)
{
    // INT64_MIN is the hard one: its positive counterpart does not fit into int64_t, so plain
    // negation would overflow.
    const int64_t values[] = {0, 7, 10, 25, 80, 1234567890123, -1, -80, INT64_MAX, INT64_MIN};
    for (int64_t value : values) {
        char ours[TEXT_DECIMAL_SIZE], theirs[32];
        int length = text_decimal(value, ours);
        snprintf(theirs, sizeof theirs, "%lld", (long long)value);
        EXPECT_STREQ(ours, theirs);
        // The length returned leaves out the terminator.
        EXPECT_EQ(length, (int)strlen(theirs)) << theirs;
    }
}

}  // namespace
