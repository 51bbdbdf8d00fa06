#pragma once

#include <cstddef>
#include <vector>

namespace Kestrin::Utilities::Hashing {

// The 32-byte SHA-256 digest of `length` bytes at `data`, fed to the digest in
// pieces of `chunk_size` bytes. `chunk_size` must be at least 1 unless
// `length` is 0. Raises std::runtime_error when the digest cannot be computed.
std::vector<char> SHA256HashBuffer(const char* data, const size_t& length,
                                   const size_t& chunk_size);

// The SHA-256 digest of the first `length` bytes of a read-only shared file
// mapping (File::MMapFile). The mapping is walked in large blocks: each block
// is faulted in at once, the file is read ahead of it, and the pages already
// hashed are dropped from the process again, so the resident memory stays at
// a few blocks whatever the file's size. Memory that is not a read-only shared
// file mapping is hashed as it is and nothing of it is dropped.
std::vector<char> SHA256HashFileMapping(const char* data, size_t length);

}  // namespace Kestrin::Utilities::Hashing
