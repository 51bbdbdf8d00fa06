#include "web/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

#include "foundation/unique_pointer.h"

namespace Kestrin::Utilities::Crypto {
namespace {
struct CryptoTag {};
}  // namespace
}  // namespace Kestrin::Utilities::Crypto

namespace Kestrin::Utilities::Pointer {
using Kestrin::Utilities::Crypto::CryptoTag;
template <>
void CFUniquePointer<BIGNUM*, CryptoTag>::TDelete(BIGNUM* reference) {
    if (reference != nullptr) BN_free(reference);
}
template <>
void CFUniquePointer<OSSL_PARAM_BLD*, CryptoTag>::TDelete(OSSL_PARAM_BLD* reference) {
    if (reference != nullptr) OSSL_PARAM_BLD_free(reference);
}
template <>
void CFUniquePointer<OSSL_PARAM*, CryptoTag>::TDelete(OSSL_PARAM* reference) {
    if (reference != nullptr) OSSL_PARAM_free(reference);
}
template <>
void CFUniquePointer<EVP_PKEY_CTX*, CryptoTag>::TDelete(EVP_PKEY_CTX* reference) {
    if (reference != nullptr) EVP_PKEY_CTX_free(reference);
}
}  // namespace Kestrin::Utilities::Pointer

namespace Kestrin::Utilities::Crypto {

namespace {
template <typename T>
using Handle = Pointer::CFUniquePointer<T, CryptoTag>;
}  // namespace

const unsigned char kSha256DigestInfoPrefix[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                   0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                   0x01, 0x05, 0x00, 0x04, 0x20};

std::shared_ptr<EVP_PKEY> RSAGetKey(const std::string& hexModulus) {
    if (hexModulus.empty()) {
        return nullptr;
    }
    BIGNUM* parsed = nullptr;
    const int digits = BN_hex2bn(&parsed, hexModulus.c_str());
    Handle<BIGNUM*> modulus(parsed);
    if (!modulus || digits != static_cast<int>(hexModulus.size())) {
        return nullptr;
    }
    const unsigned char exponentBytes[] = {0x00, 0x01, 0x00, 0x01};
    Handle<BIGNUM*> exponent(BN_bin2bn(exponentBytes, sizeof(exponentBytes), nullptr));
    Handle<OSSL_PARAM_BLD*> builder(OSSL_PARAM_BLD_new());
    if (!exponent || !builder ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get())) {
        return nullptr;
    }
    Handle<OSSL_PARAM*> params(OSSL_PARAM_BLD_to_param(builder.get()));
    Handle<EVP_PKEY_CTX*> context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0) {
        return nullptr;
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
        return nullptr;
    }
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

int RSAPublicDecryptData(const std::shared_ptr<EVP_PKEY>& key, const char* input, size_t length,
                         std::vector<char>& output) {
    if (!key) {
        return -1;
    }
    output.assign(static_cast<size_t>(EVP_PKEY_get_size(key.get())), 0);
    Handle<EVP_PKEY_CTX*> context(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!context || EVP_PKEY_verify_recover_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0) {
        return -1;
    }
    size_t recovered = output.size();
    if (EVP_PKEY_verify_recover(context.get(), reinterpret_cast<unsigned char*>(output.data()),
                                &recovered, reinterpret_cast<const unsigned char*>(input),
                                length) <= 0) {
        return -1;
    }
    output.resize(recovered);
    const size_t prefixLength = sizeof(kSha256DigestInfoPrefix);
    if (recovered < prefixLength ||
        std::memcmp(output.data(), kSha256DigestInfoPrefix, prefixLength) != 0) {
        return -1;
    }
    output.erase(output.begin(), output.begin() + prefixLength);
    return static_cast<int>(recovered);
}

}  // namespace Kestrin::Utilities::Crypto
