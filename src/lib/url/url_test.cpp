#include "lib/url/url.h"

#include <gtest/gtest.h>

namespace lib::url {
namespace {

TEST(CheckURL, AcceptsAbsoluteAndRelative) {
    for (const char* text : {"https://example.test/tessmoor.iso", "file:///tmp/x.iso", "x.iso", "/a/b:c", "",
                             "http://h:8080/p?q=a:b#f", "a+b.c-d:rest", "%41bc"}) {
        EXPECT_TRUE(checkURL(text).has_value()) << text;
    }
}

TEST(CheckURL, RefusesWhatNoURLIs) {
    for (const char* text : {"://x", ":", "1http://x", "a b:c", "http://h/\x01", "http://h/%zz", "100%",
                             "ht%tp://x", "del\x7f"}) {
        EXPECT_FALSE(checkURL(text).has_value()) << text;
    }
}

} // namespace
} // namespace lib::url
