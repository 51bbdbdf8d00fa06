#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "foundation/hashing.h"
#include "foundation/unique_pointer.h"

namespace Kestrin::Utilities::Hashing {
namespace {
struct DigestTag {};
using DigestPointer = Pointer::CFUniquePointer<EVP_MD_CTX*, DigestTag>;
}  // namespace
}  // namespace Kestrin::Utilities::Hashing

namespace Kestrin::Utilities::Pointer {

template <>
void CFUniquePointer<EVP_MD_CTX*, Hashing::DigestTag>::TDelete(EVP_MD_CTX* reference) {
    if (reference != nullptr) {
        EVP_MD_CTX_free(reference);
    }
}

}  // namespace Kestrin::Utilities::Pointer

namespace Kestrin::Utilities::Hashing {

namespace {

// Pieces stay within what a 32-bit length can express, as other digest
// back ends require.
constexpr size_t kMaxUpdate = std::numeric_limits<uint32_t>::max();

}  // namespace

std::vector<char> SHA256HashBuffer(const char* data, const size_t& length,
                                   const size_t& chunk_size) {
    if (length != 0 && chunk_size == 0) {
        throw std::invalid_argument("SHA256HashBuffer: chunk size must be at least 1");
    }
    DigestPointer context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA256HashBuffer: cannot start the digest");
    }
    size_t offset = 0;
    while (offset < length) {
        const size_t piece = std::min({chunk_size, length - offset, kMaxUpdate});
        if (EVP_DigestUpdate(context.get(), data + offset, piece) != 1) {
            throw std::runtime_error("SHA256HashBuffer: cannot update the digest");
        }
        offset += piece;
    }
    std::vector<char> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), reinterpret_cast<unsigned char*>(digest.data()), &size) !=
        1) {
        throw std::runtime_error("SHA256HashBuffer: cannot finish the digest");
    }
    digest.resize(size);
    return digest;
}

}  // namespace Kestrin::Utilities::Hashing
