#include "project/forward.h"

#include <gtest/gtest.h>

namespace pelornctl::project {
namespace {

TEST(ForwardArgument, PiecesAndTheirChecks) {
    struct Case {
        std::string arg;
        std::string message; // empty: accepted
    };
    for (const auto& c : std::vector<Case>{
             {"8080:myservice.default:80", ""},
             {"+8080:svc.ns:-80", ""},
             {"8080:myservice:80", "please use the syntax <servicename>.<namespace> in 8080:myservice:80"},
             {"8080:a.b.c:80", "please use the syntax <servicename>.<namespace> in 8080:a.b.c:80"},
             {"8080:.default:80", "please enter the service name and namespace 8080:.default:80"},
             {"8080:svc.:80", "please enter the service name and namespace 8080:svc.:80"},
             {"8080:svc.ns", "forwarding paramters incomplete in 8080:svc.ns"},
             {"1:2:3:4", "forwarding paramters incomplete in 1:2:3:4"},
             {"x:svc.ns:80", "invalid port number in x:svc.ns:80"},
             {"80:svc.ns:8o", "invalid port number in 80:svc.ns:8o"},
             {":svc.ns:80", "invalid port number in :svc.ns:80"},
             {"++1:svc.ns:80", "invalid port number in ++1:svc.ns:80"},
             {"99999999999:svc.ns:80", "invalid port number in 99999999999:svc.ns:80"},
         }) {
        auto spec = parseForwardArg(c.arg);
        if (c.message.empty()) {
            EXPECT_TRUE(spec) << c.arg << ": " << spec.error().message;
        } else {
            ASSERT_FALSE(spec) << c.arg;
            EXPECT_EQ(spec.error().message, c.message);
        }
    }
    auto spec = parseForwardArg("+8080:svc.ns:-80");
    EXPECT_EQ(spec->localPort, 8080);
    EXPECT_EQ(spec->service, "svc");
    EXPECT_EQ(spec->ns, "ns");
    EXPECT_EQ(spec->remotePort, -80);
    EXPECT_EQ(parseForwardArg("x:svc.ns:80").error().cause, "parsing \"x\": invalid syntax");
}

TEST(ForwardEndpoint, TextForm) {
    EXPECT_EQ((Endpoint{"localhost", 8080}).String(), "localhost:8080");
}

} // namespace
} // namespace pelornctl::project
