#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

namespace Kestrin::VendorSim {

std::string Base64Encode(const std::string& bytes);

// One of the vendor's response-signing keys (RSA private key, PEM).
class Signer {
  public:
    explicit Signer(const std::string& pemPath);

    // Base64 of the RSASSA-PKCS1-v1_5 SHA-256 signature of `body`.
    std::string SignBody(const std::string& body) const;
    // Base64 of the mask key behind a SHA-256 DigestInfo prefix, in a
    // PKCS #1 v1.5 type 1 block made with the private key.
    std::string WrapKey(const std::string& key) const;

  private:
    std::string PrivateEncrypt(const std::string& block) const;

    std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace Kestrin::VendorSim
