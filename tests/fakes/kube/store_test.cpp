// The double's own rules that the client tests do not reach.
#include "fakes/kube/store.h"

#include <gtest/gtest.h>

namespace {

using fakes::kube::Json;
using fakes::kube::Selector;

// The labels hold no owner, so both !owner and owner!=x match: != is also satisfied by a label
// that is absent. Requirements joined by commas must all hold, so tier=back fails the whole text
// although app=web matches, while a comma inside the brackets only separates values.
TEST(KubeDoubleSelector, ReadsEverySelectorForm) {
    Json labels = {{"app", "web"}, {"tier", "front"}};
    const std::pair<const char*, bool> cases[] = {
        {"", true},
        {"app=web", true},
        {"app==web", true},
        {"app=db", false},
        {"app!=db", true},
        {"app!=web", false},
        {"tier", true},
        {"owner", false},
        {"!owner", true},
        {"!app", false},
        {"app in (db, web)", true},
        {"app in (db)", false},
        {"app notin (db)", true},
        {"app=web,tier=front", true},
        {"app=web,tier=back", false},
        {"owner!=x", true},
    };
    for (const auto& [text, expected] : cases) {
        auto s = Selector::parse(text);
        // Stops the test here, because the next line dereferences the result.
        ASSERT_TRUE(s) << text;
        EXPECT_EQ(s->matches(labels), expected) << text;
    }
    for (const char* bad : {",", "=x", "app in (x"}) {
        EXPECT_FALSE(Selector::parse(bad)) << bad;
    }
}

TEST(KubeDoubleStore, DeletingANamespaceDeletesWhatIsInIt) {
    fakes::kube::Store store;
    ASSERT_EQ(store.create("namespaces", "", {{"metadata", {{"name", "team"}}}}).code, 201);
    // The test never created this account; it comes with the namespace.
    EXPECT_EQ(store.get("serviceaccounts", "team", "default").code, 200);
    ASSERT_EQ(store.create("configmaps", "team", {{"metadata", {{"name", "c"}}}}).code, 201);
    // With no start version the watch begins with the existing c, which must be popped before the
    // deletion can be read. The zero waits also require each event to be queued by the time the
    // store call returns.
    auto watch = store.subscribe({"configmaps", "team", {}, "", "v1", std::nullopt});
    ASSERT_TRUE(watch->pop(std::chrono::milliseconds(0))); // ADDED c

    EXPECT_EQ(store.remove("namespaces", "", "team").code, 200);
    EXPECT_FALSE(store.namespaceExists("team"));
    EXPECT_EQ(store.get("configmaps", "team", "c").code, 404);
    auto deleted = watch->pop(std::chrono::milliseconds(0));
    ASSERT_TRUE(deleted);
    EXPECT_EQ(Json::parse(*deleted)["type"], "DELETED");
}

TEST(KubeDoubleStore, VersionsGrowAndUpdatesKeepIdentity) {
    fakes::kube::Store store;
    auto a = store.create("configmaps", "default", {{"metadata", {{"name", "a"}}}}).body;
    auto b = store.put("configmaps", "default", {{"metadata", {{"name", "a"}}}, {"data", {{"k", "v"}}}});
    // Versions are decimal strings and have to be compared as numbers: as text, "1000" would sort
    // before "999".
    EXPECT_LT(std::stol(a["metadata"]["resourceVersion"].get<std::string>()),
              std::stol(b["metadata"]["resourceVersion"].get<std::string>()));
    EXPECT_EQ(a["metadata"]["uid"], b["metadata"]["uid"]);
    EXPECT_EQ(a["metadata"]["creationTimestamp"], b["metadata"]["creationTimestamp"]);
    // The object a still carries the version from its creation, which the put has since replaced.
    auto stale = store.update("configmaps", "default", "a", a);
    EXPECT_EQ(stale.code, 409);
    EXPECT_EQ(stale.body["reason"], "Conflict");
}

} // namespace
