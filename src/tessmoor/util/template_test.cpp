/*
 * Checks rendering and syntax checking separately, because an unknown field is an error for
 * renderTemplate but not for parseTemplate. Failures are matched by a part of their message.
 */
#include "tessmoor/util/template.h"

#include <gtest/gtest.h>

#include "fakes/matchers.h"

namespace tessmoor::util {
namespace {

TEST(TemplateTest, FieldsRenderInPlace) {
    const TemplateFields f{{"IP", "192.168.99.100"}, {"Port", "30000"}};
    EXPECT_EQ(renderTemplate("t", "http://{{.IP}}:{{.Port}}", f).value(), "http://192.168.99.100:30000");
    // Blanks inside the braces do not change the field name, and one field may be used repeatedly.
    EXPECT_EQ(renderTemplate("t", "{{ .IP }}/{{.IP}}", f).value(), "192.168.99.100/192.168.99.100");
    EXPECT_EQ(renderTemplate("t", "no fields", f).value(), "no fields");
    EXPECT_EQ(renderTemplate("t", "", f).value(), "");
    EXPECT_THAT(renderTemplate("t", "{{.Host}}", f), fakes::HasError("can't evaluate field Host"));
    EXPECT_THAT(renderTemplate("t", "x{{.IP", f), fakes::HasError("unclosed action"));
    EXPECT_THAT(renderTemplate("t", "{{printf}}", f), fakes::HasError("unsupported action"));
}

TEST(TemplateTest, ParsingChecksTheSyntaxButNotTheFields) {
    // Neither name is defined anywhere, which shows that parsing does not look fields up.
    EXPECT_THAT(parseTemplate("status", "{{.Anything}} and {{.Else}}"), fakes::IsOk());
    EXPECT_THAT(parseTemplate("status", "{{.IP"), fakes::HasError("template: status: unclosed action"));
    // After trimming, the action is empty, so it is unsupported rather than unclosed.
    EXPECT_THAT(parseTemplate("status", "{{ }}"), fakes::HasError("unsupported action"));
}

} // namespace
} // namespace tessmoor::util
