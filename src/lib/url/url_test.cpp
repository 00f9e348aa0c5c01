/*
 * Runs tables of texts through checkURL and normalize: what is accepted, what is refused, and the
 * exact normal form.
 */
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

TEST(Normalize, WritesTheNormalForm) {
    struct Case {
        const char* in;
        const char* want;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"http://192.168.99.100:30080", "http://192.168.99.100:30080"},
             {"HTTP://192.168.99.100:30080", "http://192.168.99.100:30080"},
             {"tcp://10.0.0.1:2376", "tcp://10.0.0.1:2376"},
             {"http://h:1/a b", "http://h:1/a%20b"},
             {"http://h:1/caf\xc3\xa9", "http://h:1/caf%C3%A9"},
             {"http://h:1/%41b", "http://h:1/%41b"},
             {"http://h/p?q=a b&x", "http://h/p?q=a b&x"},
             {"http://h/p#", "http://h/p"},
             {"http://h/p#f g", "http://h/p#f%20g"},
             {"http://[::1]:8080/", "http://[::1]:8080/"},
             {"http://user@h:/", "http://user@h:/"},
             {"mailto:Someone@Example", "mailto:Someone@Example"},
             {"x/y", "x/y"},
         }) {
        auto got = normalize(c.in);
        // The streamed text is evaluated only when the check fails, so error() is not called on a
        // result that holds a value.
        ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
        // "%41b" stays as it is because its path needs no escaping, the blank in the query stays
        // while those in path and fragment become "%20", and the empty port of "user@h:" is kept.
        EXPECT_EQ(*got, c.want) << c.in;
    }
}

TEST(Normalize, RefusesBadPortsHostsAndWhatCheckURLRefuses) {
    struct Case {
        const char* in;
        const char* error;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"http://h:8o/", "parse \"http://h:8o/\": invalid port \":8o\" after host"},
             {"http://a b:1", "parse \"http://a b:1\": invalid character \" \" in host name"},
             {"http://h/%zz", "invalid URL escape"},
             {"://x", "missing protocol scheme"},
             {"192.168.99.100:30080", "first path segment in URL cannot contain colon"},
             {"http://h/\x01", "invalid control character in URL"},
         }) {
        auto got = normalize(c.in);
        ASSERT_FALSE(got.has_value()) << c.in;
        // Looks for a part of the message, since some rows leave out its "parse ..." start.
        EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
}

} // namespace
} // namespace lib::url
