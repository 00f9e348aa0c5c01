/*
 * Checks both directions on the same pairs, covering groups of one, two and three bytes, then the
 * inputs the decoder must refuse.
 */
#include "lib/kube/base64.h"

#include <gtest/gtest.h>

namespace {

using lib::kube::base64Decode;
using lib::kube::base64Encode;

TEST(Base64, EncodesAndDecodesEveryPaddingLength) {
    // The explicit length 3 keeps the bytes of the last case, whose first is NUL and would
    // otherwise end the string.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},        {" ", "IA=="},         {"ab", "YWI="},
        {"abc", "YWJj"}, {"admin", "YWRtaW4="}, {std::string("\0\xff\x10", 3), "AP8Q"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base64Encode(bytes), text);
        auto back = base64Decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, bytes);
    }
    EXPECT_EQ(base64Decode("YWJj\nYWI=\r\n").value(), "abcab");
}

TEST(Base64, RejectsWhatIsNotPaddedStandardBase64) {
    for (const char* bad : {"YWI", "YW=j", "YWJj====", "YW_j", "Y WJ", "=AAA", "YWI=YWJj"}) {
        EXPECT_FALSE(base64Decode(bad)) << bad;
    }
}

} // namespace
