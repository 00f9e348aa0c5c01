/*
 * Checks the look-up rules for built-in files and the shape of the root certificate that the
 * client trusts. The names go through Asset directly and also through LoadTLSConfig, so a missing
 * file has to show the same error by both ways.
 */
#include "oskal/client/assets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "fakes/matchers.h"
#include "oskal/client/config.h"

namespace oskal::client {
namespace {

using fakes::HasError;
using fakes::IsOk;

TEST(Asset, LookupRules) {
    EXPECT_THAT(Asset("assets/client/tls/oskalroot.crt"), IsOk());
    EXPECT_THAT(Asset("assets\\client\\tls\\oskalroot.crt"), IsOk());
    EXPECT_THAT(Asset("assets/client/static/js/missing.js"),
                HasError("Asset assets/client/static/js/missing.js not found"));
    // A leading slash, a dot segment and a capital letter each miss, as names are matched as
    // written once backslashes have become slashes.
    EXPECT_THAT(Asset("/assets/client/tls/oskalroot.crt"), HasError("not found"));
    EXPECT_THAT(Asset("assets/client/./tls/oskalroot.crt"), HasError("not found"));
    EXPECT_THAT(Asset("Assets/client/tls/oskalroot.crt"), HasError("not found"));
}

TEST(Asset, RootIsOneSelfSignedCa) {
    auto pem = Asset(rootCrtPaths.front());
    ASSERT_THAT(pem, IsOk());
    // rfind with position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(pem->rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                  BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    ASSERT_TRUE(cert);
    // Other non-zero results stand for weaker kinds of CA, so the test asks for exactly 1.
    EXPECT_EQ(X509_check_ca(cert.get()), 1);
    EXPECT_EQ(X509_check_issued(cert.get(), cert.get()), X509_V_OK);
    EXPECT_THAT(LoadTLSConfig(rootCrtPaths, ""), IsOk());
    EXPECT_THAT(LoadTLSConfig({"assets/client/none.crt"}, ""),
                HasError("Asset assets/client/none.crt not found"));
}

} // namespace
} // namespace oskal::client
