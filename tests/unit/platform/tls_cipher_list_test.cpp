#include <string>

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>

#include "platform.h"

namespace quorbal::Platform {
namespace {

// Every suite the list leaves authenticates the server and encrypts: none is anonymous or null.
TEST(TlsCipherList, OffersNoAnonymousOrNullSuite) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(context, nullptr);
    // Level 0 lets the library offer everything the list names, so the list alone decides.
    SSL_CTX_set_security_level(context, 0);
    ASSERT_EQ(SSL_CTX_set_cipher_list(context, kTlsCipherList), 1);
    const STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
    ASSERT_GT(sk_SSL_CIPHER_num(ciphers), 0);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
        const std::string name = SSL_CIPHER_get_name(cipher);
        EXPECT_NE(SSL_CIPHER_get_auth_nid(cipher), NID_auth_null) << "cipher: " << name;
        EXPECT_NE(SSL_CIPHER_get_cipher_nid(cipher), NID_undef) << "cipher: " << name;
    }
    SSL_CTX_free(context);
}

}  // namespace
}  // namespace quorbal::Platform
