#pragma once

#include <cstddef>
#include <vector>

namespace Kestrin::Utilities::Hashing {

// The 32-byte SHA-256 digest of `length` bytes at `data`, fed to the digest in
// pieces of `chunk_size` bytes. `chunk_size` must be at least 1 unless
// `length` is 0. Raises std::runtime_error when the digest cannot be computed.
std::vector<char> SHA256HashBuffer(const char* data, const size_t& length,
                                   const size_t& chunk_size);

}  // namespace Kestrin::Utilities::Hashing
