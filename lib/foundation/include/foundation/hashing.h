#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace Kestrin::Utilities::Hashing {

// A SHA-256 digest fed piece by piece, for bytes that pass by on their way elsewhere. Raises
// std::runtime_error when the digest cannot be computed.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(const char* data, size_t length);
    // The 32-byte digest; the object is spent afterwards.
    std::vector<char> Final();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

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
