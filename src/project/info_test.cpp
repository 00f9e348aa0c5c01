/*
 * Checks the text functions behind the information commands on plain maps and strings, with no
 * server or files. Each test walks a table of cases and names the failing one where the case
 * carries a name. formatCredentials and formatStatus are compared as whole texts, blanks and empty
 * lines included, while appendAuthorizedKey is checked both for the list it returns and for its
 * refusal of a duplicate.
 */
#include "project/info.h"

#include <gtest/gtest.h>

namespace {

using namespace pelornctl::project;

// The part of the output that does not depend on the secret; the user name admin in it is fixed.
// Each case supplies only the tail that follows.
const std::string header =
    "Warning:\n\tThe following are credentials only for the initial state of the platform.\n"
    "\tAny credential updates via the console will not be reflected here.\n\n"
    "Console Credentials:\n Username: admin\n";

TEST(FormatCredentials, PrintsEachKeyFollowedByAnEmptyLine) {
    struct Case {
        const char* name;
        DataMap secret;
        std::string tail;
    };
    // A missing entry prints as an empty value instead of failing, so an empty secret still gives
    // every heading. In the second case the line break and blank before the first key are dropped,
    // and each of the two keys is followed by an empty line.
    const Case cases[] = {
        {"fresh project",
         {{"auth.admin.password", "Pass12"},
          {"postgres.user", "admin"},
          {"postgres.password", "pg"},
          {"ssh.authorizedKeys", " "}},
         " Password: Pass12\n\nPostgres Credentials:\n Username: admin\n Password: pg\n\n"
         "SSH Authorized Keys:\n <none>\n"},
        {"two keys",
         {{"auth.admin.password", "p"}, {"ssh.authorizedKeys", "\n ssh-rsa AAA a@x\nssh-rsa BBB b@y\n"}},
         " Password: p\n\nPostgres Credentials:\n Username: \n Password: \n\n"
         "SSH Authorized Keys:\nssh-rsa AAA a@x\n\nssh-rsa BBB b@y\n\n"},
        {"nothing stored",
         {},
         " Password: \n\nPostgres Credentials:\n Username: \n Password: \n\n"
         "SSH Authorized Keys:\n <none>\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatCredentials(c.secret), header + c.tail) << c.name;
    }
}

// A tag is followed by one blank, and the replacement text Not Found by two. An empty tag
// therefore leaves two blanks after the colon, which is how it differs from a record that cannot
// be decoded.
TEST(FormatStatus, NamesWhatNoRecordDecodesFrom) {
    struct Case {
        DataMap status;
        const char* want;
    };
    // The JSON value null decodes to an empty record, so its tag is empty, whereas a list, a bare
    // text, broken JSON, a tag of type number or a missing key gives Not Found.
    const Case cases[] = {
        {{{"sync", R"({"summary": {"tag": "Applying"}})"},
          {"init", R"({"summary": {"tag": "Initialised"}})"}},
         "Service Status: Applying \nInit Status: Initialised \n"},
        {{{"sync", R"(["Synced"])"}, {"init", R"("Initialised")"}},
         "Service Status: Not Found  \nInit Status: Not Found  \n"},
        {{{"sync", "null"}, {"init", "{"}}, "Service Status:  \nInit Status: Not Found  \n"},
        // JSON that is not a status record, and nulls that read as empty texts.
        {{{"sync", R"({"summary": "x"})"}, {"init", R"({"summary": {"tag": 5}})"}},
         "Service Status: Not Found  \nInit Status: Not Found  \n"},
        {{{"sync", R"({"summary": {"tag": "Synced", "contents": null}, "platformVersion": null})"},
          {"init", R"({"summary": {"tag": null}})"}},
         "Service Status: Synced \nInit Status:  \n"},
        {{}, "Service Status: Not Found  \nInit Status: Not Found  \n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatStatus(c.status), c.want);
    }
}

TEST(AppendAuthorizedKey, KeepsOneKeyPerLine) {
    struct Case {
        const char* name;
        const char* keys;
        const char* key;
        const char* want;
    };
    // A line break is added only between keys: the second case keeps its key without one at the
    // end, and the last gets one after a@x so that the new key starts its own line.
    const Case cases[] = {
        {"the placeholder is dropped", " ", "ssh-rsa AAA a@x\n", "ssh-rsa AAA a@x\n"},
        {"empty list", "", "ssh-rsa AAA a@x", "ssh-rsa AAA a@x"},
        {"appended after a line break", "ssh-rsa AAA a@x\n", "ssh-rsa BBB b@y\n",
         "ssh-rsa AAA a@x\nssh-rsa BBB b@y\n"},
        {"a missing line break is added", "ssh-rsa AAA a@x", "ssh-rsa BBB b@y\n",
         "ssh-rsa AAA a@x\nssh-rsa BBB b@y\n"},
    };
    for (const auto& c : cases) {
        auto keys = appendAuthorizedKey(c.keys, c.key);
        ASSERT_TRUE(keys) << c.name;
        EXPECT_EQ(*keys, c.want) << c.name;
    }
}

// The key is found both as the sole entry and in the middle of a list.
TEST(AppendAuthorizedKey, RefusesAKeyAlreadyThere) {
    for (const char* keys : {"ssh-rsa AAA a@x\n", "ssh-rsa BBB b@y\nssh-rsa AAA a@x\nssh-rsa CCC c@z\n"}) {
        auto result = appendAuthorizedKey(keys, "ssh-rsa AAA a@x\n");
        ASSERT_FALSE(result) << keys;
        EXPECT_EQ(result.error().message(), "Public Key already present");
    }
}

} // namespace
