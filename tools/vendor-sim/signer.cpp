/*
 * Loads an RSA private key from a PEM file and uses it for two kinds of Base64 text: a signature
 * over a body and a wrapped key. Both build a block that starts with the SHA-256 DigestInfo prefix
 * and pass it through one private-key step; the first appends the body's hash, the second the key
 * bytes as given. Failures to load or use the key are thrown as std::runtime_error.
 */
#include "signer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "foundation/hashing.h"
#include "web/crypto.h"

namespace Kestrin::VendorSim {

std::string Base64Encode(const std::string& bytes) {
    // Each started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a NUL,
    // hence the extra 1: 32 bytes need 4 * 11 + 1 = 45. The returned length leaves the NUL out, so
    // the resize drops it.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(length));
    return text;
}

Signer::Signer(const std::string& pemPath) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pemPath.c_str(), "r"), &std::fclose);
    if (!file) {
        throw std::runtime_error("cannot open signing key " + pemPath);
    }
    EVP_PKEY* key = PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) {
        throw std::runtime_error("cannot read signing key " + pemPath);
    }
    key_.reset(key, EVP_PKEY_free);
}

std::string Signer::PrivateEncrypt(const std::string& block) const {
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> context(
        EVP_PKEY_CTX_new(key_.get(), nullptr), &EVP_PKEY_CTX_free);
    // No digest is set on the context, so EVP_PKEY_sign pads the block as it stands, without
    // hashing it; that is why the callers supply the DigestInfo prefix.
    if (!context || EVP_PKEY_sign_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0) {
        throw std::runtime_error("cannot set up RSA signing");
    }
    std::string out(static_cast<size_t>(EVP_PKEY_get_size(key_.get())), '\0');
    size_t length = out.size();
    if (EVP_PKEY_sign(context.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                      reinterpret_cast<const unsigned char*>(block.data()), block.size()) <= 0) {
        throw std::runtime_error("RSA signing failed");
    }
    out.resize(length);
    return out;
}

std::string Signer::SignBody(const std::string& body) const {
    const std::vector<char> digest = Utilities::Hashing::SHA256HashBuffer(
        body.data(), body.size(), body.empty() ? 1 : body.size());
    return Base64Encode(PrivateEncrypt(
        std::string(reinterpret_cast<const char*>(Utilities::Crypto::kSha256DigestInfoPrefix),
                    sizeof(Utilities::Crypto::kSha256DigestInfoPrefix)) +
        std::string(digest.begin(), digest.end())));
}

std::string Signer::WrapKey(const std::string& key) const {
    return Base64Encode(PrivateEncrypt(
        std::string(reinterpret_cast<const char*>(Utilities::Crypto::kSha256DigestInfoPrefix),
                    sizeof(Utilities::Crypto::kSha256DigestInfoPrefix)) +
        key));
}

}  // namespace Kestrin::VendorSim
