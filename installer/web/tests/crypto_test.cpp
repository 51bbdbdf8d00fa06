/*
 * Checks that the public-key side recovers what the development private key signed and refuses the
 * rest of what is tried here: bad modulus text, a missing or shifted digest prefix, an altered
 * block and the wrong key. PrivateEncrypt builds the blocks from a payload the test chooses, and
 * RSAPublicDecryptData takes them apart again.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>

#include "api_keys.h"
#include "web/crypto.h"

namespace Kestrin::Utilities::Crypto {
namespace {

// Makes a type 1 block of `payload` with the development production key.
std::vector<char> PrivateEncrypt(const std::string& payload) {
    FILE* file = std::fopen(TOVI_VENDOR_KEYS_DIR "/api_production.pem", "r");
    EXPECT_NE(file, nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(context);
    // No digest is set on the context, so OpenSSL pads the payload as it stands and malformed
    // payloads can be signed too.
    EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING);
    std::vector<char> block(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t length = block.size();
    EXPECT_EQ(EVP_PKEY_sign(context, reinterpret_cast<unsigned char*>(block.data()), &length,
                            reinterpret_cast<const unsigned char*>(payload.data()), payload.size()),
              1);
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(key);
    return block;
}

const std::string kPrefix(reinterpret_cast<const char*>(kSha256DigestInfoPrefix), 19);

TEST(CryptoTest, ModulusTextMustBeHexadecimal) {
    EXPECT_NE(RSAGetKey(Web::modulus), nullptr);
    EXPECT_NE(RSAGetKey(Web::staging_modulus), nullptr);
    EXPECT_EQ(RSAGetKey(""), nullptr);
    EXPECT_EQ(RSAGetKey("XYZ"), nullptr);
    // One bad digit at the end counts too: a parser that stops at the first non-hexadecimal
    // character would accept this text.
    EXPECT_EQ(RSAGetKey(std::string(Web::modulus) + "G"), nullptr);
}

TEST(CryptoTest, RecoveredBlockMustStartWithTheDigestPrefix) {
    const auto key = RSAGetKey(Web::modulus);
    std::vector<char> output;

    // The result counts prefix and payload, 19 + 7 = 26, while the output holds the 7 payload
    // bytes.
    EXPECT_EQ(RSAPublicDecryptData(key, PrivateEncrypt(kPrefix + "payload").data(), 512, output),
              26);
    EXPECT_EQ(std::string(output.begin(), output.end()), "payload");

    // A bare prefix is valid, and it must also clear the "payload" left in the output by the call
    // before.
    EXPECT_EQ(RSAPublicDecryptData(key, PrivateEncrypt(kPrefix).data(), 512, output), 19);
    EXPECT_TRUE(output.empty());

    EXPECT_EQ(
        RSAPublicDecryptData(key, PrivateEncrypt("xx" + kPrefix + "payload").data(), 512, output),
        -1);
    EXPECT_EQ(RSAPublicDecryptData(key, PrivateEncrypt("short").data(), 512, output), -1);

    auto garbage = PrivateEncrypt(kPrefix + "payload");
    garbage[100] ^= 1;
    EXPECT_EQ(RSAPublicDecryptData(key, garbage.data(), garbage.size(), output), -1);
    EXPECT_EQ(RSAPublicDecryptData(RSAGetKey(Web::staging_modulus),
                                   PrivateEncrypt(kPrefix + "payload").data(), 512, output),
              -1);
}

}  // namespace
}  // namespace Kestrin::Utilities::Crypto
