/*
 * Tests the stored login pages on the ways they are reached: read directly, looked up by path, and
 * parsed and rendered through a Renderer. The last test feeds small texts straight to
 * Renderer::add, so the template rules are checked without the stored pages.
 */
#include "auth/pages.h"

#include <gtest/gtest.h>

namespace {

using namespace pelornctl::auth;

TEST(Pages, StoredPagesAndTheirInfo) {
    auto success = templatesSuccessHtml();
    ASSERT_TRUE(success) << success.error().message();
    EXPECT_EQ(success->info.name, "templates/success.html");
    EXPECT_EQ(success->info.size, 222);
    EXPECT_EQ(success->info.mode, 0664u);
    EXPECT_TRUE(success->bytes.starts_with("<!DOCTYPE html>"));
    auto failure = templatesFailureHtmlBytes();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->size(), 162u);
    EXPECT_NE(failure->find("{{.Error}}"), std::string::npos);

    // Both spellings must reach the same stored bytes, which holds when the back slash is turned
    // into a slash before the lookup.
    EXPECT_EQ(*Asset("templates\\success.html"), success->bytes);
    EXPECT_EQ(Asset("templates/none.html").error().message(), "Asset templates/none.html not found");
    EXPECT_EQ(bindataRead("not gzip", "templates/x.html").error().message(),
              "Read \"templates/x.html\": gzip: invalid or truncated data");
}

TEST(Pages, FailurePageShowsTheErrorEscaped) {
    auto renderer = loadTemplates({"success.html", "failure.html"});
    ASSERT_TRUE(renderer) << renderer.error().message();
    auto html = renderer->render("failure.html", {{"Error", "<script>alert('x')</script> & \"more\""}});
    ASSERT_TRUE(html);
    EXPECT_NE(
        html->find(
            "The login has failed. &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;more&#34;"),
        std::string::npos)
        << *html;
    // An empty map is enough here: the success page must come out byte for byte as stored.
    EXPECT_EQ(*renderer->render("success.html", {}), *templatesSuccessHtmlBytes());
    EXPECT_FALSE(loadTemplates({"missing.html"}));
}

TEST(Pages, OnlyPlainFieldActionsParse) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"a {{.Error}} b {{ .Other }}", true}, {"no actions", true}, {"{{.Error", false},
        {"{{template \"x\"}}", false},         {"{{.}}", false},
    };
    for (const auto& c : cases) {
        Renderer r;
        EXPECT_EQ(r.add("p", c.text).has_value(), c.ok) << c.text;
    }
    // A field without an entry in the data renders as empty text and is no error, so Missing
    // leaves nothing between the bar and the bracket.
    Renderer r;
    ASSERT_TRUE(r.add("p", "[{{.Error}}|{{ .Missing }}]"));
    EXPECT_EQ(*r.render("p", {{"Error", "e"}}), "[e|]");
}

} // namespace
