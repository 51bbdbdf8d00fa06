#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Kestrin::Utilities::Crypto {

// An RSA public key as the platform's cryptography holds it.
class RSAPublicKey;

// RSA public key with exponent 65537 from the hexadecimal text of its
// modulus; null when the text is not a hexadecimal number.
std::shared_ptr<const RSAPublicKey> RSAGetKey(const std::string& hexModulus);

// Recovers a PKCS #1 v1.5 type 1 block (a signature) with the public key.
// The block must begin with the DER prefix of a SHA-256 DigestInfo; output
// then holds what follows it. Returns the recovered length (prefix
// included), or -1.
int RSAPublicDecryptData(const std::shared_ptr<const RSAPublicKey>& key, const char* input,
                         size_t length, std::vector<char>& output);

// The 19-byte DER prefix of a SHA-256 DigestInfo (RFC 8017, 9.2, note 1).
extern const unsigned char kSha256DigestInfoPrefix[19];

}  // namespace Kestrin::Utilities::Crypto
