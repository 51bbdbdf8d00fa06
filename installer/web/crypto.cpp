/*
 * Builds an RSA public key from a hexadecimal modulus and uses it to recover the SHA-256 digest
 * from a signature block. RSAGetKey returns null for a modulus it cannot use, and
 * RSAPublicDecryptData answers a null key with -1, so a failure carries through. Comparing the
 * digest with the data is left to the caller. The OpenSSL objects are held in handles, which free
 * them on every early return.
 */
#include "web/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/unique_pointer.h"

namespace Kestrin::Utilities::Crypto {

namespace {
using Pointer::CFUniquePointer;
using NumberHandle = CFUniquePointer<BIGNUM*, BN_free>;
using BuilderHandle = CFUniquePointer<OSSL_PARAM_BLD*, OSSL_PARAM_BLD_free>;
using ParametersHandle = CFUniquePointer<OSSL_PARAM*, OSSL_PARAM_free>;
using ContextHandle = CFUniquePointer<EVP_PKEY_CTX*, EVP_PKEY_CTX_free>;
}  // namespace

using KeyHandle = CFUniquePointer<EVP_PKEY*, EVP_PKEY_free>;

// Owns the OpenSSL key; get lends the pointer, which stays valid only as long as this object.
class RSAPublicKey {
  public:
    explicit RSAPublicKey(KeyHandle key) : key_(std::move(key)) {}
    EVP_PKEY* get() const { return key_.get(); }

  private:
    KeyHandle key_;
};

const unsigned char kSha256DigestInfoPrefix[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                   0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                   0x01, 0x05, 0x00, 0x04, 0x20};

std::shared_ptr<const RSAPublicKey> RSAGetKey(const std::string& hexModulus) {
    if (hexModulus.empty()) {
        return nullptr;
    }
    // A null pointer tells BN_hex2bn to allocate the number itself. The handle takes it before any
    // check, so it is freed on failure too.
    BIGNUM* parsed = nullptr;
    const int digits = BN_hex2bn(&parsed, hexModulus.c_str());
    NumberHandle modulus(parsed);
    // BN_hex2bn stops at the first character that is not a digit and returns how many it used:
    // "12G4" gives 2 instead of 4 and is refused.
    if (!modulus || digits != static_cast<int>(hexModulus.size())) {
        return nullptr;
    }
    // Big-endian bytes of 0x00010001, which is 65537.
    const unsigned char exponentBytes[] = {0x00, 0x01, 0x00, 0x01};
    NumberHandle exponent(BN_bin2bn(exponentBytes, sizeof(exponentBytes), nullptr));
    BuilderHandle builder(OSSL_PARAM_BLD_new());
    if (!exponent || !builder ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get())) {
        return nullptr;
    }
    // The builder refers to large numbers without copying them, so modulus and exponent must live
    // until this call.
    ParametersHandle params(OSSL_PARAM_BLD_to_param(builder.get()));
    ContextHandle context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0) {
        return nullptr;
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
        return nullptr;
    }
    KeyHandle owned(key);
    return std::make_shared<const RSAPublicKey>(std::move(owned));
}

int RSAPublicDecryptData(const std::shared_ptr<const RSAPublicKey>& key, const char* input,
                         size_t length, std::vector<char>& output) {
    if (!key) {
        return -1;
    }
    // The recovered data is never longer than the modulus, so a 4096-bit key needs 512 bytes.
    output.assign(static_cast<size_t>(EVP_PKEY_get_size(key->get())), 0);
    ContextHandle context(EVP_PKEY_CTX_new(key->get(), nullptr));
    if (!context || EVP_PKEY_verify_recover_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0) {
        return -1;
    }
    // Goes in as the room in the buffer and comes back as the number of bytes recovered.
    size_t recovered = output.size();
    if (EVP_PKEY_verify_recover(context.get(), reinterpret_cast<unsigned char*>(output.data()),
                                &recovered, reinterpret_cast<const unsigned char*>(input),
                                length) <= 0) {
        return -1;
    }
    output.resize(recovered);
    const size_t prefixLength = sizeof(kSha256DigestInfoPrefix);
    // The length is tested first, so that memcmp compares only recovered bytes.
    if (recovered < prefixLength ||
        std::memcmp(output.data(), kSha256DigestInfoPrefix, prefixLength) != 0) {
        return -1;
    }
    output.erase(output.begin(), output.begin() + prefixLength);
    // The result still counts the prefix: with 51 bytes recovered it is 51, while output holds the
    // 32 bytes of the digest.
    return static_cast<int>(recovered);
}

}  // namespace Kestrin::Utilities::Crypto
